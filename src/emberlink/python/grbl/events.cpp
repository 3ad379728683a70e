#include "python/grbl/events.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "python/bind_convert.hpp"
#include "python/grbl/axis_values.hpp"
#include "python/grbl/types.hpp"
#include "python/running_loop.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace emberlink::python::grbl::events {
namespace {

using ::emberlink::grbl::TransportStatus;
using runtime::GilSection;
namespace targets = ::emberlink::log::targets;

constexpr std::array<const char*, 8> kEventNames = {
    "state_changed", "connection_status_changed", "command_status_changed", "job_finished",
    "probe_status_changed", "wcs_updated", "config_changed", "__progress__",
};

// Interned once under the lock and kept for the life of the process.
std::array<PyObject*, 8> event_name_objects{};
std::array<PyObject*, 8> status_name_objects{};

PyObject* event_name_object(EventName name) {
  auto i = static_cast<std::size_t>(name);
  return interned(event_name_objects[i], kEventNames[i]);
}

PyObject* status_name_object(TransportStatus status) {
  auto i = static_cast<std::size_t>(status);
  if (i >= status_name_objects.size()) i = 0;
  if (status_name_objects[i] == nullptr) {
    auto text = ::emberlink::grbl::transport_status_name(static_cast<TransportStatus>(i));
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) return nullptr;
    PyUnicode_InternInPlace(&s);
    status_name_objects[i] = s;
  }
  return status_name_objects[i];
}

// Logs the pending Python error as the last placeholder of the message and clears it, also
// when the warning level is filtered out.
#define WARN_PYTHON_ERROR(...)                                                      \
  do {                                                                              \
    LOG_WARN(targets::events, __VA_ARGS__, ::emberlink::python::runtime::take_error_text()); \
    PyErr_Clear();                                                                  \
  } while (0)

PyObject* status_payload(const StatusNotice& notice) {
  PyObject* name = status_name_object(notice.status);
  if (name == nullptr) return nullptr;
  PyRef text = PyRef::steal(bind::to_py(notice.message));
  if (!text) return nullptr;
  return PyTuple_Pack(2, name, text.get());
}

// The Python payload of a session event: new reference, or nullptr with an exception set.
PyObject* build_payload(const EventData& data) {
  struct Build {
    PyObject* operator()(std::monostate) const { return Py_NewRef(Py_None); }
    PyObject* operator()(const ::emberlink::grbl::types::DeviceState& state) const {
      return grbl::types::wrap_state(state);
    }
    PyObject* operator()(const StatusNotice& notice) const { return status_payload(notice); }
    PyObject* operator()(const std::string& text) const { return to_py(std::string_view(text)); }
    PyObject* operator()(const ::emberlink::grbl::session::WcsOffsets& offsets) const {
      return bind::to_py(OffsetsByName{offsets});
    }
    PyObject* operator()(const ConfigNotice& notice) const {
      PyRef key = PyRef::steal(to_py(std::string_view(notice.key)));
      PyRef value = PyRef::steal(to_py(notice.value));
      if (!key || !value) return nullptr;
      return PyTuple_Pack(2, key.get(), value.get());
    }
    PyObject* operator()(std::int64_t index) const { return to_py(index); }
  };
  return std::visit(Build{}, data);
}

// --- EventDrainer ---------------------------------------------------------------------------

PyTypeObject* drainer_type = nullptr;

struct DrainerObject {
  PyObject_HEAD
  std::shared_ptr<PyEvents>* events;
  bool ran;  // false until the loop called it
};

// The loop calls it with no arguments; it never raises for a failing application callback.
PyObject* Drainer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if ((args != nullptr && PyTuple_Size(args) != 0) || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "EventDrainer takes no arguments");
      return nullptr;
    }
    auto* drainer = reinterpret_cast<DrainerObject*>(self);
    drainer->ran = true;
    if (!(*drainer->events)->drain()) return nullptr;
    Py_RETURN_NONE;
  });
}

