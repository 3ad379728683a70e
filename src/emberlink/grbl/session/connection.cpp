// The connection lifecycle: connect, the connection loop with its handshake and status polls, the
// receive loop, and the teardown behind disconnect.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "grbl/parser.hpp"
#include "grbl/session/core.hpp"
#include "grbl/session/internal.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session {

namespace {
namespace targets = emberlink::log::targets;
using types::DeviceStatus;
constexpr std::array<std::uint8_t, 1> kStatusQuery{'?'};
// GRBL 1.1 is deaf for about half a second after a reset in motion, before its banner; past this
// bound (the one cancel waits for that banner) a silent board counts as gone again.
constexpr auto kRestartPause = std::chrono::milliseconds(1000);
}  // namespace

runtime::Task<void> SessionCore::connect() {
  auto self = shared_from_this();
  // One connect or disconnect at a time: two interleaved connects would each store a fresh
  // connection loop, and the one whose handle is overwritten would run on with nobody to stop it.
  auto lifecycle = co_await link_.lifecycle_lock().lock();
  // A job whose start is still pending belongs to the link being replaced: it never starts.
  job_.count_cancel();
  co_await abort_background_tasks();

  link_.set_wanted(true);
  job_.set_cancelled(false);
  job_.set_running(false);
  job_.set_error(std::nullopt);
  flow_.reset();
  clear_device_error();

  auto [tx, rx] = runtime::make_channel<QueuedCommand>();
  requests_.replace_queue(std::move(tx));  // the previous sender goes, closing the previous queue
  runtime::TaskHandle connection = spawn_here(keep_connected_loop(self));
  link_.store_loops(std::move(connection), spawn_here(command_queue_loop(self, std::move(rx))));
}

// The first device error is kept until something clears it; a new connection does, since an
// error from the previous link would otherwise hide every error of this one. A controller still
// in alarm reports it again in its next status report.
void SessionCore::clear_device_error() {
  std::optional<types::DeviceState> cleared = device_.update([](types::DeviceState& s) -> std::optional<types::DeviceState> {
    if (!s.error) return std::nullopt;
    s.error.reset();
    return s;
  });
  if (cleared) events_->state_changed(*cleared);
}

runtime::Task<void> SessionCore::cleanup() {
  auto self = shared_from_this();
  auto lifecycle = co_await link_.lifecycle_lock().lock();

  // A job whose start is still pending would stream onto the link going down: it never starts.
  job_.count_cancel();
  link_.set_wanted(false);
  job_.set_running(false);
  job_.set_cancelled(true);
  // Nothing that waits on this link will be answered any more: its callers hear so now rather
  // than at their time-outs (or never, with an unlimited one).
  fail_waiting_requests(SessionError::connection(kDisconnectedDuringCommand), true);
  co_await abort_stream_task();
  job_.set_cancelled(false);

  flow_.reset();
  job_.set_error(std::nullopt);
  co_await abort_background_tasks();
  update_connection_status(TransportStatus::Disconnected, std::nullopt);
}

runtime::Task<void> SessionCore::abort_background_tasks() {
  auto self = shared_from_this();
  for (auto& task : link_.take_loops()) {
    task.abort();
    if (!task.is_current()) co_await task.join();
  }
  co_await stop_receive_task();
  co_await transport_->close();
}

runtime::Task<void> SessionCore::stop_receive_task() {
  if (auto task = link_.take_receive()) {
    task->abort();
    // Waiting is cheap (the loop only ever waits for the next chunk) and keeps a stale receive
    // loop from interpreting bytes beside the next connection's.
    if (!task->is_current()) co_await task->join();
  }
}

// The keep-connected loop: one connection attempt after another while the session wants a link.
runtime::Task<void> SessionCore::keep_connected_loop(std::shared_ptr<SessionCore> self) {
  LOG_DEBUG(targets::session, "Entering connection loop.");
  while (self->link_.wanted()) co_await self->connection_attempt();
  LOG_DEBUG(targets::session, "Leaving connection loop.");
}

