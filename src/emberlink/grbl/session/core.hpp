// One controller session: its state, its background tasks and the operations on it.
//
// A SessionCore is always owned by a std::shared_ptr (see create()). The Python object, every
// operation in flight and every background task hold their own reference, so the core lives until
// the last of them ends. Member coroutines must be awaited through such a reference.
//
// The state is grouped by concern into private parts, each owning the locks of its fields and
// stating its invariants beside them: LinkState (link_state.hpp), DeviceTracker
// (device_tracker.hpp), RequestSlots (request_slots.hpp) and JobControl (job_control.hpp); the
// flow controller keeps its own accounting, lock and learned buffer size. The session layer's
// free functions (job/, ops/) reach the parts through detail::Parts (internal.hpp); tests through
// their own view.
//
// Threads: a session is bound to one runtime loop when it is created (loop()); its background
// tasks, its links and the tasks of its Python methods all run there, so the receive path, the
// command paths and the job sender take turns on one thread and hand work to each other without
// waking another. The Python thread still reads and writes session state directly, and C++
// callers may await operations from any loop, so every rule below holds as if each task had a
// thread of its own.
//
// Rules every session file lives by:
//  - Short state sits behind short blocking locks (Locked<T>, or a part's own mutex), never held
//    across a co_await and never while calling the event sink. No code path holds two session
//    locks: a part's method takes one and returns with it released. The only nesting is a lock
//    around a primitive with its own internal lock (the command queue's channel under its
//    Locked, an event's or a stream handle's state under the stream slot's lock).
//  - Flags and counters are atomics read and written without locks.
//  - The async mutexes (the lifecycle lock, command_lock, reset_fence, the job start lock) are
//    held across suspensions by design; each one's comment says by whom. Where one is held while
//    another is taken, it is always in this order: a job start holds the job start lock while it
//    retires the previous job (whose status poll takes command_lock), then waits for the
//    lifecycle lock (released at once) and takes reset_fence; a job's sender holds command_lock
//    while it takes reset_fence; cancel only tries the job start lock and then takes
//    reset_fence; the poll loop takes reset_fence alone (its reset after a limit alarm). Nothing
//    takes them the other way round, so they never wait for each other in
//    a cycle.
//  - Events are called from the session's tasks, after the locks guarding the reported data were
//    released.
//  - Failures are values (SessionError); no exception leaves an operation, and background tasks
//    log and report through the event sink.
//  - Every wait can be aborted; aborting a task releases command_lock and clears the request
//    slot it filled.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "grbl/dialect.hpp"
#include "grbl/flow.hpp"
#include "grbl/transport/transport.hpp"
#include "grbl/transport_status.hpp"
#include "grbl/types.hpp"
#include "grbl/session/config.hpp"
#include "grbl/session/device_tracker.hpp"
#include "grbl/session/error.hpp"
#include "grbl/session/events.hpp"
#include "grbl/session/job_control.hpp"
#include "grbl/session/link_state.hpp"
#include "grbl/session/request.hpp"
#include "grbl/session/request_slots.hpp"
#include "grbl/session/stream_handle.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace emberlink::grbl::session {

template <class T>
using Result = std::expected<T, SessionError>;
using Lines = std::vector<std::string>;

// The pause after each queued command, so queued commands reach the controller at most about
// ten per second plus the time each answer takes.
inline constexpr std::chrono::milliseconds kQueuedCommandPause{100};

namespace detail {
struct Parts;
}  // namespace detail

class SessionCore : public std::enable_shared_from_this<SessionCore> {
  struct PrivateTag {};
  friend struct detail::Parts;
  friend class SessionTestView;  // tests only (tests/cpp/session_test_view.hpp)