void Drainer_dealloc(PyObject* self) {
  auto* drainer = reinterpret_cast<DrainerObject*>(self);
  // Dropped unrun (the loop was closed with it still queued): no drain is pending any more.
  if (!drainer->ran) (*drainer->events)->drainer_dropped();
  delete drainer->events;  // may end the session's PyEvents
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

PyType_Slot drainer_slots[] = {
    {Py_tp_doc, const_cast<char*>("The loop-side drain callable: invoked via\n"
                                  "`loop.call_soon_threadsafe(drain)`; runs on the event loop\n"
                                  "thread and delivers every queued event.")},
    {Py_tp_call, reinterpret_cast<void*>(Drainer_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Drainer_dealloc)},
    {0, nullptr},
};

PyType_Spec drainer_spec = {
    "emberlink.grbl.EventDrainer", sizeof(DrainerObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, drainer_slots};

PyObject* new_drainer(std::shared_ptr<PyEvents> events) {
  if (ensure_drainer_type() < 0) return nullptr;
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(drainer_type, Py_tp_alloc));
  PyObject* self = tp_alloc(drainer_type, 0);
  if (self == nullptr) return nullptr;
  auto* drainer = reinterpret_cast<DrainerObject*>(self);
  drainer->ran = false;
  drainer->events = new std::shared_ptr<PyEvents>(std::move(events));
  return self;
}

}  // namespace

const char* event_name_text(EventName name) { return kEventNames[static_cast<std::size_t>(name)]; }

int ensure_drainer_type() { return type_once(drainer_type, &drainer_spec) ? 0 : -1; }

// --- EventQueue -----------------------------------------------------------------------------

bool EventQueue::push(EventItem item) {
  std::lock_guard lock(mutex_);
  const bool is_state = item.name == EventName::StateChanged;
  if (is_state && live_ > kBacklogBound && states_ > 0) supersede_waiting_states();
  items_.emplace_back(std::move(item));
  ++live_;
  if (is_state) {
    ++states_;
    newest_state_seq_ = head_seq_ + items_.size() - 1;
  }
  return !scheduled_.exchange(true);
}

void EventQueue::supersede_waiting_states() {
  if (states_ == 1) {
    // The usual case once over the bound: the one waiting state leaves a hole.
    items_[newest_state_seq_ - head_seq_].reset();
    --live_;
    ++holes_;
    states_ = 0;
    if (holes_ > live_) compact();
    return;
  }
  // The first time over the bound: every waiting state goes in one pass.
  std::deque<std::optional<EventItem>> kept;
  for (auto& entry : items_) {
    if (entry && entry->name != EventName::StateChanged) kept.push_back(std::move(entry));
  }
  items_.swap(kept);
  live_ = items_.size();
  holes_ = 0;
  states_ = 0;
  head_seq_ = 0;
}

void EventQueue::compact() {
  std::deque<std::optional<EventItem>> kept;
  for (auto& entry : items_) {
    if (!entry) continue;
    if (entry->name == EventName::StateChanged) newest_state_seq_ = kept.size();
    kept.push_back(std::move(entry));
  }
  items_.swap(kept);
  holes_ = 0;
  head_seq_ = 0;
}

std::optional<EventItem> EventQueue::pop() {
  std::lock_guard lock(mutex_);
  while (!items_.empty()) {
    std::optional<EventItem> entry = std::move(items_.front());
    items_.pop_front();
    ++head_seq_;
    if (!entry) {
      --holes_;
      continue;
    }
    --live_;
    if (entry->name == EventName::StateChanged) --states_;
    return entry;
  }
  scheduled_.store(false);
  return std::nullopt;
}

// --- PyEvents -------------------------------------------------------------------------------

std::shared_ptr<PyEvents> PyEvents::create(PyObject* callback) {
  AnyThreadRef cb;
  if (callback != nullptr && callback != Py_None) cb = AnyThreadRef::borrow(callback);
  return std::shared_ptr<PyEvents>(new PyEvents(std::move(cb)));
}

