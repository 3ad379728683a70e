// Test support for session tests: a recording event sink, a log capture, and a scripted
// controller that plays GRBL behind the in-memory transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator/controller.hpp"
#include "grbl/session/core.hpp"
#include "grbl/transport/mock.hpp"
#include "log/log.hpp"
#include "mock_writes.hpp"
#include "runtime/block_on.hpp"

namespace emberlink::testing {

namespace session = emberlink::grbl::session;
namespace transport = emberlink::grbl::transport;
namespace types = emberlink::grbl::types;
using emberlink::grbl::TransportStatus;
using namespace std::chrono_literals;

// Waits on `cv` until `done()` holds or `limit` passes; the generous limits only catch hangs.
template <class Pred>
bool wait_on(std::mutex& m, std::condition_variable& cv, std::chrono::milliseconds limit, Pred done) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, limit, done);
}

// ---------------------------------------------------------------------------------------------
// Every log record of the test binary, from the first use on.
class LogCapture final : public emberlink::log::Sink {
 public:
  struct Record {
    emberlink::log::Level level;
    std::string target;
    std::string message;
  };

  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();  // lives for the whole process: the facade keeps the pointer
      emberlink::log::install_sink(c);
      emberlink::log::set_max_level(static_cast<std::uint8_t>(emberlink::log::Level::Trace));
      return c;
    }();
    return *capture;
  }

  bool enabled(emberlink::log::Level, std::string_view) const override { return true; }
  void log(emberlink::log::Level level, std::string_view target, std::string_view message) override {
    {
      std::lock_guard lock(m_);
      records_.push_back({level, std::string(target), std::string(message)});
    }
    cv_.notify_all();
  }
  void flush() override {}

  // Records from now on are what `since` / `wait_for` look at when given this mark.
  std::size_t mark() const {
    std::lock_guard lock(m_);
    return records_.size();
  }
  std::vector<Record> since(std::size_t mark) const {
    std::lock_guard lock(m_);
    return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, records_.size())), records_.end()};
  }
  std::size_t count(std::size_t mark, std::string_view message) const {
    std::size_t n = 0;
    for (auto& r : since(mark)) n += r.message == message;
    return n;
  }
  bool contains(std::size_t mark, std::string_view message) const { return count(mark, message) > 0; }
  // The levels `message` was written with since `mark`, in order.
  std::vector<emberlink::log::Level> levels(std::size_t mark, std::string_view message) const {
    std::vector<emberlink::log::Level> out;
    for (auto& r : since(mark))
      if (r.message == message) out.push_back(r.level);
    return out;
  }
  bool wait_for(std::size_t mark, std::string_view message, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = mark; i < records_.size(); ++i)
        if (records_[i].message == message) return true;
      return false;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

// ---------------------------------------------------------------------------------------------
// Records every event the session reports, in order.
class RecordingEvents final : public session::SessionEvents {
 public:
  enum class Kind { State, Connection, Command, JobFinished, Probe, Wcs, Config, CommandDone };
  struct Event {
    Kind kind;
    TransportStatus status = TransportStatus::Unknown;
    std::optional<std::string> message;
    types::DeviceState state;
    std::string key;
    std::int64_t value = 0;
  };

