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

// The one way in to a session's private parts for the session layer's own free functions (job/,
// ops/); nothing outside the session layer includes this header.
struct Parts {
  static LinkState& link(SessionCore& s) { return s.link_; }
  static const LinkState& link(const SessionCore& s) { return s.link_; }
  static DeviceTracker& device(SessionCore& s) { return s.device_; }
  static const DeviceTracker& device(const SessionCore& s) { return s.device_; }
  static RequestSlots& requests(SessionCore& s) { return s.requests_; }
  static JobControl& job(SessionCore& s) { return s.job_; }
  static const JobControl& job(const SessionCore& s) { return s.job_; }
  static flow::FlowControl& flow(SessionCore& s) { return s.flow_; }
  static const flow::FlowControl& flow(const SessionCore& s) { return s.flow_; }
  static const SessionConfig& config(const SessionCore& s) { return s.config_; }
  static SessionEvents& events(const SessionCore& s) { return *s.events_; }
  static transport::Transport& transport(const SessionCore& s) { return *s.transport_; }
};

// Puts a request in a slot for as long as it is being served, and takes it out again however the
// serving coroutine ends (also when its task is aborted), unless somebody replaced it meanwhile.
class SlotGuard {
 public:
  SlotGuard(RequestSlots& slots, RequestSlots::Slot slot, std::shared_ptr<RequestShared> request)
      : slots_(&slots), slot_(slot), request_(std::move(request)) {
    slots_->fill(slot_, request_);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { clear(); }

  void clear() {
    if (slots_ == nullptr) return;
    slots_->clear(slot_, request_);
    slots_ = nullptr;
  }

 private:
  RequestSlots* slots_;
  RequestSlots::Slot slot_;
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