int PyEvents::capture_loop() {
  PyRef held = loop_ref();
  if (held) {
    // A closed loop can never run a drain: the next running loop takes its place.
    PyRef closed = PyRef::steal(PyObject_CallMethod(held.get(), "is_closed", nullptr));
    if (!closed) return -1;
    int is_closed = PyObject_IsTrue(closed.get());
    if (is_closed < 0) return -1;
    if (is_closed == 0) return 0;
  }
  PyRef loop = running_loop();
  if (!loop) return -1;
  AnyThreadRef previous;
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_.get() == held.get()) {
      previous = std::move(loop_);
      loop_ = AnyThreadRef::steal(loop.release());
    }
  }
  // `previous`, or `loop` when another thread captured one meanwhile, is released unlocked.
  if (held) {
    // Events queued for the closed loop go out with the first drain on the new one.
    queue_->clear_scheduled();
  }
  return 0;
}

void PyEvents::drainer_dropped() noexcept { queue_->clear_scheduled(); }

void PyEvents::set_progress_callback(AnyThreadRef callback) {
  AnyThreadRef previous;
  {
    std::lock_guard lock(progress_mutex_);
    previous = std::move(progress_);
    if (callback && callback.get() != Py_None) progress_ = std::move(callback);
    has_progress_.store(static_cast<bool>(progress_));
  }
  // `previous` and a None `callback` are released here, outside the slot lock.
}

int PyEvents::traverse(visitproc visit, void* arg) {
  // Each slot is visited under its own lock; visit functions run no Python code.
  {
    std::lock_guard lock(callback_mutex_);
    Py_VISIT(callback_.get());
  }
  {
    std::lock_guard lock(loop_mutex_);
    Py_VISIT(loop_.get());
  }
  std::lock_guard lock(progress_mutex_);
  Py_VISIT(progress_.get());
  return 0;
}

void PyEvents::clear_references() noexcept {
  AnyThreadRef callback, loop, progress;
  {
    std::lock_guard lock(callback_mutex_);
    has_callback_.store(false);
    callback = std::move(callback_);
  }
  {
    std::lock_guard lock(loop_mutex_);
    loop = std::move(loop_);
  }
  {
    std::lock_guard lock(progress_mutex_);
    has_progress_.store(false);
    progress = std::move(progress_);
  }
  // Released here, outside the slot locks: dropping the last reference may run Python code.
}

PyRef PyEvents::callback_ref() {
  std::lock_guard lock(callback_mutex_);
  return PyRef::borrow(callback_.get());
}

bool PyEvents::has_loop() {
  std::lock_guard lock(loop_mutex_);
  return static_cast<bool>(loop_);
}

PyRef PyEvents::loop_ref() {
  std::lock_guard lock(loop_mutex_);
  return PyRef::borrow(loop_.get());
}

PyRef PyEvents::progress_ref() {
  std::lock_guard lock(progress_mutex_);
  return PyRef::borrow(progress_.get());
}

void PyEvents::schedule(EventName name) noexcept {
  if (!has_loop()) {
    // Not connected yet: the items wait for the drain that a later event schedules.
    queue_->clear_scheduled();
    return;
  }
  try {
    GilSection gil;
    if (!gil) {
      queue_->clear_scheduled();  // shutting down: nothing is delivered any more
      return;
    }
    last_scheduled_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    PyRef loop = loop_ref();
    PyRef drainer = PyRef::steal(new_drainer(shared_from_this()));
    PyRef handle;
    if (drainer) handle = call_soon_threadsafe(loop.get(), drainer.get());
    if (!handle) {
      if (name == EventName::Progress) {
        WARN_PYTHON_ERROR("failed to schedule command_done: {}");
      } else {
        WARN_PYTHON_ERROR("failed to schedule session event {}: {}", event_name_text(name));
      }
      queue_->clear_scheduled();  // the items stay queued; the next push tries again
    }
  } catch (const std::exception& e) {
    // The engine never learns of a failure on the Python side.
    LOG_WARN(targets::events, "failed to schedule session event {}: {}", event_name_text(name), e.what());
    queue_->clear_scheduled();
  }
}

