// How long GRBL 1.1 takes to run a job: the program read as its parser reads it, every straight
// move planned by the firmware's own planner model with the look-ahead of its block buffer, the
// dwells in its 50 ms steps, and the step idle delay ($1) it stalls for at each full stop.
//
// It assumes the sender keeps the planner full, as a character-counting sender does; the time a
// probe takes to touch is not known in advance, so a probe move is timed to its target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/expected.hpp"
#include "grbl/program_model.hpp"

namespace emberlink::grbl::estimate {

struct JobEstimate {
  double total_s = 0;
  std::vector<double> line_s;  // per job line (the lines the sender counts, blank ones included)
};

// The settings a job runs with, from `$$` pairs (keys with or without "$"); GRBL's defaults for
// the ones not given. An "OPT" entry (the `[OPT:...]` fields, e.g. "V,15,128") gives the block
// count. Refuses a value that is no number or is out of range, naming the key.
emberlink::expected<program::Settings, std::string> settings_from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);

JobEstimate estimate_job(std::string_view gcode, const program::Settings& settings);

// The job's lines as the sender numbers them: split at "\n", a "\r" before it dropped, a
// terminator at the very end adding no line.
std::vector<std::string_view> split_lines(std::string_view gcode);

}  // namespace emberlink::grbl::estimate