  void state_changed(const types::DeviceState& state) override {
    add({Kind::State, {}, {}, state});
    if (auto hook = state_hook()) hook(state);
  }
  // Runs on the session's thread after each state event is recorded, under no lock of the sink:
  // a test can hold the receive path at the moment the state changed.
  void set_state_hook(std::function<void(const types::DeviceState&)> hook) {
    std::lock_guard lock(m_);
    state_hook_ = std::move(hook);
  }
  void connection_status(TransportStatus status, const std::optional<std::string>& message) override {
    add({Kind::Connection, status, message});
  }
  void command_status(TransportStatus status, const std::optional<std::string>& message) override {
    add({Kind::Command, status, message});
  }
  void job_finished() override { add({Kind::JobFinished}); }
  void probe_status(const std::string& text) override { add({Kind::Probe, {}, text}); }
  void wcs_updated(const session::WcsOffsets&) override { add({Kind::Wcs}); }
  void config_changed(const std::string& key, std::int64_t value) override {
    add({Kind::Config, {}, {}, {}, key, value});
  }
  void command_done(std::int64_t op_index) override { add({Kind::CommandDone, {}, {}, {}, {}, op_index}); }

  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<Event> of(Kind kind) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<TransportStatus> connection_statuses() const {
    std::vector<TransportStatus> out;
    for (auto& e : of(Kind::Connection)) out.push_back(e.status);
    return out;
  }
  std::vector<std::int64_t> done_ops() const {
    std::vector<std::int64_t> out;
    for (auto& e : of(Kind::CommandDone)) out.push_back(e.value);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return events_.size();
  }

