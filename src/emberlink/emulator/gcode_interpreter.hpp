// The G-code parser of the controller: one stripped, upper-cased line in, either an error code
// or the parser's new state plus the steps the machine must take (motion blocks, buffer syncs,
// dwells, spindle and coolant changes), in GRBL 1.1h's order of execution.
//
// Pure: it reads the settings and the non-volatile data, writes only the GcState it is given
// (and the non-volatile data for G10, G28.1 and G30.1), and never touches the machine.
#pragma once

#include <string>
#include <vector>

#include "emulator/codes.hpp"
#include "emulator/settings_table.hpp"

namespace emberlink::emulator {

enum class MotionMode { Seek, Linear, CwArc, CcwArc, ProbeToward, ProbeTowardNoError, ProbeAway, ProbeAwayNoError, None };

struct ModalState {
  MotionMode motion = MotionMode::Seek;
  bool inverse_time = false;  // G93
  bool inches = false;        // G20
  bool incremental = false;   // G91
  int plane = 0;              // 0 G17, 1 G18, 2 G19
  int coord_select = 0;       // 0..5: G54..G59
  bool tool_length_dynamic = false;  // G43.1
  int spindle = 5;            // 3, 4 or 5
  bool flood = false;
  bool mist = false;
};

// What gc_state holds in the firmware: modal groups, F, S, T and the planned position (the end
// of the last queued motion, in machine millimetres).
struct GcState {
  ModalState modal;
  double feed_rate = 0.0;  // mm/min (or 1/min in G93)
  double spindle_speed = 0.0;
  int tool = 0;
  Vec3 position{};
  Vec3 coord_system{};  // offsets of the active G54..G59
  Vec3 g92{};
  double tool_length_offset = 0.0;
};

struct MotionBlock {
  Vec3 target{};
  double feed = 0.0;  // mm/min; ignored for rapids
  bool rapid = false;
  bool inverse_time = false;  // feed is 1/min: the block takes 1/feed minutes
  bool jog = false;
  bool no_feed_override = false;
  double spindle_speed = 0.0;
};

struct Step {
  enum class Kind {
    Line,          // queue `block` in the planner, waiting while it is full
    Sync,          // wait until every queued motion has finished
    Dwell,         // `value` seconds of doing nothing
    Spindle,       // `mode` 3/4/5 at `value` rpm
    Coolant,       // `mode`: bit 0 flood, bit 1 mist
    WcoChanged,    // the work coordinate offset shown in reports is now `vec`
    Probe,         // a probing move to `block.target`; `mode` bit 0 away, bit 1 no error
    ProgramPause,  // M0: enter a completed feed hold
    ProgramEnd,    // M2/M30: spindle and coolant off, "[MSG:Pgm End]"
    NvChanged,     // the non-volatile data changed and should be saved
    ToolChange,    // grblHAL's M6: pause in the Tool state until cycle start; `mode` the tool
  };
  Kind kind;
  MotionBlock block{};
  double value = 0.0;
  int mode = 0;
  Vec3 vec{};
};

struct Interpretation {
  int status = status::ok;
  std::vector<Step> steps;
};

struct InterpreterContext {
  GcState& gc;
  NonVolatile& nv;
  const SettingsTable& settings;
  bool mist = false;  // M7 is a build option, left out of GRBL's default build
  bool tool_change = false;  // grblHAL: M6 changes the tool by hand (a pause until cycle start)
};

// Parses and plans `line` (already free of spaces and comments and upper-cased; "$J=" lines are
// jogs). On an error the state is left as it was.
Interpretation interpret_line(const std::string& line, InterpreterContext ctx);

// The work coordinate offset the reports show: WPos = MPos - wco.
Vec3 work_offset(const GcState& gc);

// GRBL's arc-to-segments: the end points of the straight segments that trace an arc.
std::vector<Vec3> arc_segments(const Vec3& position, const Vec3& target, const Vec3& offset, double radius,
                               int axis_0, int axis_1, int axis_linear, bool clockwise, double tolerance);

}  // namespace emberlink::emulator
