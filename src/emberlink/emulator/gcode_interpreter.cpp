/*
 * Turns one line of G-code, or one "$J=" jog, into a list of steps for the caller to carry out,
 * and moves the parser state on as if they had been. The words are first gathered into a Block
 * that starts from the current modes. That block is then checked and its coordinates are resolved
 * to machine millimetres; steps are listed and the parser state and stored offsets changed only
 * after the last check has passed. A rejected line therefore yields an error, no steps and no
 * change of state. Each line starts from the position and modes its predecessor left, so lines
 * must be interpreted in the order they are to run.
 */
#include "emulator/gcode_interpreter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace emberlink::emulator {
namespace {

// Value words, one bit each.
enum Word : int { F, I, J, K, L, N, P, R, S, T, X, Y, Z };
// Modal groups, one bit each, for the one-command-per-group rule.
enum Group : int { G0, G1, G2, G3, G4, G5, G6, G7, G8, G12, G13, M4, M6, M7, M8 };

// A block holds one of these at most, since the words that set them share group G0.
enum NonModal { NoAction, Dwell, SetCoordinateData, GoHome0, SetHome0, GoHome1, SetHome1,
                AbsoluteOverride, SetCoordinateOffset, ResetCoordinateOffset };
// Says which command owns the X, Y and Z words. Two claimants in one block are an error, as the
// words could not serve both.
enum AxisCommand { AxisNone, AxisNonModal, AxisMotion, AxisToolLength };
enum ProgramFlow { FlowRunning, FlowPaused, FlowCompleted };

constexpr double kMaxLineNumber = 10000000.0;
constexpr int kMaxToolNumber = 255;

// The enumerators above serve as bit positions, so neither list may grow beyond 32 entries.
constexpr std::uint32_t bit(int n) { return 1u << n; }

// GRBL's read_float: optional sign, digits with at most one '.', no exponent; at least one digit.
bool read_float(const std::string& line, std::size_t& pos, double& value) {
  std::size_t p = pos;
  bool negative = false;
  // The sign is taken off here and applied after conversion, so that `digits` holds nothing but
  // digits and the point.
  if (p < line.size() && (line[p] == '-' || line[p] == '+')) negative = line[p++] == '-';
  std::string digits;
  bool decimal = false;
  int ndigit = 0;
  while (p < line.size()) {
    const char c = line[p];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++ndigit;
      digits += c;
    } else if (c == '.' && !decimal) {
      decimal = true;
      digits += c;
    } else {
      break;
    }
    ++p;
  }
  // "X" or "X-" with no digit fails, and leaves pos and value untouched.
  if (ndigit == 0) return false;
  value = std::strtod(digits.c_str(), nullptr);
  if (negative) value = -value;
  pos = p;
  return true;
}

// Settings 130 to 132 hold the travel of X, Y and Z. With a travel of 200 the axis may go from
// -200 to 0, both ends included.
bool travel_exceeded(const Vec3& target, const SettingsTable& settings) {
  // Machine space runs from -max travel to 0 once homed towards the positive end.
  for (int i = 0; i < kAxes; ++i)
    if (target[i] > 0.0 || target[i] < -settings.get(130 + i)) return true;
  return false;
}

// trunc() as an int, without the undefined behaviour of converting a huge value: anything beyond
// a million is no valid command or word value anyway.
int to_int(double v) { return static_cast<int>(std::clamp(std::trunc(v), -1e6, 1e6)); }

// Exact comparison is intended: an axis the block doesn't name is filled with the current position
// itself, so it compares equal without a tolerance.
bool same_position(const Vec3& a, const Vec3& b) { return a == b; }

// Everything the block asks for, kept apart from the parser state so that a failed check can
// simply drop it. Two fields change meaning on the way: xyz starts as the words read and becomes
// the machine target, or the new offset for G92; ijk becomes the offsets for G10, the stored
// position for G28 and G30, or the arc centre relative to the start.
struct Block {
  ModalState modal;
  NonModal non_modal = NoAction;
  ProgramFlow flow = FlowRunning;
  double f = 0, l = 0, n = 0, p = 0, r = 0, s = 0;
  int t = 0;
  bool tool_change = false;  // M6
  Vec3 ijk{};
  Vec3 xyz{};
};

}  // namespace

