// How long GRBL 1.1 or grblHAL takes to run a job: the program read as GRBL's parser reads it,
// every straight move planned by the firmware's own planner model with the look-ahead of its block
// buffer, the dwells in their 50 ms steps, and (GRBL only) the step idle delay ($1) it stalls for
// at each full stop. grblHAL plans as GRBL 1.1 does, with its own block count and line rule; its
// step idle delay is a timer that does not hold the next move back.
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

// The settings a job runs with on `firmware`, from `$$` pairs (keys with or without "$"); the
// firmware's defaults for the ones not given. The block count is, first found: an "OPT" entry
// (the `[OPT:...]` fields, e.g. "V,15,128"), the count the firmware reported, grblHAL's own
// setting `$398`, the kind's default (GRBL 15, grblHAL 100). Refuses a value that is no number or
// is out of range, naming the key.
emberlink::expected<program::Settings, std::string> settings_from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs, const types::FirmwareInfo& firmware = {});

// The blocks the planner of `kind` holds when nothing says otherwise.
std::size_t default_planner_blocks(types::FirmwareKind kind);

JobEstimate estimate_job(std::string_view gcode, const program::Settings& settings);

// The job's lines as the sender numbers them: split at "\n", a "\r" before it dropped, a
// terminator at the very end adding no line.
std::vector<std::string_view> split_lines(std::string_view gcode);

}  // namespace emberlink::grbl::estimate
