// Helpers the session's operation files share; not part of the session's API.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session::detail {

// A zero interval would turn a poll or retry loop into a busy loop that floods the link (and the
// application with events); the loops never wait less than this.
inline constexpr std::chrono::milliseconds kMinLoopInterval{10};

inline runtime::Clock::duration loop_interval(double seconds) {
  return std::max<runtime::Clock::duration>(SessionConfig::secs(seconds), kMinLoopInterval);
}

// "not connected" for a closed link, the transport's own message for a failing one.
inline SessionError from_transport_error(const transport::TransportError& e) {
  return SessionError::connection(e.kind == transport::TransportError::Kind::NotConnected ? std::string("not connected")
                                                                                          : e.message);
}

inline Result<void> from_transport_result(const transport::TransportResult& r) {
  if (r) return {};
  return std::unexpected(from_transport_error(r.error()));
}

// Puts a request in a slot for as long as it is being served, and takes it out again however the
// serving coroutine ends (also when its task is aborted), unless somebody replaced it meanwhile.
class SlotGuard {
 public:
  SlotGuard(Locked<std::shared_ptr<RequestShared>>& slot, std::shared_ptr<RequestShared> request)
      : slot_(&slot), request_(std::move(request)) {
    slot_->set(request_);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { clear(); }

  void clear() {
    if (slot_ == nullptr) return;
    std::shared_ptr<RequestShared> old = slot_->with([this](std::shared_ptr<RequestShared>& held) {
      return held == request_ ? std::exchange(held, nullptr) : nullptr;
    });
    slot_ = nullptr;
  }

 private:
  Locked<std::shared_ptr<RequestShared>>* slot_;
  std::shared_ptr<RequestShared> request_;
};

// Marks a request done when its issuer stops waiting for it (time-out, or the issuing task was
// aborted), so that the command queue loop, which waits for `done` without a limit, moves on.
class DoneOnExit {
 public:
  explicit DoneOnExit(std::shared_ptr<RequestShared> request) : request_(std::move(request)) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() {
    if (!request_->done.is_set()) request_->done.set();
  }

 private:
  std::shared_ptr<RequestShared> request_;
};

}  // namespace emberlink::grbl::session::detail
