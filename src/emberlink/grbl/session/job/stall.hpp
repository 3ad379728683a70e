// Stall diagnosis and deadlock recovery.
//
// Character counting relies on one answer per line. When the controller's receive buffer stays
// full there are four reasons: slow moves (normal), a controller paused on purpose (a hold, a
// safety door, M0; it answers nothing until it runs again, and that is no stall either), a device
// that stopped answering, or a host that waits for space the device already has because an answer
// was lost (a deadlock). These functions tell them apart with a status poll and recover from a
// deadlock with the session's one resynchronisation (SessionCore::resync_with_dwell).
//
// `take_lock` is false when the caller already holds command_lock (the job's sender holds it
// for the whole time a line waits) and true otherwise; the lock is not re-entrant.
#pragma once

#include <cstddef>
#include <string_view>

#include "grbl/session/core.hpp"

namespace emberlink::grbl::session::job {

// A streamed line's wait for `bytes` of space timed out (the caller logged it and holds
// command_lock). True: wait again; false: give the line up.
runtime::Task<bool> on_buffer_stall(SessionCore& s, std::size_t bytes);
// The end-of-job wait for the last answers; returns when every line is answered or accounted
// for by a resynchronisation, or the job can no longer finish (job error, alarm, cancel, lost
// link, unresponsive device). While the controller is paused it waits. Not holding command_lock.
runtime::Task<void> drain_pending_acks(SessionCore& s, runtime::Clock::duration timeout);
// After the last answer: waits until the controller reports Idle (its moves are done), polling
// every status_poll_interval, or until the job can no longer finish (as above).
runtime::Task<void> wait_machine_idle(SessionCore& s);
// Sends a status query and waits briefly for a report; true when the device is idle or out of
// step with the host (judged on the last known state when no report came). Counts unanswered
// polls in the link's count (LinkState).
runtime::Task<bool> poll_and_check_idle(SessionCore& s);
// Records that the device stopped answering; ends the running job.
void mark_device_unresponsive(SessionCore& s);
// The resynchronisation of a job (its 30 s bound for the dwell's answer), with its log lines.
runtime::Task<SessionCore::Resync> recover_from_deadlock(SessionCore& s, bool take_lock);
// Writes one terminated line charged to the receive buffer, without command_lock; waits at most
// 10 s for room.
runtime::Task<Result<void>> send_gcode_simple(SessionCore& s, std::string_view text);

}  // namespace emberlink::grbl::session::job
