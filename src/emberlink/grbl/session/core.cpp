/*
 * Builds a session and gives access to the state its operations share. The shorter create() makes
 * the transport and hands over to the longer one, whose constructor fixes the runtime loop, seeds
 * the flow controller with a cached buffer size and bounds transport writes by the command
 * timeout. Construction starts no task; spawn_here() later puts work on the chosen loop. The
 * dialect may be replaced while other threads read it, so it has a lock of its own.
 */
#include "grbl/session/core.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "grbl/session/transports.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::session {

namespace {

namespace targets = emberlink::log::targets;

// Stands in for a null sink, so the session can call through events_ without testing it first.
class NullEvents final : public SessionEvents {
 public:
  void state_changed(const types::DeviceState&) override {}
  void connection_status(TransportStatus, const std::optional<std::string>&) override {}
  void command_status(TransportStatus, const std::optional<std::string>&) override {}
  void job_finished() override {}
  void probe_status(const std::string&) override {}
  void wcs_updated(const WcsOffsets&) override {}
  void config_changed(const std::string&, std::int64_t) override {}
  void command_done(std::int64_t) override {}
};

// A sender whose receiver is already gone: sends fail until connect installs a live queue.
runtime::Sender<QueuedCommand> closed_command_sender() {
  auto [tx, rx] = runtime::make_channel<QueuedCommand>();
  (void)rx;
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(tx);
}

}  // namespace

std::shared_ptr<SessionCore> SessionCore::create(SessionConfig config, dialect::GrblDialect dialect,
                                                 std::shared_ptr<SessionEvents> events) {
  // Must stay a statement of its own: config is moved in the next call, and arguments are
  // evaluated in no fixed order.
  auto link = make_transport(config.transport);
  return create(std::move(config), std::move(dialect), std::move(events), std::move(link));
}

std::shared_ptr<SessionCore> SessionCore::create(SessionConfig config, dialect::GrblDialect dialect,
                                                 std::shared_ptr<SessionEvents> events,
                                                 std::shared_ptr<transport::Transport> link) {
  if (!events) events = std::make_shared<NullEvents>();
  // The tag type is private, so outside code cannot construct a core that no shared_ptr owns.
  return std::make_shared<SessionCore>(PrivateTag{}, std::move(config), std::move(dialect), std::move(events),
                                       std::move(link));
}

runtime::TaskHandle SessionCore::spawn_here(runtime::Task<void> body,
                                             std::initializer_list<runtime::LocalBinding> locals) {
  // Adds no reference to the core, so the body must carry one that lasts until it ends.
  return runtime::spawn_on(runtime::global_runtime(), loop_, std::move(body), locals);
}

SessionCore::SessionCore(PrivateTag, SessionConfig config_in, dialect::GrblDialect dialect,
                         std::shared_ptr<SessionEvents> events_in, std::shared_ptr<transport::Transport> link)
    : config_(std::move(config_in)),
      events_(std::move(events_in)),
      transport_(std::move(link)),
      requests_(closed_command_sender()),
      loop_(runtime::next_loop_turn()),
      dialect_(std::move(dialect)) {
  // A size learned on an earlier connection holds from the start; the override waits for connect.
  if (config_.cached_rx_buffer_size && *config_.cached_rx_buffer_size > 0)
    flow_.set_rx_buffer_size(*config_.cached_rx_buffer_size);
  // A device that stops reading would hold every writer (and command_lock with the job's) for
  // ever: a write gets as long as a command waits for its answer, then the link is given up.
  if (const auto bound = SessionConfig::secs(config_.command_timeout); bound > runtime::Clock::duration::zero())
    transport_->set_write_timeout(bound);
}

SessionCore::~SessionCore() = default;

types::DeviceState SessionCore::state() const { return device_.state(); }

dialect::GrblDialect SessionCore::dialect() const {
  // Readers share the lock, and the returned copy is complete before it is released.
  std::shared_lock lock(dialect_mutex_);
  return dialect_;
}

void SessionCore::update_dialect(dialect::GrblDialect dialect) {
  {
    std::unique_lock lock(dialect_mutex_);
    std::swap(dialect_, dialect);
  }
  // the previous templates are destroyed here, outside the lock
}

std::vector<std::string> SessionCore::pending_commands() const {
  std::vector<std::string> texts;
  for (auto& entry : flow_.pending_queue()) texts.push_back(std::move(entry.command));
  return texts;
}

void SessionCore::update_connection_status(TransportStatus status, std::optional<std::string> message) {
  // Stored before the event goes out, so a sink that asks for the status finds the new one. The
  // message is only passed on, not kept with it.
  link_.set_status(status);
  events_->connection_status(status, message);
}

void SessionCore::apply_cached_rx_buffer_size() {
  // With an override of 256 and a cached 1024 the size becomes 256; with an override of 0 it
  // becomes 1024. With neither above zero, flow_ keeps the size it has.
  if (config_.rx_buffer_size_override > 0) {
    LOG_INFO(targets::session, "Applying RX buffer size override: {} bytes", config_.rx_buffer_size_override);
    flow_.set_rx_buffer_size(static_cast<std::size_t>(config_.rx_buffer_size_override));
  } else if (config_.cached_rx_buffer_size && *config_.cached_rx_buffer_size > 0) {
    LOG_INFO(targets::session, "Applying cached RX buffer size: {} bytes", *config_.cached_rx_buffer_size);
    flow_.set_rx_buffer_size(*config_.cached_rx_buffer_size);
  }
}

}  // namespace emberlink::grbl::session
