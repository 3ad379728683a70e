#include "grbl/session/ops/steps.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "grbl/command_text.hpp"
#include "log/quote.hpp"

namespace emberlink::grbl::session::ops::detail {
namespace {

// Runs the checked plan: each line queued and awaited before the next. `first` is the request of
// the first line when start_steps could queue it at call time.
Task run_steps(Core core, Steps steps, std::optional<Result<std::shared_ptr<RequestShared>>> first) {
  for (std::size_t i = 0; i < steps.lines.size(); ++i) {
    Result<Lines> answer;
    if (i == 0 && first) {
      if (!*first) co_return std::unexpected(first->error());
      answer = co_await core->await_command(std::move(**first));
    } else {
      if (i == 0 && steps.wait_for_jog_end) co_await wait_for_idle(core);
      answer = co_await core->execute_command(steps.lines[i]);
    }
    // The answer itself is not looked at: an "error:" line is reported by the receive path.
    if (!answer) co_return std::unexpected(answer.error());
  }
  if (steps.clear_device_error) {
    types::DeviceState state = Parts::device(*core).update([](types::DeviceState& s) {
      s.error.reset();
      return s;
    });
    Parts::events(*core).state_changed(state);
  }
  co_return Result<void>{};
}

}  // namespace

std::optional<SessionError> text_fault(std::string_view what, std::string_view text) {
  auto fault = command_text::line_fault(text);
  if (!fault) return std::nullopt;
  return SessionError::other(fmt::format("{} is not plain command text: {}", what, *fault));
}

std::optional<SessionError> command_fault(std::string_view command) {
  auto fault = command_text::line_fault(command);
  if (!fault) return std::nullopt;
  return SessionError::other(fmt::format("command {} is not one plain line: {}", log::debug_quote(command), *fault));
}

Result<std::string> rendered(std::string_view tmpl, std::initializer_list<dialect::NamedArg> args) {
  auto text = dialect::format_template(tmpl, args);
  if (!text) return std::unexpected(SessionError::other(std::move(text).error()));
  return std::move(*text);
}

Task failed(SessionError error) { co_return std::unexpected(std::move(error)); }

Task done() { co_return Result<void>{}; }

Task start_steps(Core core, Result<Steps> steps) {
  if (!steps) return failed(std::move(steps).error());
  for (const std::string& line : steps->lines) {
    if (auto fault = command_fault(line)) return failed(std::move(*fault));
  }
  std::optional<Result<std::shared_ptr<RequestShared>>> first;
  if (!steps->lines.empty() && !steps->wait_for_jog_end) first = core->enqueue_command(steps->lines.front());
  return run_steps(std::move(core), std::move(*steps), std::move(first));
}

std::string axis_upper(std::string_view axis) {
  // The lower-case characters whose full upper case is plain ASCII; every other non-ASCII
  // character stays as it is and is refused by the command check either way.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSpecial{{
      {"\xC3\x9F", "SS"},      // sharp s
      {"\xC4\xB1", "I"},       // dotless i
      {"\xC5\xBF", "S"},       // long s
      {"\xEF\xAC\x80", "FF"},  // the Latin ligatures ff, fi, fl, ffi, ffl, long s t, st
      {"\xEF\xAC\x81", "FI"},
      {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},
      {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
  }};
  std::string out;
  out.reserve(axis.size());
  std::size_t i = 0;
  while (i < axis.size()) {
    const char c = axis[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [lower, upper] : kSpecial) {
      if (axis.substr(i).starts_with(lower)) {
        out.append(upper);
        i += lower.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(axis[i++]);
  }
  return out;
}

}  // namespace emberlink::grbl::session::ops::detail
