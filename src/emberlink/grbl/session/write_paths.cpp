// The two ways bytes reach the controller outside a job, and the exclusive command path.
#include <functional>
#include <span>
#include <string>

#include "grbl/command_text.hpp"
#include "grbl/parser_text.hpp"
#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

runtime::Task<Result<void>> SessionCore::send_command_bytes(std::string bytes, std::uint64_t ticket,
                                                            std::function<bool()> abandoned) {
  auto self = shared_from_this();
  const std::size_t n = bytes.size();
  // grblHAL refuses every line after an error until it reads an empty line: one goes ahead of
  // this command, answered and counted like any line.
  const bool clear_lockout = device_.take_error_lockout();
  const std::size_t needed = n + (clear_lockout ? 1 : 0);
  // Bytes written past the controller's receive buffer are lost there, and the line they belong
  // to runs into the next: a command waits for room as long as it would wait for its answer,
  // and fails as a command does that is never answered.
  const auto space = co_await flow_.wait_for_space_unless(needed, SessionConfig::secs(config_.command_timeout),
                                                          std::move(abandoned));
  if (space != flow::SpaceWait::Room && clear_lockout) device_.note_error_lockout();
  switch (space) {
    case flow::SpaceWait::Room:
      break;
    case flow::SpaceWait::TimedOut:
      LOG_WARN(targets::session,
               "No room for {} bytes in the controller's receive buffer within {} s; command not sent.", n,
               config_.command_timeout);
      co_return std::unexpected(SessionError::timeout());
    case flow::SpaceWait::Stopped:
      co_return std::unexpected(SessionError::timeout());
  }
  if (clear_lockout) {
    LOG_DEBUG(targets::session, "Clearing grblHAL's error lock-out with an empty line.");
    flow_.track_command(1, std::nullopt, "", 0);
    bytes.insert(bytes.begin(), '\n');
  }
  // Recorded before the write, so that an answer arriving at once still finds its entry.
  const std::string text = parser::text::decode_utf8_lossy(std::string_view(bytes).substr(bytes.size() - n));
  flow_.track_command(n, std::nullopt, parser::text::trim_end(text), ticket);
  auto written = co_await transport_->write(as_bytes(bytes));
  // A request's line that never went out will never be answered; its entry must not take the
  // next line's answer. (Untagged lines keep theirs until the next reset.)
  if (!written) flow_.forget(ticket);
  co_return detail::from_transport_result(written);
}

runtime::Task<Result<void>> SessionCore::send_realtime(std::string command, bool append_newline) {
  auto self = shared_from_this();
  if (!transport_->is_open()) co_return std::unexpected(SessionError::connection(kNotConnected));
  std::string bytes = command;
  if (append_newline) bytes.push_back('\n');
  LOG_DEBUG(targets::session, "Sending realtime command: {}", command);
  auto written = co_await transport_->write(as_bytes(bytes));
  co_return detail::from_transport_result(written);
}

runtime::Task<Result<Lines>> SessionCore::execute_interactive_command(std::string command) {
  auto self = shared_from_this();
  auto line = command_text::command_line(command, device_.firmware_kind());
  if (!line) co_return std::unexpected(SessionError::other("command: " + line.error()));
  command = std::move(*line);
  if (!transport_->is_open()) co_return std::unexpected(SessionError::connection(kNotConnected));

  auto request = std::make_shared<RequestShared>(command);
  const auto timeout = SessionConfig::secs(config_.command_timeout);
  auto lock = co_await requests_.command_lock().lock();
  // The link may have gone while this call waited for the line (a disconnect fails the holder).
  auto link_gone = [&] { return !transport_->is_open() || !link_.wanted(); };
  if (link_gone()) co_return std::unexpected(SessionError::connection(kNotConnected));

  // Nothing may be in flight when this command goes out: the controller sees nothing between the
  // command and its answer. During a job that wait has no limit (the streamer's lines are
  // answered, an idle device's lost answers are resynchronised, or the job ends). Outside a job it does: one answer that never comes must not hold
  // command_lock, and with it every later command including the next handshake, for ever; an idle
  // device is resynchronised, a busy one makes this command time out.
  if (job_.running()) {
    co_await settle_job_lines();
  } else if (!co_await settle_unanswered_lines(timeout)) {
    LOG_WARN(targets::session, "Command {:?} not sent: earlier commands are still unanswered.", request->command);
    co_return std::unexpected(SessionError::timeout());
  }
  if (link_gone()) co_return std::unexpected(SessionError::connection(kNotConnected));

  detail::SlotGuard slot(requests_, RequestSlots::Slot::Interactive, request);
  auto sent = co_await send_command_bytes(command + "\n", request->ticket);
  if (!sent) co_return std::unexpected(sent.error());
  const auto waited = co_await runtime::with_timeout(request->done.wait(), timeout);
  if (waited == runtime::WaitResult::TimedOut && !request->done.is_set())
    co_return std::unexpected(SessionError::timeout());
  if (auto failure = request->failure()) co_return std::unexpected(std::move(*failure));
  co_return request->lines();
}

}  // namespace emberlink::grbl::session
