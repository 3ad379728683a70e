#include "grbl/session/ops/steps.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "grbl/command_text.hpp"
#include "grbl/errors.hpp"
#include "grbl/parser_text.hpp"
#include "log/quote.hpp"

namespace emberlink::grbl::session::ops {
namespace {

// The letters GRBL and grblHAL take as axis words (grblHAL's U, V and W included).
constexpr std::string_view kAxisLetters = "XYZABCUVWxyzabcuvw";

// Runs the checked plan: each line queued and awaited before the next. `first` is the request of
// the first line when start_plan could queue it at call time.
Task run_plan(Core core, CommandPlan plan, std::optional<Result<std::shared_ptr<RequestShared>>> first) {
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    Result<Lines> answer;
    if (i == 0 && first) {
      if (!*first) co_return std::unexpected(first->error());
      answer = co_await core->await_command(std::move(**first));
    } else {
      if (i == 0 && plan.wait_for_jog_end) co_await wait_for_idle(core);
      answer = co_await core->execute_command(plan.lines[i]);
    }
    if (!answer) co_return std::unexpected(answer.error());
    // A refused step ends the operation: the steps after it assume it was done (homing before
    // the work coordinate toggle, a setting before the next one of a restore).
    if (auto refused = refusal(plan.lines[i], *answer, core->firmware_kind())) co_return std::unexpected(std::move(*refused));
  }
  if (plan.reports_inches) Parts::device(*core).set_reports_inches(*plan.reports_inches);
  if (plan.clear_device_error) {
    types::DeviceState state = Parts::device(*core).update([](types::DeviceState& s) {
      s.error.reset();
      return s;
    });
    Parts::events(*core).state_changed(state);
  }
  co_return Result<void>{};
}

}  // namespace

Task start_plan(Core core, Plan plan) {
  if (!plan) return detail::failed(std::move(plan).error());
  for (const std::string& line : plan->lines) {
    if (auto fault = detail::command_fault(line)) return detail::failed(std::move(*fault));
  }
  std::optional<Result<std::shared_ptr<RequestShared>>> first;
  if (!plan->lines.empty() && !plan->wait_for_jog_end) first = core->enqueue_command(plan->lines.front());
  return run_plan(std::move(core), std::move(*plan), std::move(first));
}

std::optional<SessionError> refusal(std::string_view command, const Lines& answer, types::FirmwareKind kind) {
  for (const std::string& line : answer) {
    // A failed homing cycle answers "ALARM:N" and then "ok": the "ok" does not mean it homed.
    if (line.starts_with("ALARM:")) {
      const types::DeviceError alarm = errors::alarm_code_to_device_error(parser::text::trim(line.substr(6)), kind);
      return SessionError::device(
          fmt::format("{} raised ALARM:{} ({})", log::debug_quote(command), alarm.code, alarm.title));
    }
    if (!line.starts_with("error:")) continue;
    // "error:N", or grblHAL's "error:N:text" when verbose: the code stands before the next ':'.
    std::string_view code = std::string_view(line).substr(6);
    code = code.substr(0, code.find(':'));
    const types::DeviceError error = errors::error_code_to_device_error(parser::text::trim(code), kind);
    return SessionError::device(
        fmt::format("{} was refused with error:{} ({})", log::debug_quote(command), error.code, error.title));
  }
  return std::nullopt;
}

}  // namespace emberlink::grbl::session::ops

namespace emberlink::grbl::session::ops::detail {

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

std::optional<SessionError> length_fault(const command_text::LineRule& rule, std::string_view argument,
                                         std::string_view command) {
  const std::size_t kept = rule.kept(command);
  if (kept <= rule.limit) return std::nullopt;
  const std::string_view firmware = rule.kind == types::FirmwareKind::GrblHal ? "grblHAL" : "GRBL";
  if (argument.empty()) {
    return SessionError::other(fmt::format("command {} would keep {} characters, more than the {} of a {} line",
                                           log::debug_quote(command.substr(0, 40)), kept, rule.limit, firmware));
  }
  return SessionError::argument(
      argument, fmt::format("the command would keep {} characters, more than the {} of a {} line", kept, rule.limit,
                            firmware));
}

Result<std::string> rendered(std::string_view tmpl, std::initializer_list<dialect::NamedArg> args) {
  auto text = dialect::format_template(tmpl, args);
  if (!text) return std::unexpected(SessionError::other(std::move(text).error()));
  return std::move(*text);
}

std::optional<SessionError> axis_fault(std::string_view argument, std::string_view axis) {
  if (axis.size() == 1 && kAxisLetters.find(axis.front()) != std::string_view::npos) return std::nullopt;
  return SessionError::argument(argument, fmt::format("{} is not an axis: one of the letters XYZABCUVW",
                                                      log::debug_quote(axis.substr(0, 20))));
}

std::optional<SessionError> wcs_fault(std::string_view argument, std::string_view wcs) {
  static constexpr std::string_view kSystems[] = {"54", "55", "56", "57", "58", "59", "59.1", "59.2", "59.3"};
  if (wcs.size() > 1 && (wcs.front() == 'G' || wcs.front() == 'g')) {
    for (std::string_view number : kSystems)
      if (wcs.substr(1) == number) return std::nullopt;
  }
  return SessionError::argument(argument, fmt::format("{} is not a work coordinate system: G54 to G59 or G59.1 to G59.3",
                                                      log::debug_quote(wcs.substr(0, 20))));
}

Task failed(SessionError error) { co_return std::unexpected(std::move(error)); }

Task done() { co_return Result<void>{}; }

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
