// Event delivery to the event loop: the session engine reports from worker threads, the
// application's callbacks run on its loop thread.
//
// Rules:
//  - A notification is queued as an engine value, without the interpreter lock. Its Python
//    payload is built by the drain, on the loop thread. A worker takes the interpreter lock only
//    to schedule a drain, and only when none is pending: at most one drain is pending per session
//    however many notifications arrive, so a busy interpreter never holds up the device I/O for
//    each notification of a burst.
//  - The push that finds the scheduled mark clear schedules one EventDrainer with
//    loop.call_soon_threadsafe; the drain clears the mark when it finds the queue empty (a drain
//    that stops after its slice keeps the mark and schedules its own continuation).
//  - Delivery order equals push order (the items lock orders the pushes).
//  - Lock order: interpreter lock, then one of the callback slot, the loop slot, the progress
//    slot or the items lock. None of them is held while Python code runs or while the interpreter lock is taken.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "grbl/session/events.hpp"
#include "grbl/transport_status.hpp"
#include "grbl/types.hpp"
#include "python/pyutil.hpp"
#include "python/runtime.hpp"
#include "runtime/notifier.hpp"

namespace emberlink::python::grbl::events {

using runtime::AnyThreadRef;

// One drain delivers at most this many items, or for about this long, before it hands the loop
// back to its other callbacks and timers.
inline constexpr std::size_t kDrainBatch = 256;
inline constexpr std::chrono::milliseconds kDrainSlice{5};

// The fixed event names; Progress is internal ("__progress__") and never shown to the event
// callback.
enum class EventName : std::uint8_t {
  StateChanged,
  ConnectionStatusChanged,
  CommandStatusChanged,
  JobFinished,
  ProbeStatusChanged,
  WcsUpdated,
  ConfigChanged,
  Progress,
};
const char* event_name_text(EventName name);  // "state_changed", ..., "__progress__"

struct StatusNotice {
  ::emberlink::grbl::TransportStatus status;
  std::optional<std::string> message;
};
struct ConfigNotice {
  std::string key;
  std::int64_t value;
};

// What a notification carries until the drain turns it into its Python payload.
using EventData = std::variant<std::monostate,                           // job_finished
                               ::emberlink::grbl::types::DeviceState,    // state_changed
                               StatusNotice,                             // connection / command status
                               std::string,                              // probe_status
                               ::emberlink::grbl::session::WcsOffsets,   // wcs_updated
                               ConfigNotice,                             // config_changed
                               std::int64_t>;                            // progress: the op index

struct EventItem {
  EventName name;
  EventData data;
};

// Shared by a session's PyEvents and its drainers. Any thread, no interpreter lock.
//
// Every event is kept, in order, until more than kBacklogBound wait undelivered (an application
// that stopped draining, a device flooding status reports): from then on a new state_changed
// replaces the older ones still waiting, which only the newest would be worth anything to
// anyway, and every other event is still kept in order. Replaced entries leave holes that the
// drain skips; the holes are compacted away before they outnumber the live entries, so a
// backlog costs at most twice its live size.
class EventQueue {
 public:
  static constexpr std::size_t kBacklogBound = 10'000;

  // Appends, then sets the scheduled mark; true when the mark was clear (the caller schedules a
  // drain).
  bool push(EventItem item);
  // The oldest waiting item; when none is left, clears the mark and gives nullopt.
  std::optional<EventItem> pop();
  // After a failed or impossible scheduling attempt, so that the next push tries again.
  void clear_scheduled() noexcept { scheduled_.store(false); }

 private:
  void supersede_waiting_states();  // mutex_ held
  void compact();                   // mutex_ held

