// The command queue loop: queued commands are written one at a time, each after the previous
// one's answer (or its dropping, failure or time-out) and a short pause.
#include <algorithm>

#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;
}  // namespace

runtime::Task<void> SessionCore::command_queue_loop(std::shared_ptr<SessionCore> self,
                                                    runtime::Receiver<QueuedCommand> rx) {
  LOG_DEBUG(targets::session, "Entering command queue loop.");
  while (self->link_.wanted()) {
    auto item = co_await rx.recv();
    if (!item) break;
    co_await self->serve_queued(std::move(item->request));
  }
  LOG_DEBUG(targets::session, "Leaving command queue loop.");
}

runtime::Task<void> SessionCore::serve_queued(std::shared_ptr<RequestShared> request) {
  // Taken from the queue: cancel no longer completes it from the list.
  requests_.mark_taken(request);

  if (!transport_->is_open() || job_.cancelled()) {
    LOG_WARN(targets::session,
             "Cannot process command: transport not connected or job is cancelled. Dropping command.");
    request->done.set();
    co_return;
  }

  // A request is done before it was written only when its caller stopped waiting (time-out or
  // abort) and was told it failed: writing it now would move the machine behind the
  // application's back, and a retried jog would run twice.
  if (request->done.is_set()) {
    LOG_WARN(targets::session, "Dropping command {:?}: its caller stopped waiting for it.", request->command);
    co_return;
  }

  {
    detail::SlotGuard slot(requests_, RequestSlots::Slot::Queued, request);
    const std::string line = request->command + "\n";
    Result<void> sent;
    bool abandoned = false;
    {
      auto lock = co_await requests_.command_lock().lock();
      // Outside a job, earlier lines still unanswered (their callers gave up) are either late or
      // lost; on an idle device the resynchronisation tells which, so that a lost answer does not
      // shift every later answer by one. A busy device answers them in order before this line,
      // and each answer is tied to its own line.
      if (!request->done.is_set() && transport_->is_open() && !job_.running() && !flow_.pending_queue().empty()) {
        if (co_await poll_device_idle()) (void)co_await resync_with_dwell(SessionConfig::secs(config_.command_timeout));
      }
      if (request->done.is_set())  // gave up while the line was held by an exclusive command
        abandoned = true;
      else if (!transport_->is_open())
        sent = std::unexpected(SessionError::connection(kDisconnectedDuringCommand));
      else
        sent = co_await send_command_bytes(line, request->ticket, [&request] { return request->done.is_set(); });
      // Its caller gave up while it waited for room: it was not written.
      if (!sent && request->done.is_set()) abandoned = true;
    }
    if (abandoned) {
      LOG_WARN(targets::session, "Dropping command {:?}: its caller stopped waiting for it.", request->command);
      co_return;
    }
    if (!sent && sent.error().kind == SessionError::Kind::Timeout) {
      // No room came for it: the link is fine, the command failed without being written.
      request->fail(sent.error());
    } else if (!sent) {
      // Its issuer learns at once why: the line never went out and will never be answered.
      const std::string text = sent.error().display();
      LOG_ERROR(targets::session, "Connection error during command: {}", text);
      request->fail(sent.error());
      update_connection_status(TransportStatus::Error, text);
    } else {
      // Set by the answer, by cancel, or by the issuer when it stops waiting.
      co_await request->done.wait();
    }
  }
  co_await runtime::sleep_for(kQueuedCommandPause);
}

}  // namespace emberlink::grbl::session