runtime::Task<void> SessionCore::connection_attempt() {
  auto self = shared_from_this();
  device_.status_seen().clear();
  device_.forget_restart();
  device_.forget_firmware();
  device_.end_limit_alarm();

  auto [chunk_tx, chunk_rx] = runtime::make_channel<transport::Bytes>();
  auto opened = co_await transport_->open(std::move(chunk_tx));
  if (!opened) {
    const std::string text = opened.error().display();
    LOG_ERROR(targets::session, "Connection error: {}", text);
    update_connection_status(TransportStatus::Error, text);
  } else {
    // Whatever the previous link left in the accounting (a write that failed after it was
    // recorded, lines whose answers were lost with the link) would otherwise hold up the
    // handshake's build-info query and mis-attribute the next answers.
    if (!job_.running()) flow_.reset();

    auto rx_ended = std::make_shared<std::atomic<bool>>(false);
    link_.store_receive(spawn_here(connection_loop(self, std::move(chunk_rx), rx_ended)));

    if (co_await handshake()) {
      LOG_INFO(targets::session, "Connection established successfully.");
      apply_cached_rx_buffer_size();
      // A paused controller answers no line until its cycle start, and one in motion refuses
      // "$I" (error:8): its build info is read once it is idle, rather than the connection
      // waiting out a query that cannot be answered.
      bool build_info_due = true;
      const DeviceStatus seen = state().status;
      if (seen == DeviceStatus::Hold || seen == DeviceStatus::Door || seen == DeviceStatus::Tool) {
        LOG_INFO(targets::session, "Controller paused ({}); reading its build info once it is idle.",
                 types::device_status_display(seen));
      } else {
        const std::uint64_t reports_before = device_.size_reports();
        build_info_due = !co_await read_build_info();
        const bool cached = config_.cached_rx_buffer_size && *config_.cached_rx_buffer_size > 0;
        if (config_.rx_buffer_size_override <= 0 && !cached && device_.size_reports() == reports_before)
          LOG_WARN(targets::session, "Device did not report RX buffer size via $I. Using default {} bytes.",
                   flow::kDefaultRxBufferSize);
      }
      update_connection_status(TransportStatus::Connected, std::nullopt);
      co_await status_poll_loop(rx_ended, build_info_due);
    }
    report_link_failure();

    co_await stop_receive_task();
    co_await transport_->close();
    end_job_for_lost_link();
  }

  if (link_.wanted()) {
    LOG_DEBUG(targets::session, "Connection lost. Reconnecting.");
    update_connection_status(TransportStatus::Sleeping, std::nullopt);
    co_await runtime::sleep_for(detail::loop_interval(config_.reconnect_delay));
  }
}

runtime::Task<bool> SessionCore::read_build_info() {
  auto info = co_await execute_interactive_command("$I");
  if (!info) {
    LOG_WARN(targets::session, "Failed to retrieve build info: {}", info.error().display());
    co_return false;
  }
  co_return record_firmware(*info);
}

bool SessionCore::record_firmware(const Lines& build_info) {
  auto info = parser::firmware_from_build_info(build_info, device_.hal_banner());
  if (!info) return false;
  LOG_INFO(targets::session, "Controller firmware: {} {}, axes {}", types::firmware_kind_name(info->kind), info->version,
           info->axes);
  device_.set_firmware(std::move(info));
  return true;
}

runtime::Task<bool> SessionCore::handshake() {
  const auto deadline = runtime::Clock::now() + SessionConfig::secs(config_.handshake_timeout);
  const auto interval = detail::loop_interval(config_.handshake_poll_interval);
  for (;;) {
    auto written = co_await transport_->write(kStatusQuery);
    if (!written) {
      const std::string text = detail::from_transport_error(written.error()).display();
      LOG_ERROR(targets::session, "Connection error: {}", text);
      update_connection_status(TransportStatus::Error, text);
      co_return false;
    }
    const auto waited = co_await runtime::with_timeout(device_.status_seen().wait(), interval);
    if (waited == runtime::WaitResult::Ready || device_.status_seen().is_set()) co_return true;
    if (runtime::Clock::now() >= deadline) {
      LOG_WARN(targets::session, "No response from device. Port may be a phantom COM port without a connected device.");
      update_connection_status(TransportStatus::Error, "No response from device");
      co_return false;
    }
  }
}