 public:
  // Builds the transport from config.transport (serial, telnet, or the shared mock) and a core
  // that is not connected. A null `events` gets a sink that drops everything.
  static std::shared_ptr<SessionCore> create(SessionConfig config, dialect::GrblDialect dialect,
                                             std::shared_ptr<SessionEvents> events);
  // The same over a transport the caller built (config.transport is ignored).
  static std::shared_ptr<SessionCore> create(SessionConfig config, dialect::GrblDialect dialect,
                                             std::shared_ptr<SessionEvents> events,
                                             std::shared_ptr<transport::Transport> link);

  SessionCore(PrivateTag, SessionConfig config, dialect::GrblDialect dialect,
              std::shared_ptr<SessionEvents> events, std::shared_ptr<transport::Transport> link);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // --- accessors (never suspend; callable from any thread) ---------------------------------
  types::DeviceState state() const;
  dialect::GrblDialect dialect() const;
  void update_dialect(dialect::GrblDialect dialect);
  // Command texts awaiting their answer, oldest first.
  std::vector<std::string> pending_commands() const;
  std::size_t buffer_count() const { return flow_.buffer_count(); }
  std::size_t rx_buffer_size() const { return flow_.rx_buffer_size(); }
  // What the controller's build information said about it, once it was read on this link.
  std::optional<types::FirmwareInfo> firmware() const { return device_.firmware(); }
  types::FirmwareKind firmware_kind() const { return device_.firmware_kind(); }
  // How the controller takes a line (its count and line buffer), as far as it is known.
  command_text::LineRule line_rule() const { return device_.line_rule(); }
  std::optional<std::string> resource_uri() const { return transport_->resource_uri(); }
  bool is_job_running() const { return job_.running(); }
  // Stores the status and reports it, every time (also when it did not change).
  void update_connection_status(TransportStatus status, std::optional<std::string> message);
  // The configured override, else the size cached from an earlier connection, else nothing.
  void apply_cached_rx_buffer_size();

  // --- receive path (receive.cpp) ----------------------------------------------------------
  // Everything the controller sends goes through here, one chunk at a time, from the receive
  // loop only. Never suspends, never fails.
  void handle_rx(std::span<const std::uint8_t> bytes);

  // --- connection lifecycle (connection.cpp) -----------------------------------------------
  // Tears down any previous connection, then starts the connection loop and the command queue
  // loop and returns; connecting and its failures show as connection_status events.
  // The runtime loop this session lives on, chosen when it was created: every task of the
  // session is spawned there, so its round trip never crosses threads.
  std::size_t loop() const noexcept { return loop_; }
  // Spawns one of the session's own tasks on its loop.
  runtime::TaskHandle spawn_here(runtime::Task<void> body, std::initializer_list<runtime::LocalBinding> locals = {});

  runtime::Task<void> connect();
  // Stops everything (job, loops, transport) and reports DISCONNECTED. Always ends.
  runtime::Task<void> cleanup();
  runtime::Task<void> disconnect() { return cleanup(); }
  // Aborts the loops of the current connection, waits for them, closes the transport.
  runtime::Task<void> abort_background_tasks();

  // --- commands (commands.cpp, write_paths.cpp) --------------------------------------------
  // Queues the command; resolves to its answer lines (normally ending in "ok" or the error
  // line), or Connection("command queue unavailable") / Timeout.
  runtime::Task<Result<Lines>> execute_command(std::string command);
  // execute_command in two halves, for callers that must fix the queue order at call time (the
  // Python methods, whose operations start later on either worker): enqueue_command registers
  // and queues the request at once, await_command waits for its answer.
  Result<std::shared_ptr<RequestShared>> enqueue_command(std::string command);
  runtime::Task<Result<Lines>> await_command(std::shared_ptr<RequestShared> request);
  // Holds command_lock for the whole exchange and writes once everything written earlier was
  // answered. Outside a job that wait is bounded by command_timeout too.
  runtime::Task<Result<Lines>> execute_interactive_command(std::string command);
  // Writes one already terminated command line, charged to the controller's receive buffer,
  // once it fits there: Timeout when no room comes within command_timeout, or when `abandoned`
  // answers true while it waits (tested whenever room may have come); nothing is written then.
  // The caller holds command_lock where it needs exclusive use of the line. `ticket` tags the
  // pending entry with the request that waits for its answer (0: nobody in particular).
  runtime::Task<Result<void>> send_command_bytes(std::string bytes, std::uint64_t ticket = 0,
                                                 std::function<bool()> abandoned = {});
  // Writes a realtime command at once: no lock, no accounting, no answer expected.
  runtime::Task<Result<void>> send_realtime(std::string command, bool append_newline);

