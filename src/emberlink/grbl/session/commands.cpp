// The queued command path.
#include <algorithm>

#include "grbl/command_text.hpp"
#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

runtime::Task<Result<Lines>> SessionCore::execute_command(std::string command) {
  auto self = shared_from_this();
  auto request = enqueue_command(std::move(command));
  if (!request) co_return std::unexpected(request.error());
  co_return co_await await_command(std::move(*request));
}

Result<std::shared_ptr<RequestShared>> SessionCore::enqueue_command(std::string command) {
  // A cancelled job blocks queued commands only until the first one issued after its task ended.
  job_.forget_cancel_of_ended_job();

  // The Python methods refuse such text with a ValueError first; engine callers get it here.
  auto line = command_text::command_line(command, device_.firmware_kind());
  if (!line) return std::unexpected(SessionError::other("command: " + line.error()));

  auto request = std::make_shared<RequestShared>(std::move(*line));
  requests_.add_open(request);
  if (!requests_.send({request})) {
    requests_.drop_open(request);
    return std::unexpected(SessionError::connection("command queue unavailable"));
  }
  return request;
}

runtime::Task<Result<Lines>> SessionCore::await_command(std::shared_ptr<RequestShared> request) {
  auto self = shared_from_this();
  // However this wait ends (answer, time-out, the caller's task aborted), the request is done
  // afterwards, so the command queue loop never waits for an answer nobody wants.
  detail::DoneOnExit finish(request);
  const auto waited = co_await runtime::with_timeout(request->done.wait(), SessionConfig::secs(config_.command_timeout));
  // An answer that landed in the same instant as the time-out still counts.
  if (waited == runtime::WaitResult::Ready || request->done.is_set()) {
    if (auto failure = request->failure()) co_return std::unexpected(std::move(*failure));
    co_return request->lines();
  }
  request->done.set();
  co_return std::unexpected(SessionError::timeout());
}

}  // namespace emberlink::grbl::session
