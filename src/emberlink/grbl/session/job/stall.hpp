// Stall diagnosis and deadlock recovery.
//
// Character counting relies on one answer per line. When the controller's receive buffer stays
// full there are three reasons: slow moves (normal), a device that stopped answering, or a host
// that waits for space the device already has because an answer was lost (a deadlock). These
// functions tell them apart with a status poll and recover from a deadlock with a short dwell.
//
// `take_lock` is false when the caller already holds command_lock (the job's sender holds it
// for the whole time a line waits) and true otherwise; the lock is not re-entrant.
#pragma once

#include <cstddef>
#include <string_view>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session::job {

// The recovery dwell: it drains the planner, and its answer proves host and device agree again.
inline constexpr std::string_view kRecoveryDwell = "G4 P0.01\n";

// A streamed line's wait for `bytes` of space timed out (the caller logged it and holds
// command_lock). True: wait again; false: give the line up.
runtime::Task<bool> on_buffer_stall(SessionCore& s, std::size_t bytes);
// The end-of-job wait for the last answers; returns when none is outstanding or the job can no
// longer finish (job error, alarm, cancel, lost link, unresponsive device). Not holding
// command_lock.
runtime::Task<void> drain_pending_acks(SessionCore& s, runtime::Clock::duration timeout);
// Sends a status query and waits briefly for a report; true when the device is idle or out of
// step with the host. Counts unanswered polls in the link's count (LinkState).
runtime::Task<bool> poll_and_check_idle(SessionCore& s, bool take_lock);
// Idle, held, or a receive buffer the controller reports as completely free.
bool is_grbl_idle_or_desynced(const SessionCore& s);
// Records that the device stopped answering; ends the running job.
void mark_device_unresponsive(SessionCore& s);
// Forgets the host's accounting, sends the dwell and waits (30 s at most) for it to be answered,
// then resets the flow controller.
runtime::Task<void> recover_from_deadlock(SessionCore& s, bool take_lock);
// Writes one terminated line charged to the receive buffer, without command_lock; waits at most
// 10 s for room.
runtime::Task<Result<void>> send_gcode_simple(SessionCore& s, std::string_view text);

}  // namespace emberlink::grbl::session::job