  // --- stream task (stream_handle.cpp) -----------------------------------------------------
  // Runs `job` in a task of its own (IN_STREAM_TASK true there) and waits for it; a failed or
  // aborted task gives Other with the runtime's text.
  runtime::Task<Result<void>> run_streaming_job(runtime::Task<void> job);
  // run_streaming_job in two halves: start stores the handle in the job's slot before it
  // returns, join waits for the task and clears the slot if it still holds this handle.
  StreamHandle start_streaming_job(runtime::Task<void> job);
  runtime::Task<Result<void>> join_streaming_job(StreamHandle handle);
  // Aborts the streaming task and returns once it has ended; a no-op inside that task.
  runtime::Task<void> abort_stream_task();

  // --- jobs (job/) -------------------------------------------------------------------------
  // (0-based line index, op index) pairs, in any order; a line appears at most once.
  using OpLineMap = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  // Streams a G-code program and returns once the job has ended, whatever the outcome: a failed
  // job shows as the device error "Job Error", the missing job_finished event and the log. A job
  // holding a line the controller cannot take as one plain line that fits its receive buffer is
  // refused before anything is written. A job that is still running is aborted first, and the
  // lines it left in flight are answered before the new one starts.
  runtime::Task<void> run(std::string gcode, OpLineMap op_line_map, std::vector<double> op_estimates);
  // Realtime characters on lines of their own go out at once; the other lines stream as a job
  // without op map.
  runtime::Task<void> run_raw(std::string machine_code);
  // Marks a job as started and clears the previous job's accounting. Never suspends.
  void start_job();
  // Stops the controller, ends the job, cleans up the queue and sends the dialect's safety
  // commands (with its emergency stop when `emergency`). An emergency stops with an immediate
  // soft reset; otherwise the stop is controlled (see StopMode).
  runtime::Task<Result<void>> cancel(bool emergency);
  // How cancel stops the controller. A soft reset while the machine moves loses its position
  // (GRBL raises ALARM:3, then restarts deaf for about half a second), so a controlled stop
  // holds first, waits (bounded) until the machine has come to rest, and resets then; a machine
  // in alarm has stopped already and is reset at once. Immediate: the reset at once.
  enum class StopMode { Controlled, Immediate };
  // cancel(); the internal cancel of a failed job passes false for `announce_finish` (no
  // job_finished) and stops in a controlled way while sending the emergency stop.
  runtime::Task<Result<void>> cancel_job(bool emergency, bool announce_finish, StopMode mode = StopMode::Controlled);
  // The safety commands after a reset (plus the emergency stop when asked). Failures are logged.
  runtime::Task<void> send_safety_shutdown(bool emergency);
  // The connection loop calls this whenever a link has gone down: a job never goes on over a
  // new link (the controller behind it has usually reset and lost the job's modal state).
  void end_job_for_lost_link();
  // Wakes a job's sender and its end-of-job wait so that they look at the stop conditions
  // (cancel, job error, link) at once.
  void wake_job();
  // The 0-based line of the last job's text whose answer failed it; none when that job did not
  // fail on a line (or none has run).
  std::optional<std::uint64_t> job_failed_line() const { return job_.failed_line(); }

