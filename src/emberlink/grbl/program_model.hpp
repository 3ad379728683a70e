// A G-code program as GRBL 1.1's parser runs it, line by line, with no controller: the modal
// state each line leaves, the straight moves it plans (arcs cut into GRBL's own chords), and
// what else it does that costs time or needs the planner empty (dwells, syncs, program ends).
//
// The job-time estimate and the resume planner both read programs through it, so that both see
// the lines the way the firmware will. Pure; it reads any bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "grbl/types.hpp"
#include "planner/planner.hpp"

namespace emberlink::grbl::program {

using Vec = std::array<float, 3>;  // GRBL keeps its positions in single precision

struct Modal {
  int motion = 1;            // 0, 1, 2, 3, 38 (probe), 80 (none)
  int plane = 17;            // 17, 18, 19
  bool inches = false;       // G20
  bool incremental = false;  // G91
  bool inverse_time = false; // G93
  int wcs = 0;               // 0..5 for G54..G59
  int spindle = 5;           // 3, 4, 5
  bool flood = false;
  bool mist = false;
  bool tool_length = false;  // G43.1 in force
};

struct State {
  Modal modal;
  float feed = 0;           // mm/min (or 1/min in G93); GRBL keeps it in mm
  float spindle_speed = 0;
  std::uint32_t tool = 0;
  Vec position{};           // machine position, mm
  std::array<Vec, 6> wcs{}; // G54..G59 offsets, mm (unknown to a pure function: zero)
  Vec g92{};                // G92 offset, mm
  float tool_length_offset = 0;
  Vec g28{}, g30{};         // stored positions, mm
};

struct Settings {
  // Whose firmware runs the program: which lines it refuses, how it dwells and stops.
  types::FirmwareKind firmware = types::FirmwareKind::Grbl;
  planner::Limits limits;
  float arc_tolerance = 0.002f;  // $12, mm
  int idle_lock_ms = 25;         // $1; 255 keeps the steppers on and never waits
  bool laser_mode = false;       // $32
};

// What one line did besides its moves.
struct Effect {
  bool error = false;           // GRBL refuses the line; nothing of it took effect
  bool sync = false;            // the planner must run empty before it (and its dwell) completes
  double dwell_s = 0;           // G4, already in GRBL's 50 ms steps
  bool probe = false;           // a G38 move: where it ends is not known in advance
  bool home = false;            // $H or another motion the program cannot foresee
  int program_flow = 0;         // 0, or 1 (M0/M1 pause) or 2 (M2/M30 end)
  bool moved = false;           // planned at least one straight move
  bool canned_cycle = false;    // G81..G89 (GRBL has none; a program for another control)
  bool incremental_motion = false;  // a move in G91
  unsigned absolute_axes = 0;       // bit per axis the line's move puts at a place it names
  bool stored_position = false;     // G28/G30: to the position the controller stored
  bool ignored = true;          // nothing to run: blank, comment, or no word at all
};

using MoveSink = std::function<void(const planner::Move&)>;

// Runs one line (without terminator) on `state` as GRBL would, handing every straight move
// to `sink` (machine coordinates, mm). `tag` goes into each move.
Effect execute_line(std::string_view line, State& state, const Settings& settings, const MoveSink& sink,
                    std::uint64_t tag = 0);

// GRBL's G4 time: rounded up to its 50 ms steps, computed in single precision as the firmware does.
// grblHAL rounds the same way but counts the steps in 32 bits or more, so its long dwells do not wrap.
double dwell_seconds(float p, types::FirmwareKind firmware = types::FirmwareKind::Grbl);

// The work position (in the program's current units' mm) of `state`.
Vec work_position(const State& state);

}  // namespace emberlink::grbl::program