// Expects capitals and no spaces, since any other character where a letter is due is an error. The
// parser state and the stored data reached through `ctx` are changed in place, so a caller that
// only wants a check must pass copies.
Interpretation interpret_line(const std::string& line, InterpreterContext ctx) {
  GcState& gc = ctx.gc;
  const SettingsTable& settings = ctx.settings;
  Interpretation out;
  auto fail = [&](int code) {
    out.status = code;
    out.steps.clear();
    return out;
  };

  Block b;
  b.modal = gc.modal;
  // A jog is always a straight move in units per minute, whatever modes are active. The override
  // is made in the block alone, so the modes of the program survive the jog.
  const bool jog = line.rfind("$J=", 0) == 0;
  std::size_t pos = 0;
  if (jog) {
    pos = 3;
    b.modal.motion = MotionMode::Linear;
    b.modal.inverse_time = false;
  }

  // Each value word sets its bit when read and has it cleared once something uses it. Bits still
  // set at the end of the checks mean a word without a purpose.
  std::uint32_t command_words = 0, value_words = 0;
  // Bit 0 stands for X or I, bit 1 for Y or J, bit 2 for Z or K.
  std::uint8_t axis_words = 0, ijk_words = 0;
  AxisCommand axis_command = AxisNone;
  bool coolant_cleared = false;

  // --- STEP 2: read every word of the block ---
  while (pos < line.size()) {
    const char letter = line[pos];
    if (letter < 'A' || letter > 'Z') return fail(status::expected_command_letter);
    ++pos;
    double value = 0;
    if (!read_float(line, pos, value)) return fail(status::bad_number_format);
    const int int_value = to_int(value);
    // The decimals as a whole number of hundredths: G38.2 gives 38 and 20, G92.1 gives 92 and 10.
    // Rounding is needed because 38.2 - 38 is not exactly 0.2. Beyond a million int_value has been
    // clamped, so the difference would mean nothing.
    int mantissa = std::abs(value) > 1e6 ? 0 : static_cast<int>(std::lround(100 * (value - int_value)));
    int group = -1;
    if (letter == 'G') {
      switch (int_value) {
        case 10: case 28: case 30: case 92:
          // Only the plain forms claim the axis words; G28.1, G30.1 and G92.1 take none.
          if (mantissa == 0) {
            if (axis_command != AxisNone) return fail(status::axis_command_conflict);
            axis_command = AxisNonModal;
          }
          [[fallthrough]];
        case 4: case 53:
          group = G0;
          if (int_value == 4) b.non_modal = Dwell;
          else if (int_value == 10) b.non_modal = SetCoordinateData;
          else if (int_value == 53) b.non_modal = AbsoluteOverride;
          else {
            if (mantissa != 0 && mantissa != 10) return fail(status::unsupported_command);
            const bool dot1 = mantissa == 10;
            if (int_value == 28) b.non_modal = dot1 ? SetHome0 : GoHome0;
            else if (int_value == 30) b.non_modal = dot1 ? SetHome1 : GoHome1;
            else b.non_modal = dot1 ? ResetCoordinateOffset : SetCoordinateOffset;
            // The decimals have been accounted for, so they are cleared to get past the
            // whole-number test after the switch. G38.x, G91.1 and G43.1 do the same.
            mantissa = 0;
          }
          break;
        case 0: case 1: case 2: case 3: case 38:
          // Catches G92 with G1, but also two motion commands in one block, before the group test
          // would see them.
          if (axis_command != AxisNone) return fail(status::axis_command_conflict);
          axis_command = AxisMotion;
          [[fallthrough]];
        case 80:
          group = G1;
          if (int_value == 38) {
            static constexpr MotionMode probes[] = {MotionMode::ProbeToward, MotionMode::ProbeTowardNoError,
                                                    MotionMode::ProbeAway, MotionMode::ProbeAwayNoError};
            if (mantissa != 20 && mantissa != 30 && mantissa != 40 && mantissa != 50)
              return fail(status::unsupported_command);
            // G38.3 has mantissa 30, and 30 / 10 - 2 = 1 picks ProbeTowardNoError.
            b.modal.motion = probes[mantissa / 10 - 2];
            mantissa = 0;
          } else {
            static constexpr MotionMode modes[] = {MotionMode::Seek, MotionMode::Linear, MotionMode::CwArc,
                                                   MotionMode::CcwArc};
            b.modal.motion = int_value == 80 ? MotionMode::None : modes[int_value];
          }
          break;
        // Plane 0 is XY, 1 is ZX and 2 is YZ.
        case 17: case 18: case 19: group = G2; b.modal.plane = int_value - 17; break;
        case 90: case 91:
          if (mantissa == 0) {
            group = G3;
            b.modal.incremental = int_value == 91;
          } else {
            group = G4;
            // G91.1 is accepted without changing a mode, because arc offsets are taken relative to
            // the start point anyway. G90.1 would ask for the opposite and is refused.
            if (mantissa != 10 || int_value == 90) return fail(status::unsupported_command);
            mantissa = 0;
          }
          break;
        case 93: case 94: group = G5; b.modal.inverse_time = int_value == 93; break;
        case 20: case 21: group = G6; b.modal.inches = int_value == 20; break;
        // Accepted without effect, like G61 below: there is no cutter compensation to switch off.
        case 40: group = G7; break;
        case 43: case 49:
          group = G8;
          if (axis_command != AxisNone) return fail(status::axis_command_conflict);
          axis_command = AxisToolLength;
          if (int_value == 49) b.modal.tool_length_dynamic = false;
          else if (mantissa == 10) b.modal.tool_length_dynamic = true;
          else return fail(status::unsupported_command);
          mantissa = 0;
          break;
        case 54: case 55: case 56: case 57: case 58: case 59:
          group = G12;
          // G54 to G59 become indexes 0 to 5 into the stored coordinate systems.
          b.modal.coord_select = int_value - 54;
          break;
        case 61:
          group = G13;
          if (mantissa != 0) return fail(status::unsupported_command);
          break;
        default: return fail(status::unsupported_command);
      }
      // Decimals nothing above has claimed, as in G1.5 or G59.1, end here.
      if (mantissa > 0) return fail(status::command_value_not_integer);
      if (command_words & bit(group)) return fail(status::modal_group_violation);
      command_words |= bit(group);
    } else if (letter == 'M') {
      if (mantissa > 0) return fail(status::command_value_not_integer);
      switch (int_value) {
        case 0: case 1: case 2: case 30:
          group = M4;
          // M1 is accepted but does not pause. M2 and M30 are treated alike.
          b.flow = int_value == 0 ? FlowPaused : (int_value == 1 ? FlowRunning : FlowCompleted);
          break;
        // The M number itself is the spindle mode, so 5 means off throughout.
        case 3: case 4: case 5: group = M7; b.modal.spindle = int_value; break;
        case 6:
          if (!ctx.tool_change) return fail(status::unsupported_command);
          group = M6;
          b.tool_change = true;
          break;
        case 7: case 8: case 9:
          group = M8;
          if (int_value == 7 && !ctx.mist) return fail(status::unsupported_command);
          // M7 and M8 add to whatever coolant is already on; M9 turns both off. Since they share a
          // group, mist and flood together take two blocks.
          if (int_value == 7) b.modal.mist = true;
          else if (int_value == 8) b.modal.flood = true;
          else b.modal.mist = b.modal.flood = false, coolant_cleared = true;
          break;
        default: return fail(status::unsupported_command);
      }
      if (command_words & bit(group)) return fail(status::modal_group_violation);
      command_words |= bit(group);
    } else {
      int word = -1;
      switch (letter) {
        case 'F': word = F; b.f = value; break;
        case 'I': word = I; b.ijk[0] = value; ijk_words |= 1; break;
        case 'J': word = J; b.ijk[1] = value; ijk_words |= 2; break;
        case 'K': word = K; b.ijk[2] = value; ijk_words |= 4; break;
        case 'L': word = L; b.l = int_value; break;
        // Kept as a double, because to_int() would clamp it at a million while line numbers may go
        // up to ten million.
        case 'N': word = N; b.n = std::trunc(value); break;
        case 'P': word = P; b.p = value; break;
        case 'R': word = R; b.r = value; break;
        case 'S': word = S; b.s = value; break;
        case 'T':
          word = T;
          if (value > kMaxToolNumber) return fail(status::max_value_exceeded);
          b.t = int_value;
          break;
        case 'X': word = X; b.xyz[0] = value; axis_words |= 1; break;
        case 'Y': word = Y; b.xyz[1] = value; axis_words |= 2; break;
        case 'Z': word = Z; b.xyz[2] = value; axis_words |= 4; break;
        default: return fail(status::unsupported_command);
      }
      if (value_words & bit(word)) return fail(status::word_repeated);
      // The sign is meaningful for the axes, the arc offsets and R, so those are left out of this
      // test.
      if ((bit(word) & (bit(F) | bit(N) | bit(P) | bit(T) | bit(S))) && value < 0.0) return fail(status::negative_value);
      value_words |= bit(word);
    }
  }
  (void)coolant_cleared;

  // --- STEP 3: error checks, and the values the block will use ---
  if (axis_words && axis_command == AxisNone) axis_command = AxisMotion;
  if ((value_words & bit(N)) && b.n > kMaxLineNumber) return fail(status::invalid_line_number);

  if (jog) {
    // A jog never falls back on the feed of the program; it must bring its own.
    if (!(value_words & bit(F))) return fail(status::undefined_feed_rate);
    if (b.modal.inches) b.f *= kMmPerInch;
  } else if (b.modal.inverse_time) {
    // In inverse-time mode F belongs to one move, so every feed move needs a new one. It is not
    // scaled for inches, being a rate per minute and not a length.
    if (axis_command == AxisMotion && b.modal.motion != MotionMode::None && b.modal.motion != MotionMode::Seek &&
        !(value_words & bit(F)))
      return fail(status::undefined_feed_rate);
  } else if (!gc.modal.inverse_time) {
    if (value_words & bit(F)) {
      if (b.modal.inches) b.f *= kMmPerInch;
    } else {
      // Carried over only if the previous block was in units per minute too. When G94 ends inverse
      // time without an F, the feed stays 0 and a feed move is refused below, instead of running
      // at a number that meant something else.
      b.f = gc.feed_rate;
    }
  }
  if (!(value_words & bit(S))) b.s = gc.spindle_speed;
  if (!(value_words & bit(T))) b.t = gc.tool;

  if (b.non_modal == Dwell) {
    if (!(value_words & bit(P))) return fail(status::value_word_missing);
    // The dwell has used P; left set, it would count as an unused word.
    value_words &= ~bit(P);
  }

  // The plane's first and second axis and the one normal to it. The order stays cyclic (XYZ, ZXY,
  // YZX), which gives clockwise the same sense in each plane.
  int axis_0 = 0, axis_1 = 1, axis_linear = 2;
  if (b.modal.plane == 1) axis_0 = 2, axis_1 = 0, axis_linear = 1;
  else if (b.modal.plane == 2) axis_0 = 1, axis_1 = 2, axis_linear = 0;

  // Only the words given are scaled. The other axes are filled in later from values that are
  // already millimetres.
  if (b.modal.inches)
    for (int i = 0; i < kAxes; ++i)
      if (axis_words & (1 << i)) b.xyz[i] *= kMmPerInch;

  if (axis_command == AxisToolLength && b.modal.tool_length_dynamic && axis_words != 4)
    return fail(status::g43_dynamic_axis_error);

  // A G54 to G59 applies to the very block it stands in, so "G55 X0" is resolved with the G55
  // offsets although the parser state still holds the old ones.
  Vec3 block_coord_system = gc.coord_system;
  if ((command_words & bit(G12)) && gc.modal.coord_select != b.modal.coord_select)
    block_coord_system = ctx.nv.wcs[b.modal.coord_select];

  int coord_select = 0;
  switch (b.non_modal) {
    case SetCoordinateData: {
      if (!axis_words) return fail(status::no_axis_words);
      // G10 needs both: L says how to set the offsets, P which system.
      if ((value_words & (bit(P) | bit(L))) != (bit(P) | bit(L))) return fail(status::value_word_missing);
      coord_select = to_int(b.p);
      if (coord_select > 6) return fail(status::unsupported_coord_sys);
      if (b.l != 20) {
        if (b.l == 2) {
          if (value_words & bit(R)) return fail(status::unsupported_command);
        } else {
          return fail(status::unsupported_command);
        }
      }
      value_words &= ~(bit(L) | bit(P));
      // P1 to P6 become 0 to 5. P0 means the active system, including one selected in this same
      // block.
      coord_select = coord_select > 0 ? coord_select - 1 : b.modal.coord_select;
      // Starts from the stored offsets so that axes without a word keep theirs.
      b.ijk = ctx.nv.wcs[coord_select];
      for (int i = 0; i < kAxes; ++i) {
        if (!(axis_words & (1 << i))) continue;
        if (b.l == 20) {
          // L20 picks the offset that makes the present position read as the given value. At
          // machine X -50 with no G92 offset, X10 stores -60, and -50 - (-60) is 10 again.
          b.ijk[i] = gc.position[i] - gc.g92[i] - b.xyz[i];
          if (i == 2) b.ijk[i] -= gc.tool_length_offset;
        } else {
          b.ijk[i] = b.xyz[i];
        }
      }
      break;
    }
    case SetCoordinateOffset:
      if (!axis_words) return fail(status::no_axis_words);
      for (int i = 0; i < kAxes; ++i) {
        if (axis_words & (1 << i)) {
          // The same idea for G92, on top of the coordinate system: at machine X -50 with a system
          // offset of -60, X0 gives a G92 offset of 10, and -50 + 60 - 10 is 0.
          b.xyz[i] = gc.position[i] - block_coord_system[i] - b.xyz[i];
          if (i == 2) b.xyz[i] -= gc.tool_length_offset;
        } else {
          b.xyz[i] = gc.g92[i];
        }
      }
      break;
    default:
      // With G43.1 the Z word is an offset and not a target, so it must stay unconverted.
      if (axis_command != AxisToolLength && axis_words) {
        for (int i = 0; i < kAxes; ++i) {
          if (!(axis_words & (1 << i))) {
            b.xyz[i] = gc.position[i];
          } else if (b.non_modal != AbsoluteOverride) {
            if (!b.modal.incremental) {
              // Work to machine coordinates: X10 under an offset of -60 becomes -50. G53 skips
              // this step because its words are machine coordinates already.
              b.xyz[i] += block_coord_system[i] + gc.g92[i];
              if (i == 2) b.xyz[i] += gc.tool_length_offset;
            } else {
              b.xyz[i] += gc.position[i];
            }
          }
        }
      }
      if (b.non_modal == GoHome0 || b.non_modal == GoHome1) {
        b.ijk = b.non_modal == GoHome0 ? ctx.nv.g28 : ctx.nv.g30;
        // With axis words, G28 and G30 first move to xyz and then take just the named axes to the
        // stored position. Without any, there is no intermediate point and all axes go.
        if (axis_words) {
          for (int i = 0; i < kAxes; ++i)
            if (!(axis_words & (1 << i))) b.ijk[i] = gc.position[i];
        } else {
          axis_command = AxisNone;
        }
      } else if (b.non_modal == AbsoluteOverride) {
        if (b.modal.motion != MotionMode::Seek && b.modal.motion != MotionMode::Linear)
          return fail(status::g53_invalid_motion_mode);
      }
  }

  bool clockwise = false;
  if (b.modal.motion == MotionMode::None) {
    // Holds even if a G10 or G92 in the block has claimed the words: under G80 no axis word is
    // accepted.
    if (axis_words) return fail(status::axis_words_exist);
  } else if (axis_command == AxisMotion) {
    if (b.modal.motion == MotionMode::Seek) {
      if (!axis_words) axis_command = AxisNone;
    } else {
      // Applies to a bare G1 as well, before it is known whether the block moves.
      if (b.f == 0.0) return fail(status::undefined_feed_rate);
      switch (b.modal.motion) {
        case MotionMode::Linear:
          if (!axis_words) axis_command = AxisNone;
          break;
        case MotionMode::CwArc:
          clockwise = true;
          [[fallthrough]];
        case MotionMode::CcwArc: {
          if (!axis_words) return fail(status::no_axis_words);
          if (!(axis_words & ((1 << axis_0) | (1 << axis_1)))) return fail(status::no_axis_words_in_plane);
          // From here x and y run from the start of the arc to its target within the plane.
          double x = b.xyz[axis_0] - gc.position[axis_0];
          double y = b.xyz[axis_1] - gc.position[axis_1];
          if (value_words & bit(R)) {
            value_words &= ~bit(R);
            if (same_position(gc.position, b.xyz)) return fail(status::invalid_target);
            if (b.modal.inches) b.r *= kMmPerInch;
            // With chord d this is 4r² - d², negative when the radius is under half the chord and
            // no circle can reach both points.
            double h_x2_div_d = 4.0 * b.r * b.r - x * x - y * y;
            if (h_x2_div_d < 0) return fail(status::arc_radius_error);
            h_x2_div_d = -std::sqrt(h_x2_div_d) / std::hypot(x, y);
            // The sign chooses the side of the chord the centre lies on. From (0,0) to (10,0) with
            // R10 the root is 17.32, so clockwise gives -1.732 and a centre at (5,-8.66);
            // counterclockwise gives (5,8.66).
            if (b.modal.motion == MotionMode::CcwArc) h_x2_div_d = -h_x2_div_d;
            // A negative R asks for the longer of the two arcs, whose centre lies on the other
            // side.
            if (b.r < 0) {
              h_x2_div_d = -h_x2_div_d;
              b.r = -b.r;
            }
            b.ijk[axis_0] = 0.5 * (x - (y * h_x2_div_d));
            b.ijk[axis_1] = 0.5 * (y + (x * h_x2_div_d));
          } else {
            // One offset in the plane is enough; the other stays 0.
            if (!(ijk_words & ((1 << axis_0) | (1 << axis_1)))) return fail(status::no_offsets_in_plane);
            value_words &= ~(bit(I) | bit(J) | bit(K));
            if (b.modal.inches)
              for (int i = 0; i < kAxes; ++i)
                if (ijk_words & (1 << i)) b.ijk[i] *= kMmPerInch;
            // Now the vector from the centre to the target, whose length should equal the start
            // radius.
            x -= b.ijk[axis_0];
            y -= b.ijk[axis_1];
            const double target_r = std::hypot(x, y);
            b.r = std::hypot(b.ijk[axis_0], b.ijk[axis_1]);
            const double delta_r = std::fabs(target_r - b.r);
            // The end may miss the circle by up to 0.005, and beyond that by 0.1% of the radius
            // but never more than 0.5. A miss of 0.05 passes at radius 100, where 0.1 is allowed,
            // and fails at radius 10, where 0.01 is.
            if (delta_r > 0.005) {
              if (delta_r > 0.5) return fail(status::invalid_target);
              if (delta_r > 0.001 * b.r) return fail(status::invalid_target);
            }
          }
          break;
        }
        default:  // the probes
          if (!axis_words) return fail(status::no_axis_words);
          if (same_position(gc.position, b.xyz)) return fail(status::invalid_target);
          break;
      }
    }
  }

  // A jog has no use for S or T, so either makes it invalid.
  value_words &= jog ? ~(bit(N) | bit(F)) : ~(bit(N) | bit(F) | bit(S) | bit(T));
  if (axis_command != AxisNone) value_words &= ~(bit(X) | bit(Y) | bit(Z));
  if (value_words) return fail(status::unused_words);

  // --- STEP 4: execute, in the firmware's order ---
  if (jog) {
    // Leaves distance mode, units and group G0; the next test narrows that last group to G53.
    if (command_words & ~(bit(G3) | bit(G6) | bit(G0))) return fail(status::invalid_jog_command);
    if (!(b.non_modal == AbsoluteOverride || b.non_modal == NoAction)) return fail(status::invalid_jog_command);
    // Tested before anything is listed, so a jog beyond the travel is refused with an error and
    // the position stays put.
    if (settings.flag(20) && travel_exceeded(b.xyz, settings)) return fail(status::travel_exceeded);
    MotionBlock block;
    block.target = axis_words ? b.xyz : gc.position;
    block.feed = b.f;
    block.jog = true;
    block.no_feed_override = true;
    block.spindle_speed = gc.spindle_speed;
    out.steps.push_back({Step::Kind::Line, block});
    // Position is the one part of the parser state a jog changes; modes and feed stay as the
    // program left them.
    gc.position = block.target;
    return out;
  }

  // Every kind of step pushed below other than Line follows a Sync, which keeps it in sequence
  // with the moves listed before it.
  auto push = [&](Step::Kind kind) -> Step& { return out.steps.emplace_back(Step{kind}); };
  const bool laser = settings.flag(32);
  const bool feed_motion = b.modal.motion == MotionMode::Linear || b.modal.motion == MotionMode::CwArc ||
                           b.modal.motion == MotionMode::CcwArc;
  // In laser mode the power is 0 unless a feed motion is active, so rapids and probes run dark.
  const bool laser_disable = laser && !feed_motion;
  const bool laser_is_motion = laser && axis_words && axis_command == AxisMotion;

  gc.modal.inverse_time = b.modal.inverse_time;
  gc.feed_rate = b.f;

  if (gc.spindle_speed != b.s) {
    // With the spindle off the new speed is just remembered. For a laser move the speed travels in
    // the motion block, which avoids a stop between moves of different power.
    if (gc.modal.spindle != 5 && !laser_is_motion) {
      push(Step::Kind::Sync);
      auto& st = push(Step::Kind::Spindle);
      st.mode = gc.modal.spindle;
      st.value = laser_disable ? 0.0 : b.s;
    }
    gc.spindle_speed = b.s;
  }
  const double pl_spindle = laser_disable ? 0.0 : gc.spindle_speed;
  gc.tool = b.t;
  if (b.tool_change) {
    // A manual tool change: the machine stops where it is and waits for the operator.
    push(Step::Kind::Sync);
    push(Step::Kind::ToolChange).mode = b.t;
  }

  if (gc.modal.spindle != b.modal.spindle) {
    push(Step::Kind::Sync);
    auto& st = push(Step::Kind::Spindle);
    st.mode = b.modal.spindle;
    st.value = pl_spindle;
    gc.modal.spindle = b.modal.spindle;
  }
  if (gc.modal.flood != b.modal.flood || gc.modal.mist != b.modal.mist) {
    push(Step::Kind::Sync);
    // Bit 0 is flood and bit 1 is mist, so both together give 3.
    push(Step::Kind::Coolant).mode = (b.modal.flood ? 1 : 0) | (b.modal.mist ? 2 : 0);
    gc.modal.flood = b.modal.flood;
    gc.modal.mist = b.modal.mist;
  }

  // P0.12 is 2.4 steps of 50 ms, rounded up to 3, which makes a dwell of 0.15 s.
  if (b.non_modal == Dwell) {
    push(Step::Kind::Sync);
    // GRBL dwells in whole 50 ms steps, rounded up (counted in single precision).
    push(Step::Kind::Dwell).value = std::max(0.0f, std::ceil(20.0f * static_cast<float>(b.p))) * 0.05;
  }
  gc.modal.plane = b.modal.plane;
  gc.modal.inches = b.modal.inches;

  // Reads the offset out of the parser state, so it must be called after the state has been
  // updated.
  auto wco_changed = [&] {
    push(Step::Kind::Sync);
    push(Step::Kind::WcoChanged).vec = work_offset(gc);
  };
  if (axis_command == AxisToolLength) {
    gc.modal.tool_length_dynamic = b.modal.tool_length_dynamic;
    const double tlo = b.modal.tool_length_dynamic ? b.xyz[2] : 0.0;
    // Repeating the current length is not reported, and so does not interrupt motion.
    if (gc.tool_length_offset != tlo) {
      gc.tool_length_offset = tlo;
      wco_changed();
    }
  }
  if (gc.modal.coord_select != b.modal.coord_select) {
    gc.modal.coord_select = b.modal.coord_select;
    gc.coord_system = block_coord_system;
    wco_changed();
  }
  gc.modal.incremental = b.modal.incremental;

  // Template for the moves of this block. It is filled after feed and spindle speed are settled,
  // and each move adds its own target.
  MotionBlock motion;
  motion.feed = gc.feed_rate;
  motion.inverse_time = gc.modal.inverse_time;
  motion.spindle_speed = pl_spindle;
  auto line_to = [&](const Vec3& target, bool rapid) {
    MotionBlock m = motion;
    m.target = target;
    m.rapid = rapid;
    push(Step::Kind::Line).block = m;
  };

  switch (b.non_modal) {
    case SetCoordinateData:
      push(Step::Kind::Sync);
      ctx.nv.wcs[coord_select] = b.ijk;
      push(Step::Kind::NvChanged);
      // Storing to a system that isn't selected must leave the live offsets alone. The comparison
      // uses the selection already updated above.
      if (gc.modal.coord_select == coord_select) {
        gc.coord_system = b.ijk;
        wco_changed();
      }
      break;
    case GoHome0:
    case GoHome1:
      if (axis_command != AxisNone) line_to(b.xyz, true);
      line_to(b.ijk, true);
      // line_to() doesn't touch the position, so each case that moves has to record where it
      // ended.
      gc.position = b.ijk;
      break;
    case SetHome0:
    case SetHome1:
      push(Step::Kind::Sync);
      (b.non_modal == SetHome0 ? ctx.nv.g28 : ctx.nv.g30) = gc.position;
      push(Step::Kind::NvChanged);
      break;
    case SetCoordinateOffset:
      gc.g92 = b.xyz;
      wco_changed();
      break;
    case ResetCoordinateOffset:
      gc.g92 = {};
      wco_changed();
      break;
    default: break;
  }

  // The mode is kept even if the block has no move, so a lone "G1" governs the axis words of later
  // lines.
  gc.modal.motion = b.modal.motion;
  if (gc.modal.motion != MotionMode::None && axis_command == AxisMotion) {
    switch (gc.modal.motion) {
      case MotionMode::Seek: line_to(b.xyz, true); break;
      case MotionMode::Linear: line_to(b.xyz, false); break;
      case MotionMode::CwArc:
      case MotionMode::CcwArc: {
        // Feed is adjusted on this copy. F2 in inverse time asks for half a minute; cut into 10
        // segments, each gets F20, or 3 s. The position must still be the start of the arc here,
        // since the centre is given relative to it.
        MotionBlock m = motion;
        const auto points = arc_segments(gc.position, b.xyz, b.ijk, b.r, axis_0, axis_1, axis_linear, clockwise,
                                         settings.get(12));
        // An inverse-time arc spreads its time over its segments.
        if (m.inverse_time) m.feed *= static_cast<double>(points.size());
        for (const auto& p : points) {
          m.target = p;
          push(Step::Kind::Line).block = m;
        }
        break;
      }
      default: {
        push(Step::Kind::Sync);
        auto& st = push(Step::Kind::Probe);
        st.block = motion;
        st.block.target = b.xyz;
        st.block.no_feed_override = true;
        const bool away = gc.modal.motion == MotionMode::ProbeAway || gc.modal.motion == MotionMode::ProbeAwayNoError;
        const bool no_error =
            gc.modal.motion == MotionMode::ProbeTowardNoError || gc.modal.motion == MotionMode::ProbeAwayNoError;
        // Bit 0 means moving away from contact, bit 1 that a miss is no error: G38.2 gives 0 and
        // G38.5 gives 3.
        st.mode = (away ? 1 : 0) | (no_error ? 2 : 0);
        break;
      }
    }
    // After a probe this is the programmed target, as the point of contact isn't known at this
    // stage.
    gc.position = b.xyz;
  }

  // Comes after the motion, so a block such as "X10 M0" moves first and then pauses.
  if (b.flow == FlowPaused) {
    push(Step::Kind::Sync);
    push(Step::Kind::ProgramPause);
  } else if (b.flow == FlowCompleted) {
    push(Step::Kind::Sync);
    // The end of a program returns to G1, G17, G90, G94, G54, M5 and M9. Units, feed, the G92
    // offset and the tool length carry on into the next program.
    gc.modal.motion = MotionMode::Linear;
    gc.modal.plane = 0;
    gc.modal.incremental = false;
    gc.modal.inverse_time = false;
    gc.modal.coord_select = 0;
    gc.modal.spindle = 5;
    gc.modal.flood = gc.modal.mist = false;
    // Must come before work_offset(), so that the step reports the offset of G54 and not that of
    // the system just left.
    gc.coord_system = ctx.nv.wcs[0];
    push(Step::Kind::ProgramEnd).vec = work_offset(gc);
  }
  return out;
}

}  // namespace emberlink::emulator
