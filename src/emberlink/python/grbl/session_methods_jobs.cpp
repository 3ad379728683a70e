// GrblSession's job methods: `run`, `run_raw` and `cancel`, one row each (see python/bind.hpp for
// how a row is written). They are joined into the class's table after the connection and
// command methods.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "python/bind.hpp"
#include "python/grbl/session.hpp"

namespace emberlink::python::grbl::session {
namespace {

using Done = engine::Result<void>;

bind::Task<void> run(Session s, std::string gcode, std::optional<bind::DictItems<std::uint64_t, std::int64_t>> op_line_map,
                     std::optional<std::vector<double>> op_estimates, std::optional<bind::Object> progress_callback) {
  // Registered at the call, so that the callback of a later run never serves an earlier one.
  // None removes the previous callback; the registration outlives the job.
  s.events->set_progress_callback(progress_callback ? std::move(*progress_callback) : bind::Object());
  engine::SessionCore::OpLineMap map;
  if (op_line_map) map = std::move(op_line_map->items);
  return s.core->run(std::move(gcode), std::move(map), op_estimates ? std::move(*op_estimates) : std::vector<double>{});
}

bind::Task<void> run_raw(Session s, std::string machine_code) { return s.core->run_raw(std::move(machine_code)); }

bind::Task<Done> cancel(Session s, bind::Default<bool, false> emergency) { return s.core->cancel(emergency); }

// Runs once the cancelled run operation has ended: it can no longer start its job, so a job that
// still runs is the one it started (a job that never started, or ended in the same instant,
// needs no soft reset).
bind::Task<void> cancel_abandoned_job(std::shared_ptr<engine::SessionCore> core) {
  if (!core->is_job_running()) co_return;
  LOG_INFO(::emberlink::log::targets::session, "Cancelling the job: its caller stopped waiting for it.");
  (void)co_await core->cancel(false);
}

// A job whose caller stops waiting is cancelled as cancel() does: the streamer stops and the
// machine gets its soft reset and safety commands, rather than running on unattended.
pyfuture::OnCancel cancels_the_job(const Session& s) {
  return {true, [core = s.core] { return cancel_abandoned_job(core); }};
}

const PyMethodDef rows[] = {
    bind::async_method<"run($self, gcode, op_line_map=None, op_estimates=None, progress_callback=None)",
                       "Stream a G-code program using the character-counting\nprotocol.\n\n"
                       "`op_line_map` maps G-code line indices to op indices for\nprogress reporting; "
                       "`op_estimates` holds per-op estimated\ndurations (seconds) used to scale per-line "
                       "stall timeouts.",
                       run, cancels_the_job>(),
    bind::async_method<"run_raw($self, machine_code)",
                       "Execute a raw G-code string; GRBL realtime commands (?, ~, !)\nare sent via the control "
                       "path instead of the stream.",
                       run_raw, cancels_the_job>(),
    bind::async_method<"cancel($self, emergency=False)",
                       "Abort the running job: soft reset, queue cleanup and safety\nshutdown.", cancel,
                       runs_to_end>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const PyMethodDef> job_methods() { return rows; }

}  // namespace emberlink::python::grbl::session