  // --- getting back in step with the controller (command_sync.cpp) --------------------------
  // Used by the command paths and by the job's stall handling alike (session layer only).
  struct StatusPoll {
    std::optional<SessionError> write_error;  // the query could not be written
    bool answered = false;                    // any answer or report came in the window
    bool reported = false;                    // a status report came in the window
  };
  // Writes one status query (a realtime byte: no command_lock) and waits for a report, at most
  // poll_response_attempts x poll_response_interval.
  runtime::Task<StatusPoll> poll_status();
  // The controller stopped on purpose with lines queued: it reports Hold, Door or Tool (a feed
  // hold, a safety door, M0/M1, a tool change), or the session asked for a feed hold. Its
  // silence is no stall, and its lines wait for the resume.
  bool controller_paused() const;
  // A homing command is among the unanswered lines: GRBL and grblHAL answer no status query
  // until the cycle ends, however long it takes, so their silence is no lost device.
  bool homing_unanswered() const;
  // Idle, or reporting a completely free receive buffer while the host counts lines in flight;
  // never while paused.
  bool idle_or_out_of_step() const;
  enum class Resync {
    InStep,       // every line was answered after all
    AnswersLost,  // the answers stopped behind the dwell: the rest were lost, and the accounting
                  // was reset with the job lines it cleared reported as done
    Busy,         // no answer in time: the device is still working through the lines
    Failed,       // the dwell could not be written
  };
  // Writes a short dwell behind the unanswered lines and watches the answers (for at most
  // `wait`): GRBL answers in order, so the dwell's answer comes after every line before it, and
  // a line before the dwell has been executed once it is answered. While two dwells of earlier
  // calls are still unanswered, no third is written. The caller holds command_lock.
  runtime::Task<Resync> resync_with_dwell(runtime::Clock::duration wait);
  // Reports the ops of job lines the accounting forgot once they were known to be done.
  void credit_cleared_lines(const std::vector<flow::PendingCommand>& cleared);

 private:
  // The keep-connected loop (open, handshake, poll, reconnect), one task per connect(); the
  // connection loop of the lifecycle. Not the receive loop, which is `connection_loop` below.
  static runtime::Task<void> keep_connected_loop(std::shared_ptr<SessionCore> self);
  // One attempt: open, handshake, build info, poll until the link fails. Returns once the
  // attempt has ended and was cleaned up.
  runtime::Task<void> connection_attempt();
  runtime::Task<bool> handshake();
  runtime::Task<void> status_poll_loop(const std::shared_ptr<std::atomic<bool>>& rx_ended, bool build_info_due);
  // Asks for the build info; false when the controller did not give it (not idle, no answer).
  runtime::Task<bool> read_build_info();
  // The receive loop, one task per open link: chunks from the transport into handle_rx until
  // the channel ends. Not the keep-connected loop above.
  static runtime::Task<void> connection_loop(std::shared_ptr<SessionCore> self, transport::ChunkReceiver rx,
                                             std::shared_ptr<std::atomic<bool>> rx_ended);
  static runtime::Task<void> command_queue_loop(std::shared_ptr<SessionCore> self,
                                                runtime::Receiver<QueuedCommand> rx);
  runtime::Task<void> serve_queued(std::shared_ptr<RequestShared> request);
  runtime::Task<void> stop_receive_task();
  // Reports (ERROR) and fails what waits on a link that the transport took down by itself.
  void report_link_failure();

  // --- stopping the controller (job/cancel.cpp) ----------------------------------------------
  // Feed hold, then status polls until the machine has come to rest; false when it did not
  // within the bound (or the hold could not be written).
  runtime::Task<bool> hold_until_at_rest();
  // After a limit alarm: returns once the controller takes a reset (it said so, or the time GRBL
  // ignores resets has passed); at once when no limit alarm waits for its reset.
  runtime::Task<void> wait_until_limit_reset_heard();
  // The soft reset, unless the reset that ends a limit alarm went out already and its banner is
  // still to come. The caller holds reset_fence.
  runtime::Task<Result<void>> write_soft_reset();
  // The poll loop's part: a limit alarm outside a job is reset once the controller takes it,
  // so that it answers again (it stays in alarm, locked, until "$X" or homing).
  runtime::Task<Result<void>> reset_after_limit_alarm();