  // Waits until `done(events)` holds.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit = 5s) {
    return wait_on(m_, cv_, limit, [&] { return done(events_); });
  }
  // Waits for the n-th (1-based) connection status event equal to `status`, counting from event
  // index `from`.
  bool wait_for_connection(TransportStatus status, std::size_t from = 0, std::chrono::milliseconds limit = 5s) {
    return wait_until(
        [&](const std::vector<Event>& ev) {
          for (std::size_t i = from; i < ev.size(); ++i)
            if (ev[i].kind == Kind::Connection && ev[i].status == status) return true;
          return false;
        },
        limit);
  }

 private:
  void add(Event e) {
    {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::function<void(const types::DeviceState&)> state_hook() const {
    std::lock_guard lock(m_);
    return state_hook_;
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const types::DeviceState&)> state_hook_;
};

// ---------------------------------------------------------------------------------------------
// A GRBL controller on a thread of its own behind a MockInner. The session talks to a thin
// transport that forwards to the mock and wakes the controller after each write, so the
// controller sleeps until there is something to answer.
//
// What it answers by default comes from the emulated GRBL 1.1h controller (emulator/), fed one
// write at a time, every move ending as soon as it is queued: status reports, the build info,
// the banner after 0x18, "ok" or "error:N" for each line, alarms and their lock. Opening the
// link does not restart the board (as over TCP). On top of that it stays a hand-scripted
// fixture, because the tests of the receive path need exact bytes: `respond` replaces the
// answer to any write (the model never sees that write), `set_status` fixes the report a '?'
// gets, answers can be held back and released, a write can fail, `set_silent` swallows
// everything, and `push` sends bytes of the test's own.
class MockController {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& chunk)>;

  static constexpr const char* kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
  static constexpr const char* kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

  MockController()
      : inner_(std::make_shared<transport::MockInner>()),
        model_(instant_model(), [this](std::string_view text) {
          std::lock_guard lock(model_out_m_);
          model_out_ += text;
        }) {
    link_ = std::make_shared<Link>(inner_, *this);
    thread_ = std::thread([this] { run(); });
  }
  ~MockController() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  MockController(const MockController&) = delete;
  MockController& operator=(const MockController&) = delete;

  std::shared_ptr<transport::MockInner> inner() const { return inner_; }
  std::shared_ptr<transport::Transport> link() const { return link_; }

  void set_silent(bool silent) {
    std::lock_guard lock(m_);
    silent_ = silent;
  }
  // From now on '?' gets `report` instead of the model's.
  void set_status(std::string report) {
    std::lock_guard lock(m_);
    status_ = std::move(report);
  }
  emberlink::emulator::Controller& model() { return model_; }
  void respond(Responder responder) {
    std::lock_guard lock(m_);
    responder_ = std::move(responder);
  }
  // From the write `chunk` on, line answers are held back (status reports still go out at once,
  // as GRBL answers '?' while it works): a dwell or probe that outlasts its caller. The held
  // answers go out together, in order, at release_held().
  void hold_answers_from(std::string chunk) {
    std::lock_guard lock(m_);
    hold_from_ = std::move(chunk);
  }
  void release_held() {
    std::string out;
    {
      std::lock_guard lock(m_);
      hold_from_.reset();
      holding_ = false;
      out = std::exchange(held_, {});
    }
    if (!out.empty()) push(out);
  }
  // The next write that is not a status query fails with Connection(message) and leaves the link
  // up (unlike MockInner's write error, which marks it down).
  void fail_next_line(std::string message) {
    std::lock_guard lock(m_);
    fail_next_line_ = std::move(message);
  }
  // When each successful write happened, in order (parallel to writes()).
  std::vector<std::chrono::steady_clock::time_point> write_times() const {
    std::lock_guard lock(m_);
    return write_times_;
  }
  // Unsolicited output, as the controller would send it.
  void push(std::string_view bytes) {
    inner_->push(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Every chunk the session wrote, as text, in order.
  std::vector<std::string> writes() const {
    return written_chunks(*inner_);
  }
  // The writes that are not status queries.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& w : writes())
      if (w != "?") out.push_back(w);
    return out;
  }
  std::size_t count(std::string_view chunk) const {
    std::size_t n = 0;
    for (auto& w : writes()) n += w == chunk;
    return n;
  }
  bool wait_for_writes(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_written_.wait_for(lock, limit, [&] { return done(writes()); });
  }
  bool wait_for_write(std::string_view chunk, std::size_t times = 1, std::chrono::milliseconds limit = 5s) {
    return wait_for_writes([&](const std::vector<std::string>&) { return count(chunk) >= times; }, limit);
  }

 private:
  // Forwards to the mock and wakes the controller thread after every successful write.
  class Link final : public transport::Transport {
   public:
    Link(std::shared_ptr<transport::MockInner> inner, MockController& owner) : inner_(std::move(inner)), owner_(owner) {}
    runtime::Task<transport::TransportResult> open(transport::ChunkSender rx) override {
      co_return co_await inner_->open(std::move(rx));
    }
    runtime::Task<void> close() override { co_await inner_->close(); }
    runtime::Task<transport::TransportResult> write(std::span<const std::uint8_t> data) override {
      if (auto message = owner_.take_write_failure(data)) co_return std::unexpected(transport::TransportError::connection(*message));
      auto r = co_await inner_->write(data);
      if (r) owner_.written();
      co_return r;
    }
    bool is_open() const override { return inner_->is_open(); }
    std::optional<std::string> resource_uri() const override { return inner_->resource_uri(); }
    TransportStatus status_on_error() const override { return inner_->status_on_error(); }

   private:
    std::shared_ptr<transport::MockInner> inner_;
    MockController& owner_;
  };

  std::optional<std::string> take_write_failure(std::span<const std::uint8_t> data) {
    std::lock_guard lock(m_);
    if (!fail_next_line_ || (data.size() == 1 && data[0] == '?')) return std::nullopt;
    return std::exchange(fail_next_line_, std::nullopt);
  }

  void written() {
    {
      std::lock_guard lock(m_);
      ++pending_writes_;
      write_times_.push_back(std::chrono::steady_clock::now());
    }
    cv_.notify_all();
    cv_written_.notify_all();
  }

  static emberlink::emulator::ControllerConfig instant_model() {
    emberlink::emulator::ControllerConfig c;
    c.instant = true;
    return c;
  }

  // Called under m_; the model's output callback takes only model_out_m_.
  std::string answer(const std::string& chunk) {
    if (responder_)
      if (auto a = responder_(chunk)) return *a;
    if (chunk == "?" && status_) return *status_;
    model_.feed(chunk);
    std::lock_guard lock(model_out_m_);
    return std::exchange(model_out_, {});
  }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || pending_writes_ > 0; });
      if (stopping_) return;
      pending_writes_ = 0;
      auto chunks = inner_->take_new_sent();
      std::string out;
      for (auto& c : chunks) {
        std::string chunk(c.begin(), c.end());
        if (silent_) continue;
        if (hold_from_ && chunk == *hold_from_) holding_ = true;
        if (holding_ && chunk != "?") held_ += answer(chunk);
        else out += answer(chunk);
      }
      if (!out.empty()) {
        lock.unlock();
        push(out);
        lock.lock();
      }
    }
  }

  std::shared_ptr<transport::MockInner> inner_;
  std::shared_ptr<Link> link_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable cv_written_;
  std::size_t pending_writes_ = 0;  // guarded by m_
  bool stopping_ = false;           // guarded by m_
  bool silent_ = false;             // guarded by m_
  std::optional<std::string> status_;  // guarded by m_; none: the model's report
  Responder responder_;             // guarded by m_
  std::optional<std::string> fail_next_line_;                         // guarded by m_
  std::optional<std::string> hold_from_;                              // guarded by m_
  bool holding_ = false;                                              // guarded by m_
  std::string held_;                                                  // guarded by m_
  std::vector<std::chrono::steady_clock::time_point> write_times_;  // guarded by m_
  std::mutex model_out_m_;
  std::string model_out_;  // guarded by model_out_m_
  emberlink::emulator::Controller model_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Short intervals so that the lifecycle runs in a fraction of a second.