void PyEvents::schedule_or_defer(EventName name) noexcept {
  {
    std::lock_guard lock(batch_mutex_);
    if (open_batches_ > 0) {
      if (!deferred_) deferred_ = name;
      return;
    }
  }
  schedule_paced(name);
}

void PyEvents::begin_batch() noexcept {
  std::lock_guard lock(batch_mutex_);
  ++open_batches_;
}

void PyEvents::end_batch() noexcept {
  std::optional<EventName> due;
  {
    std::lock_guard lock(batch_mutex_);
    if (--open_batches_ == 0) due = std::exchange(deferred_, std::nullopt);
  }
  if (due) schedule_paced(*due);
}

void PyEvents::schedule_paced(EventName name) noexcept {
  namespace engine = ::emberlink::runtime;
  if (name == EventName::Progress) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto since = now - std::chrono::nanoseconds(last_scheduled_ns_.load());
    if (since < kProgressPace) {
      try {
        engine::spawn([](std::shared_ptr<PyEvents> self, engine::Clock::duration wait) -> engine::Task<void> {
          co_await engine::sleep_for(wait);
          self->schedule(EventName::Progress);
        }(shared_from_this(), kProgressPace - since));
        return;
      } catch (const std::exception& e) {
        // No task for the pause: schedule now rather than leave the items waiting.
        LOG_WARN(targets::events, "failed to pace command_done: {}", e.what());
      }
    }
  }
  schedule(name);
}

void PyEvents::emit(EventName name, EventData data) noexcept {
  if (!has_callback_.load()) return;  // no event callback: session events are discarded
  try {
    if (queue_->push(EventItem{name, std::move(data)})) schedule_or_defer(name);
  } catch (const std::exception& e) {
    LOG_WARN(targets::events, "failed to schedule session event {}: {}", event_name_text(name), e.what());
  }
}

void PyEvents::state_changed(const ::emberlink::grbl::types::DeviceState& state) {
  emit(EventName::StateChanged, state);
}

std::optional<std::string> PyEvents::last_link_error() const {
  std::lock_guard lock(link_error_mutex_);
  return last_link_error_;
}

void PyEvents::connection_status(TransportStatus status, const std::optional<std::string>& message) {
  try {
    std::lock_guard lock(link_error_mutex_);
    if (status == TransportStatus::Connected) {
      last_link_error_.reset();
    } else if (status == TransportStatus::Error && message) {
      last_link_error_ = *message;
    }
  } catch (const std::exception&) {
    // Out of memory: wait_connected reports the time-out without the text.
  }
  link_status_.store(status);
  link_changed_.notify_waiters_and_store_one();
  emit(EventName::ConnectionStatusChanged, StatusNotice{status, message});
}

void PyEvents::command_status(TransportStatus status, const std::optional<std::string>& message) {
  emit(EventName::CommandStatusChanged, StatusNotice{status, message});
}

void PyEvents::job_finished() { emit(EventName::JobFinished, std::monostate{}); }

void PyEvents::probe_status(const std::string& text) { emit(EventName::ProbeStatusChanged, text); }

void PyEvents::wcs_updated(const ::emberlink::grbl::session::WcsOffsets& offsets) {
  emit(EventName::WcsUpdated, offsets);
}

void PyEvents::config_changed(const std::string& key, std::int64_t value) {
  emit(EventName::ConfigChanged, ConfigNotice{key, value});
}

void PyEvents::command_done(std::int64_t op_index) {
  if (!has_progress_.load()) return;  // no job callback: nothing to do
  if (!has_loop()) return;            // progress before the first connect is dropped, not queued
  try {
    if (queue_->push(EventItem{EventName::Progress, op_index})) schedule_or_defer(EventName::Progress);
  } catch (const std::exception& e) {
    LOG_WARN(targets::events, "failed to schedule command_done: {}", e.what());
  }
}