runtime::Task<void> SessionCore::status_poll_loop(const std::shared_ptr<std::atomic<bool>>& rx_ended,
                                                  bool build_info_due) {
  const auto interval = detail::loop_interval(config_.status_poll_interval);
  // A link whose reader has ended delivers nothing any more, even if writes still succeed for a
  // while (a half-closed socket): treat it as lost and reconnect.
  auto link_up = [&] {
    if (!rx_ended->load()) return true;
    LOG_WARN(targets::session, "Connection lost: the link stopped delivering data.");
    return false;
  };
  // A controller that stops sending anything at all (a hung firmware, a converter whose far side
  // went) would otherwise stay CONNECTED with its last state for ever. Outside a job, after
  // `unanswered_poll_limit` polls in a row and at least the handshake time without a byte, the
  // link is given up like a failed handshake and the loop reconnects. A running job is watched
  // by its own stall handling.
  const auto silence_limit = SessionConfig::secs(config_.handshake_timeout);
  const std::uint32_t poll_limit = std::max<std::uint32_t>(config_.unanswered_poll_limit, 1);
  std::uint32_t silent_polls = 0;
  std::uint64_t heard = link_.chunks();
  auto last_heard = runtime::Clock::now();
  // The silence after a reset the session wrote itself, until the banner that answers it, is the
  // board restarting, not a lost device, for at most kRestartPause from when this loop first saw
  // the restart pending. Also on a board that printed no banner when the link opened.
  std::optional<runtime::Clock::time_point> restart_since;
  for (;;) {
    if (!transport_->is_open() || !link_.wanted() || !link_up()) co_return;
    if (device_.limit_reset_due() && !job_.running()) {
      // A limit alarm outside a job: the controller answers nothing until it is reset, and takes
      // the reset only after a moment. (A job's own stop resets it during a job.)
      auto reset = co_await reset_after_limit_alarm();
      if (!reset) {
        LOG_WARN(targets::session, "Connection lost while resetting after a limit alarm: {}", reset.error().display());
        co_return;
      }
      last_heard = runtime::Clock::now();
      continue;
    }
    if (!config_.poll_status_while_running && job_.running()) {
      // The streamer polls on its own while a job runs.
      co_await runtime::sleep_for(interval);
      silent_polls = 0;
      last_heard = runtime::Clock::now();
      continue;
    }
    const std::uint64_t snapshot = device_.responses();
    auto written = co_await transport_->write(kStatusQuery);
    if (!written) {
      LOG_WARN(targets::session, "Connection lost while sending poll: {}", written.error().display());
      co_return;
    }
    co_await runtime::sleep_for(interval);
    if (!link_.wanted() || !transport_->is_open() || !link_up()) co_return;
    const auto now = runtime::Clock::now();
    if (!device_.restart_pending()) restart_since.reset();
    else if (!restart_since) restart_since = now;
    // A limit alarm's wait for its reset is silent too (see DeviceTracker::limit_reset_due).
    const bool restarting = (restart_since && now - *restart_since < kRestartPause) || device_.limit_reset_due();
    if (const std::uint64_t chunks = link_.chunks(); chunks != heard || job_.running() || restarting || homing_unanswered()) {
      heard = chunks;
      silent_polls = 0;
      last_heard = now;
    } else if (++silent_polls >= poll_limit && now - last_heard >= silence_limit) {
      LOG_WARN(targets::session, "No response from device to {} status polls. Reconnecting.", silent_polls);
      update_connection_status(TransportStatus::Error, "No response from device");
      co_return;
    }
    if (link_.status() == TransportStatus::Error && device_.responses() > snapshot) {
      LOG_INFO(targets::session, "Device responded after connection error; recovering connection status.");
      update_connection_status(TransportStatus::Connected, std::nullopt);
    }
    // Asked once more, when the controller first reports idle with nothing of the session's
    // waiting; a second miss leaves the defaults for this link.
    if (build_info_due && !job_.running() && state().status == DeviceStatus::Idle && pending_commands().empty()) {
      build_info_due = false;
      co_await read_build_info();
      last_heard = runtime::Clock::now();
    }
  }
}

bool SessionCore::homing_unanswered() const {
  // "$H" or "$H" and axis letters; "$HELP" and the like are answered at once.
  auto homing = [](std::string_view line) {
    if (!line.starts_with("$H")) return false;
    line.remove_prefix(2);
    return line.find_first_not_of("XYZABCUVW") == std::string_view::npos;
  };
  for (const auto& pending : flow_.pending_queue())
    if (homing(pending.command)) return true;
  return false;
}

// A link the transport gave up by itself (a device that stopped reading) is an error of the
// connection, and nothing written on it will be answered any more.
void SessionCore::report_link_failure() {
  std::optional<std::string> reason = transport_->take_link_failure();
  if (!reason) return;
  LOG_ERROR(targets::session, "Connection error: {}", *reason);
  update_connection_status(TransportStatus::Error, *reason);
  fail_waiting_requests(SessionError::connection(*reason), false);
}

// The receive loop: every chunk of this link into the receive path, in arrival order.
runtime::Task<void> SessionCore::connection_loop(std::shared_ptr<SessionCore> self, transport::ChunkReceiver rx,
                                                 std::shared_ptr<std::atomic<bool>> rx_ended) {
  // The reader runs on this session's loop: while this task waits, each chunk is interpreted
  // right in the reader's turn, without waking this task. Only chunks sent from elsewhere (the
  // mock transport's pushes) are queued and taken here.
  SessionCore* core = self.get();  // this task holds the session for as long as the consumer can run
  auto consume = [core](transport::Bytes& chunk) {
    core->link_.count_chunk();
    core->handle_rx(chunk);
  };
  rx.deliver_inline(self->loop_, consume);
  while (auto chunk = co_await rx.recv()) consume(*chunk);
  rx_ended->store(true);
}

}  // namespace emberlink::grbl::session