  void store_device_error(types::DeviceError error);
  // Records why the running job must stop and wakes a streamer blocked on buffer space.
  void halt_job(SessionError error);
  void clear_device_error();
  // Aborts a job that still streams and lets the lines it left in flight be answered, so that
  // the next job starts from accounting that matches the controller.
  runtime::Task<void> retire_running_job();
  // Starts `stream` as the session's job once the previous one is retired, unless a cancel came
  // after `cancels` was read (then nothing starts and the result is ok), and waits for its end.
  // With `refuse_in_alarm` a controller in alarm refuses the job instead (run_raw may carry the
  // very "$X" or "$H" that unlocks it).
  runtime::Task<Result<void>> stream_as_job(runtime::Task<void> stream, std::uint64_t cancels, bool refuse_in_alarm);
  // A job that cannot be streamed: logged and shown as the device error "Job Error".
  void refuse_job(const std::string& reason);
  // True when the line answers the handshake: a status report or a welcome banner.
  bool handle_line(const flow::GrblResponse& response, std::span<const std::uint64_t> answered);
  void handle_status_report(std::string_view line);
  // A startup line's report (">G54:ok", ">line:error:N"): logged; an error goes to the device.
  void handle_startup_line_report(std::string_view line, std::optional<std::string_view> error_code);
  void handle_error_answer(const flow::GrblResponse& response);
  void handle_ok_answer(const flow::GrblResponse& response);
  // --- command integrity (receive.cpp, command_sync.cpp, command_failures.cpp) ---------------
  // The request that a response belongs to (see GrblResponse::owner), if it still waits.
  // `answered`: the tickets that the answers of the same chunk answered.
  std::shared_ptr<RequestShared> request_for(const flow::GrblResponse& response,
                                             std::span<const std::uint64_t> answered) const;
  void store_rx_buffer_size(std::int64_t size, bool from_status_report);
  // The controller's description from the lines of its "$I" answer (connection.cpp).
  bool record_firmware(const Lines& build_info);
  // The controller announced a restart: everything in flight is gone on its side.
  void handle_controller_reset(const std::string& banner);
  // Completes every request written and not answered yet (queued_too: also those still in the
  // queue) with `error`.
  void fail_waiting_requests(const SessionError& error, bool queued_too);
  // Outside a job, with lines still unanswered after `wait`: asks the device for its status
  // and, when it is idle (the answers were lost), resynchronises the accounting with a dwell.
  // True when nothing is outstanding any more. The caller holds command_lock.
  runtime::Task<bool> settle_unanswered_lines(runtime::Clock::duration wait);
  // During a job: waits without a limit until the lines in flight are answered (or the job's end
  // clears them), resynchronising as the job's stall handling does when the device is idle
  // with lines unanswered. The caller holds command_lock.
  runtime::Task<void> settle_job_lines();
  // The command paths' poll: idle or out of step on a report that came in answer, or lines in
  // doubt after a late restart banner.
  runtime::Task<bool> poll_device_idle();

  const SessionConfig config_;
  const std::shared_ptr<SessionEvents> events_;
  const std::shared_ptr<transport::Transport> transport_;
  // Bytes in flight and the learned receive-buffer size, under the flow controller's own lock.
  // A part of its own rather than of the device's: the write paths, the job and the receive path
  // all charge and credit it, and its waits are what a job's sender blocks on.
  flow::FlowControl flow_;
  LinkState link_;
  DeviceTracker device_;
  RequestSlots requests_;
  JobControl job_;

  mutable std::shared_mutex dialect_mutex_;
  const std::size_t loop_;
  dialect::GrblDialect dialect_;  // guarded by dialect_mutex_
};

}  // namespace emberlink::grbl::session