inline session::SessionConfig fast_config() {
  session::SessionConfig c;
  c.handshake_timeout = 0.3;
  c.handshake_poll_interval = 0.05;
  c.status_poll_interval = 0.05;
  c.reconnect_delay = 0.1;
  c.command_timeout = 0.5;
  c.safety_shutdown_delay = 0.05;
  return c;
}

// A session over a real link (a pty or loopback TCP) built from `config`. No test over a real link
// is about a time-out: a slow first answer on a loaded machine must not end the attempt (the next
// one would talk to another controller) or fail a command.
inline std::shared_ptr<session::SessionCore> session_over_link(session::SessionConfig config, session::TransportSpec spec,
                                                               std::shared_ptr<session::SessionEvents> events) {
  LogCapture::instance();
  config.transport = std::move(spec);
  config.handshake_timeout = 10.0;
  config.command_timeout = 10.0;
  return session::SessionCore::create(std::move(config), {}, std::move(events));
}

template <class T>
T run(runtime::Task<T> task, std::chrono::milliseconds limit = 10s) {
  return runtime::block_on(std::move(task), limit);
}

// Runs an operation in a task of its own and keeps its result for the test thread.
template <class T>
struct Background {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  runtime::TaskHandle task;

  explicit Background(runtime::Task<T> op) {
    task = runtime::spawn([](runtime::Task<T> op, auto result, auto m) -> runtime::Task<void> {
      T value = co_await std::move(op);
      std::lock_guard lock(*m);
      *result = std::move(value);
    }(std::move(op), result, m));
  }
  // The result, once the operation has ended (within `limit`, which only catches hangs).
  T get(std::chrono::milliseconds limit = 10s) {
    run(task.join(), limit);
    std::lock_guard lock(*m);
    return std::move(result->value());
  }
  bool finished() const { return task.is_finished(); }
};

// A session over a scripted controller, with a recording sink; disconnects at the end.
struct SessionRig {
  explicit SessionRig(session::SessionConfig config = fast_config()) {
    LogCapture::instance();
    events = std::make_shared<RecordingEvents>();
    core = session::SessionCore::create(std::move(config), {}, events, controller.link());
  }
  ~SessionRig() {
    if (connected) run(core->disconnect());
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  // Connects and waits for CONNECTED.
  void connect_and_wait() {
    run(core->connect());
    connected = true;
    if (!events->wait_for_connection(TransportStatus::Connected)) throw std::runtime_error("session did not connect");
  }
  void connect() {
    run(core->connect());
    connected = true;
  }
  void disconnect() {
    run(core->disconnect());
    connected = false;
  }

  MockController controller;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<session::SessionCore> core;
  bool connected = false;
};

}  // namespace emberlink::testing