  std::mutex mutex_;
  // Guarded by mutex_: the entries (nullopt: a replaced state_changed), the live and hole
  // counts, the number of state_changed entries waiting, the sequence number of the front entry
  // and that of the newest waiting state_changed (meaningful while states_ > 0).
  std::deque<std::optional<EventItem>> items_;
  std::size_t live_ = 0;
  std::size_t holes_ = 0;
  std::size_t states_ = 0;
  std::uint64_t head_seq_ = 0;
  std::uint64_t newest_state_seq_ = 0;
  // True while a drain is scheduled, being scheduled or running.
  std::atomic<bool> scheduled_{false};
};

// Progress ops arrive once per answered line, tens of thousands a second: delivering each chunk's
// ops at once would wake the application's loop once per chunk, which costs more than the
// streaming itself. They are delivered at most this often instead; every other event still
// schedules its drain at once.
inline constexpr std::chrono::milliseconds kProgressPace{2};

class PyEvents final : public ::emberlink::grbl::session::SessionEvents,
                       public std::enable_shared_from_this<PyEvents> {
 public:
  // `callback` (borrowed) may be null or None: session events are then discarded. Lock held.
  static std::shared_ptr<PyEvents> create(PyObject* callback);

  // Python thread, lock held. Keeps the running loop unless an open one is held already (a
  // closed loop could never deliver, so the running loop replaces it); -1 with the exception of
  // asyncio.get_running_loop() set when there is none.
  int capture_loop();
  // Any thread. Replaces the progress callback of the latest job (None or empty clears it).
  // The callback stays visible to traverse() while it is held.
  void set_progress_callback(AnyThreadRef callback);

  // The garbage collector's view (interpreter thread, lock held): traverse visits every Python
  // object the sink holds (the event callback, the loop, the progress callback); clear drops
  // them all. Only the owner that alone reaches the sink may call these (python/grbl/session_object).
  int traverse(visitproc visit, void* arg);
  void clear_references() noexcept;

  // SessionEvents: called from worker threads; they never take the interpreter lock unless they
  // have to schedule a drain.
  void state_changed(const ::emberlink::grbl::types::DeviceState& state) override;
  void connection_status(::emberlink::grbl::TransportStatus status, const std::optional<std::string>& message) override;
  void command_status(::emberlink::grbl::TransportStatus status, const std::optional<std::string>& message) override;
  void job_finished() override;
  void probe_status(const std::string& text) override;
  void wcs_updated(const ::emberlink::grbl::session::WcsOffsets& offsets) override;
  void config_changed(const std::string& key, std::int64_t value) override;
  void command_done(std::int64_t op_index) override;
  // While a batch is open, a push that would schedule a drain leaves that to the batch's end:
  // one interpreter-lock acquisition and one loop wake-up per chunk, however many notifications
  // it carries.
  void begin_batch() noexcept override;
  void end_batch() noexcept override;

  // What wait_connected waits on: the connection status last reported (whether or not the
  // session has an event callback), the error text of the latest failure since the link was last
  // up, and a notifier woken at every report. Any thread.
  ::emberlink::grbl::TransportStatus link_status() const noexcept { return link_status_.load(); }
  std::optional<std::string> last_link_error() const;
  ::emberlink::runtime::Notifier& link_changed() noexcept { return link_changed_; }

  // The drain: loop thread, lock held. Delivers the queued items to their callbacks for one
  // bounded slice (kDrainSlice, kDrainBatch) and schedules the rest with loop.call_soon, so that
  // a backlog never keeps the loop from its other work. An exception from a callback goes to the
  // loop's exception handler (and the log); one that is no Exception (KeyboardInterrupt,
  // SystemExit) is raised from the drain, as asyncio does for its own callbacks: false with
  // that exception set, the rest still scheduled.
  bool drain();
  // A scheduled drainer was destroyed without having run (its loop was closed).
  void drainer_dropped() noexcept;

 private:
  explicit PyEvents(AnyThreadRef callback)
      : has_callback_(static_cast<bool>(callback)), callback_(std::move(callback)) {}

  void emit(EventName name, EventData data) noexcept;
  // After a push that found the mark clear: schedules now, or at the end of the open batch.
  void schedule_or_defer(EventName name) noexcept;
  // Schedules now, except a drain that only progress asked for within kProgressPace of the last
  // one: that one is scheduled once the pace allows (the mark stays set meanwhile, so what is
  // pushed in between rides along, in order).
  void schedule_paced(EventName name) noexcept;
  // After a push that found the mark clear: schedules a drain, or clears the mark when that is
  // impossible (no loop yet, shutting down) or fails (logged with `name`).
  void schedule(EventName name) noexcept;
  bool has_loop();
  // Schedules the next slice of the current drain on the loop (loop thread, lock held).
  void continue_drain(const PyRef& loop);
  // A callback raised (exception pending): logged, then reported to the loop's exception
  // handler. False when the exception is to be raised from the drain (it is left set).
  bool report_callback_failure(const PyRef& loop, const char* log_format, const std::string& context);
  // Schedules the rest of the drain and gives false with the pending exception still set.
  bool stop_draining(const PyRef& loop);
  PyRef callback_ref();  // lock held
  PyRef loop_ref();      // lock held
  PyRef progress_ref();  // lock held

  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();

  // Open delivery batches and the drain one of them deferred (the queue's mark stays set
  // meanwhile, so no other push schedules). Never held while the interpreter lock is taken.
  // When the last drain was scheduled (steady clock, nanoseconds).
  std::atomic<std::int64_t> last_scheduled_ns_{0};
  std::mutex batch_mutex_;
  int open_batches_ = 0;                               // guarded by batch_mutex_
  std::optional<EventName> deferred_;                  // guarded by batch_mutex_

  // Set at construction; only clear_references() empties it. Mirrored by has_callback_, so that
  // a session without an event callback discards its events without taking the slot lock.
  std::atomic<bool> has_callback_;
  std::mutex callback_mutex_;
  AnyThreadRef callback_;  // guarded by callback_mutex_

  std::mutex loop_mutex_;
  AnyThreadRef loop_;  // guarded by loop_mutex_; set once

  std::atomic<::emberlink::grbl::TransportStatus> link_status_{::emberlink::grbl::TransportStatus::Unknown};
  mutable std::mutex link_error_mutex_;
  std::optional<std::string> last_link_error_;  // guarded by link_error_mutex_
  ::emberlink::runtime::Notifier link_changed_;

  std::mutex progress_mutex_;
  AnyThreadRef progress_;  // guarded by progress_mutex_
  // Mirrors whether progress_ is set, so that a job without a progress callback does no work
  // for its notices.
  std::atomic<bool> has_progress_{false};
};

// Creates the EventDrainer class (once). Lock held; -1 with an exception set.
int ensure_drainer_type();

}  // namespace emberlink::python::grbl::events
