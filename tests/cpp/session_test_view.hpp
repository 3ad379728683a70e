// The tests' way in to a session's private state: the setups they preload (job flags, flow
// accounting, request slots, device modes) and the state they check, one named method each.
// Nothing outside tests/cpp includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session {

// The view holds a single reference and no state of its own, so a getter reads the core at the
// moment it is called and two views of one core see the same values. Each method forwards to the
// member that owns the data (job_, flow_, requests_, device_ or link_). Setters act one at a time:
// a test that needs several values to change together has to make sure nothing runs in between.
class SessionTestView {
 public:
  explicit SessionTestView(SessionCore& core) : core_(core) {}

  // The caller gets a shared_ptr of its own, which keeps the transport alive even if the core goes
  // first.
  std::shared_ptr<transport::Transport> transport() const { return core_.transport_; }
  // Straight into the command queue, past the request bookkeeping: false when it is closed.
  bool queue_command(std::shared_ptr<RequestShared> request) { return core_.requests_.send({std::move(request)}); }

  // --- job flags and the stream handle ---------------------------------------------------------
  bool job_running() const { return core_.job_.running(); }
  void set_job_running(bool running) { core_.job_.set_running(running); }
  bool cancelled() const { return core_.job_.cancelled(); }
  void set_cancelled(bool cancelled) { core_.job_.set_cancelled(cancelled); }
  std::optional<SessionError> job_error() const { return core_.job_.error(); }
  // An empty optional is forwarded like any other value, so one setter covers both a preloaded
  // error and none.
  void set_job_error(std::optional<SessionError> error) { core_.job_.set_error(std::move(error)); }
  std::int64_t last_done_op() const { return core_.job_.last_done_op(); }
  void set_last_done_op(std::int64_t op) { core_.job_.set_last_done_op(op); }
  std::optional<StreamHandle> stream() const { return core_.job_.stream(); }
  // A test can wait for this count to rise before it acts, which proves that a task is already
  // waiting and has not merely been spawned.
  std::size_t job_wake_waiters() const { return core_.job_.wake().waiter_count(); }

  // --- flow accounting ---------------------------------------------------------------------------
  void track_command(std::size_t bytes, std::optional<std::int64_t> op_index, std::string_view command,
                     std::uint64_t ticket = 0) {
    core_.flow_.track_command(bytes, op_index, command, ticket);
  }
  // Returned by value: the vector is a snapshot and does not follow commands tracked or answered
  // later.
  std::vector<flow::PendingCommand> pending_queue() const { return core_.flow_.pending_queue(); }
  void reset_flow_control() { core_.flow_.reset_flow_control(); }
  void set_rx_buffer_size(std::size_t size) { core_.flow_.set_rx_buffer_size(size); }
  // This is a plain function, not a coroutine: it hands back the task that flow_ made. Nothing in
  // that task refers to the view, so the temporary from internals() may be gone before the task is
  // awaited. The core must still be there, since flow_ is part of it.
  runtime::Task<bool> wait_for_space(std::size_t bytes, runtime::Clock::duration timeout) {
    return core_.flow_.wait_for_space(bytes, timeout);
  }
  std::size_t space_waiter_count() const { return core_.flow_.space_waiter_count(); }
  std::size_t empty_waiter_count() const { return core_.flow_.empty_waiter_count(); }
  void set_wait_gap_hook(std::function<void()> hook) { core_.flow_.set_wait_gap_hook(std::move(hook)); }

  // --- requests and the command lock -------------------------------------------------------------
  std::shared_ptr<RequestShared> queued_request() const { return core_.requests_.in(RequestSlots::Slot::Queued); }
  void set_queued_request(std::shared_ptr<RequestShared> r) { core_.requests_.fill(RequestSlots::Slot::Queued, std::move(r)); }
  std::shared_ptr<RequestShared> interactive_request() const {
    return core_.requests_.in(RequestSlots::Slot::Interactive);
  }
  void set_interactive_request(std::shared_ptr<RequestShared> r) {
    core_.requests_.fill(RequestSlots::Slot::Interactive, std::move(r));
  }
  // Weak pointers, so holding the list keeps no request alive; lock() each entry and expect null
  // for a request that has ended.
  std::vector<std::weak_ptr<RequestShared>> open_requests() const { return core_.requests_.open(); }
  // Does not wait: the optional is empty when the lock is taken. Otherwise the lock stays held for
  // as long as the guard lives, so a test must store the result to keep commands out.
  std::optional<runtime::AsyncMutex::Guard> try_command_lock() { return core_.requests_.command_lock().try_lock(); }
  bool command_lock_held() const { return core_.requests_.command_lock().is_locked(); }
  std::size_t command_lock_waiters() const { return core_.requests_.command_lock().waiter_count(); }

  // --- device state and modes --------------------------------------------------------------------
  template <class F>
  decltype(auto) update_device_state(F&& f) {
    // decltype(auto) passes on exactly what update returns; plain auto would turn a reference into
    // a copy.
    return core_.device_.update(std::forward<F>(f));
  }
  types::DeviceStatus last_status() const { return core_.device_.last_reported(); }
  void set_last_status(types::DeviceStatus status) { core_.device_.set_last_reported(status); }
  std::uint64_t response_count() const { return core_.device_.responses(); }
  bool status_event_set() const { return core_.device_.status_seen().is_set(); }
  bool hold() const { return core_.device_.held(); }
  void set_hold(bool held) { core_.device_.set_held(held); }
  bool report_in_inches() const { return core_.device_.reports_inches(); }
  // The overrides of the last status report that carried "Ov:".
  std::optional<std::array<std::int64_t, 3>> last_overrides() const { return core_.device_.last_report().overrides; }
  void set_report_in_inches(bool inches) { core_.device_.set_reports_inches(inches); }
  void set_line_limit(std::size_t limit) { core_.device_.set_line_limit(limit); }

  // --- link ------------------------------------------------------------------------------------
  TransportStatus connection_status() const { return core_.link_.status(); }
  std::uint32_t unanswered_polls() const { return core_.link_.unanswered_polls(); }
  void set_unanswered_polls(std::uint32_t count) { core_.link_.set_unanswered_polls(count); }

 private:
  // Not an owner: the core must outlive the view. Constness of the view does not reach through a
  // reference, so it is the const marks on the methods that separate reading from changing.
  SessionCore& core_;
};

}  // namespace emberlink::grbl::session

namespace emberlink::testing {

inline grbl::session::SessionTestView internals(grbl::session::SessionCore& core) {
  return grbl::session::SessionTestView(core);
}
// The pointer must not be null, and the view takes no share in it, so the caller's shared_ptr has
// to stay alive while the view is used.
inline grbl::session::SessionTestView internals(const std::shared_ptr<grbl::session::SessionCore>& core) {
  return grbl::session::SessionTestView(*core);
}
// A read-only view: only the view's const methods can be called on it.
inline const grbl::session::SessionTestView internals(const grbl::session::SessionCore& core) {
  // The cast is needed because the view stores a non-const reference; the const on the return type
  // is what puts the setters out of reach.
  return grbl::session::SessionTestView(const_cast<grbl::session::SessionCore&>(core));
}

}  // namespace emberlink::testing