bool PyEvents::report_callback_failure(const PyRef& loop, const char* log_format, const std::string& context) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  if (v && !PyErr_GivenExceptionMatches(v.get(), PyExc_Exception)) {
    // KeyboardInterrupt, SystemExit: not a callback's failure but a request to stop the loop.
    PyErr_Restore(t.release(), v.release(), trace.release());
    return false;
  }
  PyErr_Restore(Py_XNewRef(t.get()), Py_XNewRef(v.get()), Py_XNewRef(trace.get()));
  LOG_WARN(targets::events, fmt::runtime(log_format), runtime::take_error_text());
  PyErr_Clear();
  if (!loop || !v) return true;
  // As asyncio reports a callback that raised: the loop's handler decides what the application
  // sees (the default one logs it with its traceback), whether or not init_logging was called.
  PyRef message = PyRef::steal(to_py(std::string_view(context)));
  PyRef details = PyRef::steal(PyDict_New());
  if (!message || !details || PyDict_SetItemString(details.get(), "message", message.get()) < 0 ||
      PyDict_SetItemString(details.get(), "exception", v.get()) < 0) {
    PyErr_Clear();
    return true;
  }
  PyRef handled = PyRef::steal(PyObject_CallMethod(loop.get(), "call_exception_handler", "O", details.get()));
  if (!handled) PyErr_WriteUnraisable(loop.get());  // a handler that fails in turn
  return true;
}

void PyEvents::continue_drain(const PyRef& loop) {
  PyRef drainer = PyRef::steal(new_drainer(shared_from_this()));
  PyRef handle;
  if (drainer && loop) handle = PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon", "O", drainer.get()));
  if (!handle) {
    if (PyErr_Occurred()) WARN_PYTHON_ERROR("failed to schedule session event {}: {}", "(the rest of a drain)");
    // The items stay queued; the next push schedules a drain.
    queue_->clear_scheduled();
  }
}

bool PyEvents::stop_draining(const PyRef& loop) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  continue_drain(loop);  // the events behind the one that raised still go out
  PyErr_Restore(type, value, tb);
  return false;
}

bool PyEvents::drain() {
  runtime::release_parked();
  PyRef callback = callback_ref();  // owned across the calls
  PyRef loop = loop_ref();
  const auto deadline = std::chrono::steady_clock::now() + kDrainSlice;
  std::size_t delivered = 0;
  for (;;) {
    if (delivered == kDrainBatch || (delivered > 0 && std::chrono::steady_clock::now() >= deadline)) {
      // The rest goes out after the loop's other ready callbacks and due timers.
      continue_drain(loop);
      return true;
    }
    std::optional<EventItem> item = queue_->pop();
    if (!item) return true;
    ++delivered;
    if (item->name == EventName::Progress) {
      PyRef progress = progress_ref();  // owned across the call: the callback may replace it
      if (!progress) continue;
      const std::int64_t op_index = std::get<std::int64_t>(item->data);
      PyRef index = PyRef::steal(to_py(op_index));
      if (!index) {
        WARN_PYTHON_ERROR("failed to schedule command_done: {}");
        continue;
      }
      PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(progress.get(), index.get(), nullptr));
      if (!result && !report_callback_failure(loop, "progress callback failed: {}",
                                              fmt::format("emberlink progress_callback failed for op {}", op_index))) {
        return stop_draining(loop);
      }
      continue;
    }
    if (!callback) continue;
    PyObject* name = event_name_object(item->name);
    PyRef payload = PyRef::steal(name != nullptr ? build_payload(item->data) : nullptr);
    if (!payload) {
      WARN_PYTHON_ERROR("failed to schedule session event {}: {}", event_name_text(item->name));
      continue;  // this event is lost; the others still go out
    }
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callback.get(), name, payload.get(), nullptr));
    if (!result &&
        !report_callback_failure(loop, "event callback failed: {}",
                                 fmt::format("emberlink event_callback failed for event '{}'", event_name_text(item->name)))) {
      return stop_draining(loop);
    }
  }
}

}  // namespace emberlink::python::grbl::events
