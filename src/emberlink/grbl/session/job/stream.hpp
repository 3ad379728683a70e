// The streaming task's work: one job's lines through character counting, and its outcome.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "grbl/session/core.hpp"
#include "grbl/session/job/job_lines.hpp"

namespace emberlink::grbl::session::job {

// One job as the streaming task owns it.
struct JobProgram {
  JobLines lines;
  OpLookup ops{{}};
  std::vector<double> estimates;  // seconds per op; empty when none were given
};

// The body of the streaming task: sends every line, waits for the last answers and reports the
// outcome (job_finished only for a job that sent everything without error or cancel).
runtime::Task<void> stream_gcode(std::shared_ptr<SessionCore> s, JobProgram program);

// The stall time-out of a line: the op's estimate scaled and clamped, else the default.
runtime::Clock::duration line_stall_timeout(const SessionConfig& config, const std::vector<double>& estimates,
                                            std::optional<std::int64_t> op_index);

}  // namespace emberlink::grbl::session::job
