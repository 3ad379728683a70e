/*
 * Runs one G-code line at a time against a caller-held machine state and reports its moves and
 * side effects. A line is stripped of comments and blanks, split into letter and number words,
 * checked as a whole, and only then applied. Modes are collected in a copy, so a refused line
 * leaves the state as it was. Straight moves go to the caller's sink in machine coordinates, and
 * arcs reach it as a series of chords. Modes, offsets and position carry over from call to call,
 * so lines must be fed in program order.
 */
#include "grbl/program_model.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace emberlink::grbl::program {
namespace {

constexpr float kMmPerInch = 25.4f;
constexpr int kArcCorrection = 12;
// An arc whose angle comes out within this many radians of zero is taken as a full circle, since
// rounding can leave a tiny angle of either sign when start and end coincide.
constexpr float kArcAngularEpsilon = 5e-7f;
constexpr float kPi = 3.14159265358979323846f;

// The characters GRBL's line reader passes to its parser: no spaces or control bytes, no block
// delete, no comments, letters in upper case.
std::string clean_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_paren = false;
  for (char c : line) {
    // Comments do not nest: "(a(b)c)" ends at the first closing bracket and leaves "C)", which the
    // word loop then refuses. An unclosed bracket swallows the rest of the line, semicolons
    // included.
    if (in_paren) {
      if (c == ')') in_paren = false;
      continue;
    }
    if (c == ';') break;
    if (c == '(') {
      in_paren = true;
      continue;
    }
    // The unsigned cast keeps bytes above 127 from comparing as negative and being dropped as
    // control bytes. They stay in the line, so a G-code line containing one is refused.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '/') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// GRBL's read_float: optional sign, digits with at most one point, no exponent.
bool read_float(const std::string& s, std::size_t& i, float& value) {
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::uint64_t digits = 0;
  int exponent = 0, ndigit = 0;
  bool point = false, any = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Nine digits are kept, leading zeros included. Further integer digits only scale the
      // result, so 1234567891 reads as 1234567890, and further decimals are dropped.
      if (ndigit < 9) {
        ++ndigit;
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        if (point) --exponent;
      } else if (!point) {
        ++exponent;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A lone sign or point is no number, while "5." and ".5" both are.
  if (!any) return false;
  double v = static_cast<double>(digits);
  // The point is applied by scaling: "1.25" gives digits 125 and exponent -2, so two
  // multiplications by 0.1. The work is done in double and narrowed once at the end.
  for (; exponent < 0; ++exponent) v *= 0.1;
  for (; exponent > 0; --exponent) v *= 10.0;
  value = static_cast<float>(negative ? -v : v);
  return true;
}

// The word values of one line as written, before any unit conversion. An empty optional means the
// word was absent, which the checks must tell apart from a written zero; it also exposes
// duplicates.
struct Words {
  std::optional<float> f, i, j, k, l, n, p, r, s, t;
  std::array<std::optional<float>, 3> xyz;
  bool any_axis() const { return xyz[0] || xyz[1] || xyz[2]; }
};

// Feed and the inverse-time flag come from the state, not from the parsed block, so both must be
// stored there before a move is made.
planner::Move make_move(const Vec& target, const State& st, bool rapid, std::uint64_t tag, float feed_scale = 1.0f) {
  planner::Move m;
  for (int a = 0; a < 3; ++a) m.target[a] = target[a];
  m.rapid = rapid;
  m.feed = st.feed * feed_scale;
  m.inverse_time = !rapid && st.modal.inverse_time;
  m.tag = tag;
  return m;
}

// GRBL's mc_arc: chords within the arc tolerance, placed by its vector rotation with an exact
// correction every few chords, all in single precision.
void plan_arc(const Vec& target, State& st, const Settings& settings, const Vec& offset, float radius, int axis_0,
              int axis_1, int axis_linear, bool clockwise, const MoveSink& sink, std::uint64_t tag) {
  Vec position = st.position;
  const float center_0 = position[axis_0] + offset[axis_0];
  const float center_1 = position[axis_1] + offset[axis_1];
  float r_0 = -offset[axis_0];
  float r_1 = -offset[axis_1];
  const float rt_0 = target[axis_0] - center_0;
  const float rt_1 = target[axis_1] - center_1;
  // The cross and dot products of the start and end radius vectors give the signed angle between
  // them, in the range -pi to pi. From (-10,0) to (0,10) about the centre it is -pi/2: G2 keeps
  // that, while G3 adds a full turn and travels 3*pi/2.
  float angular_travel = std::atan2(r_0 * rt_1 - r_1 * rt_0, r_0 * rt_0 + r_1 * rt_1);
  if (clockwise) {
    if (angular_travel >= -kArcAngularEpsilon) angular_travel -= 2 * kPi;
  } else {
    if (angular_travel <= kArcAngularEpsilon) angular_travel += 2 * kPi;
  }
  const float tol = settings.arc_tolerance;
  // This is half the length of a chord that strays from the arc by the tolerance, hence the 0.5 in
  // the next step. Radius 10 with tolerance 0.002 gives about 0.2, so a quarter circle has a half
  // length of 7.85 and gets 39 chords.
  const float chord = std::sqrt(tol * (2 * radius - tol));
  const double raw = std::floor(std::fabs(0.5f * angular_travel * radius) / chord);
  // GRBL counts the chords in 16 bits; a tolerance of zero or a huge arc would wrap it.
  const std::uint16_t segments = std::isfinite(raw) && raw > 0 ? static_cast<std::uint16_t>(std::fmod(raw, 65536.0)) : 0;
  float feed_scale = 1.0f;
  bool inverse = st.modal.inverse_time;
  // With no chords, because the arc is shorter than one or the tolerance made the count unusable,
  // the arc becomes a single straight move to the target.
  if (segments) {
    if (inverse) {
      feed_scale = static_cast<float>(segments);
      inverse = false;
    }
    const float theta_per_segment = angular_travel / segments;
    const float linear_per_segment = (target[axis_linear] - position[axis_linear]) / segments;
    // Small-angle series: the cosine is held doubled as 2 - t*t so that the sine can reuse it,
    // giving t - t*t*t/6. It must be halved only after the sine is taken.
    float cos_t = 2.0f - theta_per_segment * theta_per_segment;
    const float sin_t = theta_per_segment * 0.16666667f * (cos_t + 4.0f);
    cos_t *= 0.5f;
    int count = 0;
    // The loop plans one chord fewer than the count; the last one is planned after it, straight to
    // the target.
    for (std::uint16_t i = 1; i < segments; ++i) {
      if (count < kArcCorrection) {
        // The new second component needs the old first one, so it waits in a temporary until both
        // are computed.
        const float r_i = r_0 * sin_t + r_1 * cos_t;
        r_0 = r_0 * cos_t - r_1 * sin_t;
        r_1 = r_i;
        ++count;
      } else {
        // After twelve approximate rotations the radius vector is recomputed from the original
        // offset and the total angle, which discards the error built up so far.
        const float cos_ti = std::cos(i * theta_per_segment);
        const float sin_ti = std::sin(i * theta_per_segment);
        r_0 = -offset[axis_0] * cos_ti + offset[axis_1] * sin_ti;
        r_1 = -offset[axis_0] * sin_ti - offset[axis_1] * cos_ti;
        count = 0;
      }
      position[axis_0] = center_0 + r_0;
      position[axis_1] = center_1 + r_1;
      // The axis normal to the plane advances by equal parts, which makes a helix when the line
      // also names that axis.
      position[axis_linear] += linear_per_segment;
      planner::Move m = make_move(position, st, false, tag, feed_scale);
      m.inverse_time = inverse;
      sink(m);
    }
  }
  // Ending on the target itself, not on a rotated point, keeps rounding out of the position the
  // next line starts from.
  planner::Move m = make_move(target, st, false, tag, feed_scale);
  m.inverse_time = inverse;
  sink(m);
}

}  // namespace

double dwell_seconds(float p, types::FirmwareKind firmware) {
  const float steps = std::ceil(20.0f * p);  // 1000 / DWELL_TIME_STEP, in float as GRBL does
  // Written as a negated test so that NaN is caught along with zero and negative times. P0.12
  // gives 2.4, rounded up to 3 steps or 0.15 s.
  if (!(steps > 0)) return 0.0;
  if (firmware == types::FirmwareKind::GrblHal) return std::min<double>(steps, 4294967295.0) * 0.05;
  // GRBL counts the steps in 16 bits: the AVR converts through 32 bits (saturating) and keeps the
  // low half, so a dwell beyond 3276.75 s wraps.
  const double counted = steps >= 4294967296.0f ? 65535.0 : std::fmod(static_cast<double>(steps), 65536.0);
  // For example, P3277 makes 65540 steps, which wraps to 4 and so lasts 0.2 s.
  return counted * 0.05;
}

// The inverse of the absolute case in execute_line's target computation: the active system's
// offset and G92 come off every axis, the tool length off Z alone. Machine X -50 with a G54 offset
// of -40 reads as -10.
Vec work_position(const State& st) {
  Vec w{};
  for (int a = 0; a < 3; ++a) w[a] = st.position[a] - st.wcs[st.modal.wcs][a] - st.g92[a];
  w[2] -= st.tool_length_offset;
  return w;
}

// Works in three phases: read the words, check them, execute. Every refusal happens before the
// first write to the state, so a new check belongs above the execution part.
Effect execute_line(std::string_view raw, State& state, const Settings& settings, const MoveSink& sink,
                    std::uint64_t tag) {
  Effect fx;
  const std::string line = clean_line(raw);
  if (line.empty()) return fx;
  fx.ignored = false;
  // Clears the effects that would cost time or motion but leaves canned_cycle set, so a caller can
  // still learn why the line was refused. absolute_axes may also remain, so test error before
  // using it.
  auto fail = [&fx] {
    fx.error = true;
    fx.sync = fx.probe = fx.moved = fx.home = false;
    fx.dwell_s = 0;
    fx.program_flow = 0;
    return fx;
  };
  // System commands ($...) are no G-code; "$H" homes, the rest move nothing.
  if (line[0] == '$') {
    // Even "$H" counts as ignored, so a caller interested in homing must test home as well. The
    // stored position is left alone, because where homing ends is not known here.
    fx.ignored = true;
    if (line == "$H") fx.home = fx.sync = true;
    return fx;
  }

  Modal m = state.modal;
  Words w;
  int non_modal = 0;  // 4, 10, 28, 30, 53, 92; 281, 301, 921 for the .1 variants
  bool motion_word = false, tool_length_word = false;
  int program_flow = 0;
  unsigned groups = 0;
  // One bit per modal group. A second word of the same group refuses the line, as in "G0 G1",
  // while words of different groups may share it.
  auto take_group = [&groups](int g) {
    if (groups & (1u << g)) return false;
    groups |= 1u << g;
    return true;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const char letter = line[i++];
    if (letter < 'A' || letter > 'Z') return fail();
    float value = 0;
    if (!read_float(line, i, value)) return fail();
    if (letter == 'G' || letter == 'M') {
      const int iv = static_cast<int>(std::trunc(value));
      // The decimal part in hundredths: G38.2 gives 20. Rounding is needed because 91.1 in single
      // precision is slightly below its value, and truncation would give 9 instead of 10.
      const int mantissa = static_cast<int>(std::lround(100 * (value - iv)));
      if (value < 0) return fail();
      if (letter == 'G') {
        if (iv >= 81 && iv <= 89) {
          fx.canned_cycle = true;
          return fail();
        }
        switch (iv) {
          case 4: case 10: case 28: case 30: case 53: case 92:
            if (!take_group(0)) return fail();
            if (mantissa == 10 && (iv == 28 || iv == 30 || iv == 92)) non_modal = iv * 10 + 1;
            else if (mantissa == 0) non_modal = iv;
            else return fail();
            break;
          case 0: case 1: case 2: case 3: case 38: case 80:
            if (!take_group(1)) return fail();
            if (iv == 38) {
              // G38.2 to G38.5 pass, and all four are stored as plain motion 38.
              if (mantissa < 20 || mantissa > 50 || mantissa % 10) return fail();
            } else if (mantissa) {
              return fail();
            }
            m.motion = iv;
            motion_word = true;
            break;
          case 17: case 18: case 19:
            if (mantissa || !take_group(2)) return fail();
            m.plane = iv;
            break;
          case 90: case 91:
            if (mantissa == 0) {
              if (!take_group(3)) return fail();
              m.incremental = iv == 91;
            } else if (!(iv == 91 && mantissa == 10) || !take_group(4)) {
              return fail();  // only G91.1 (incremental arc centres, GRBL's one mode) is known
            }
            break;
          case 93: case 94:
            if (mantissa || !take_group(5)) return fail();
            m.inverse_time = iv == 93;
            break;
          case 20: case 21:
            if (mantissa || !take_group(6)) return fail();
            m.inches = iv == 20;
            break;
          case 40:
            // G40, like G61 below, is accepted and claims its group but changes no mode.
            if (mantissa || !take_group(7)) return fail();
            break;
          case 43: case 49:
            if ((iv == 43 && mantissa != 10) || (iv == 49 && mantissa) || !take_group(8)) return fail();
            m.tool_length = iv == 43;
            tool_length_word = true;
            break;
          case 54: case 55: case 56: case 57: case 58: case 59:
            if (mantissa || !take_group(12)) return fail();
            m.wcs = iv - 54;
            break;
          case 61:
            if (mantissa || !take_group(13)) return fail();
            break;
          default:
            return fail();
        }
      } else {
        if (mantissa) return fail();
        switch (iv) {
          case 0: case 1: case 2: case 30:
            if (!take_group(14)) return fail();
            program_flow = iv <= 1 ? 1 : 2;
            break;
          case 3: case 4: case 5:
            if (!take_group(15)) return fail();
            m.spindle = iv;
            break;
          case 8: case 9:
            if (!take_group(16)) return fail();
            if (iv == 8) m.flood = true;
            else m.flood = m.mist = false;
            break;
          default:
            return fail();  // M6, M7 (no mist in a default build), M56 and the rest
        }
      }
      continue;
    }
    std::optional<float>* slot = nullptr;
    switch (letter) {
      case 'F': slot = &w.f; break;
      case 'I': slot = &w.i; break;
      case 'J': slot = &w.j; break;
      case 'K': slot = &w.k; break;
      case 'L': slot = &w.l; break;
      case 'N': slot = &w.n; break;
      case 'P': slot = &w.p; break;
      case 'R': slot = &w.r; break;
      case 'S': slot = &w.s; break;
      case 'T': slot = &w.t; break;
      case 'X': slot = &w.xyz[0]; break;
      case 'Y': slot = &w.xyz[1]; break;
      case 'Z': slot = &w.xyz[2]; break;
      default: return fail();
    }
    // A repeated word such as "X1 X2" is refused; the last value does not win.
    if (*slot) return fail();
    if ((letter == 'F' || letter == 'N' || letter == 'P' || letter == 'S' || letter == 'T') && value < 0) return fail();
    *slot = value;
  }

  // Which command the axis words belong to.
  enum { AxisNone, AxisNonModal, AxisMotion, AxisToolLength } axis_command = AxisNone;
  // Axis words can serve one command per line. G4, G53 and the .1 variants are absent here because
  // they take none, which leaves the axes to the motion mode.
  if (non_modal == 10 || non_modal == 28 || non_modal == 30 || non_modal == 92) axis_command = AxisNonModal;
  if (tool_length_word) {
    if (axis_command != AxisNone) return fail();
    axis_command = AxisToolLength;
  }
  if (motion_word) {
    // "G28 G1 X5" is refused because both commands would want X. "G28 G1" passes, and G1 is then
    // only stored as the mode.
    if (axis_command != AxisNone && w.any_axis()) return fail();
    if (axis_command == AxisNone) axis_command = AxisMotion;
  } else if (w.any_axis() && axis_command == AxisNone) {
    // Bare coordinates such as "X10" use the motion mode left by earlier lines.
    axis_command = AxisMotion;
  }
  // Taken from the block's own modes, so "G20 X1" already means 25.4 mm on that same line.
  const float unit = m.inches ? kMmPerInch : 1.0f;
  Vec xyz{};
  for (int a = 0; a < 3; ++a)
    if (w.xyz[a]) xyz[a] = *w.xyz[a] * unit;

  // Feed rate: per line in G93, modal in G94.
  float feed = 0;
  if (m.inverse_time) {
    // Every motion in G93 needs its own F, rapids included. The value is a rate per minute, so it
    // is not scaled by the unit.
    if (axis_command == AxisMotion && m.motion != 80 && !w.f) return fail();
    feed = w.f ? *w.f : 0.0f;
  } else if (!state.modal.inverse_time) {
    feed = w.f ? *w.f * unit : state.feed;
  } else {
    // On the line that leaves G93 the old feed is a per-minute rate, not a speed. It is dropped,
    // so a G1 on that line must bring its own F.
    feed = w.f ? *w.f * unit : 0.0f;
  }
  if (w.t && *w.t > 255) return fail();
  if (non_modal == 4 && !w.p) return fail();
  if (non_modal == 10) {
    if (!w.p || !w.l) return fail();
    const int l = static_cast<int>(*w.l);
    const int p = static_cast<int>(std::trunc(*w.p));
    if ((l != 2 && l != 20) || p < 0 || p > 6) return fail();
  }
  // The motion may come from an earlier line: G53 is refused while an arc, probe or G80 mode is in
  // force.
  if (non_modal == 53 && !(m.motion == 0 || m.motion == 1)) return fail();
  if (tool_length_word && m.tool_length && !w.xyz[2]) return fail();
  if (m.motion == 80) {
    if (w.any_axis()) return fail();  // GRBL refuses axis words under G80, even for G10/G28/G92
  } else if (axis_command == AxisMotion && m.motion != 0) {
    if (feed == 0.0f) return fail();  // feed rate undefined
    // G1 without axes is allowed and just sets the mode, whereas arcs and probes need somewhere to
    // go.
    if (m.motion != 1 && !w.any_axis()) return fail();
    if (m.motion == 2 || m.motion == 3) {
      const int a0 = m.plane == 17 ? 0 : m.plane == 18 ? 2 : 1;
      const int a1 = m.plane == 17 ? 1 : m.plane == 18 ? 0 : 2;
      if (!w.xyz[a0] && !w.xyz[a1]) return fail();
    }
  }

  // Where the axis words point, in machine coordinates, with the block's own offsets and modes.
  const Vec& block_coord = state.wcs[m.wcs];
  // Starts from the current position, so axes the line does not name stay put. In G90 the offsets
  // are added: X10 with a G54 offset of -100 and a G92 offset of 2 gives -88. The override takes
  // the words as machine coordinates.
  auto target_of = [&](bool absolute_override) {
    Vec t = state.position;
    for (int a = 0; a < 3; ++a) {
      if (!w.xyz[a]) continue;
      if (absolute_override) {
        t[a] = xyz[a];
      } else if (!m.incremental) {
        t[a] = xyz[a] + block_coord[a] + state.g92[a] + (a == 2 ? state.tool_length_offset : 0.0f);
      } else {
        t[a] = state.position[a] + xyz[a];
      }
    }
    return t;
  };
  const bool line_moves = axis_command == AxisMotion && m.motion != 80 && w.any_axis();
  Vec target = state.position;
  Vec arc_offset{};
  float arc_radius = 0;
  std::array<int, 3> arc_axes{0, 1, 2};
  if (line_moves) {
    target = target_of(non_modal == 53);
    for (int a = 0; a < 3; ++a)
      if (w.xyz[a] && (non_modal == 53 || !m.incremental)) fx.absolute_axes |= 1u << a;
  }
  if (line_moves && (m.motion == 2 || m.motion == 3)) {
    // GRBL's arc checks, all before anything of the line runs.
    int a0 = 0, a1 = 1, al = 2;
    // G18 pairs Z with X in that order, not X with Z. Swapping them would mirror the plane and
    // exchange G2 and G3. The third index is the helix axis.
    if (m.plane == 18) a0 = 2, a1 = 0, al = 1;
    else if (m.plane == 19) a0 = 1, a1 = 2, al = 0;
    arc_axes = {a0, a1, al};
    const bool cw = m.motion == 2;
    float x = target[a0] - state.position[a0];
    float y = target[a1] - state.position[a1];
    Vec& ijk = arc_offset;
    float& radius = arc_radius;
    if (w.r) {
      // With equal start and end, a radius fits endless circles, so a full circle must be written
      // with centre offsets.
      if (x == 0.0f && y == 0.0f) return fail();
      radius = *w.r * unit;
      // Four times the squared distance from chord to centre. It is negative when the end lies
      // further away than the diameter, where no such circle exists.
      float h = 4.0f * radius * radius - x * x - y * y;
      if (h < 0) return fail();
      // The centre lies on the chord's perpendicular bisector. For G2 X10 R10 from the origin, h
      // is -sqrt(300)/10 = -1.732 and the centre lands at (5, -8.66). G3 or a negative R mirrors
      // it to (5, 8.66), and a negative R thereby selects the longer arc.
      h = -std::sqrt(h) / std::hypot(x, y);
      if (!cw) h = -h;
      if (radius < 0) {
        h = -h;
        radius = -radius;
      }
      ijk[a0] = 0.5f * (x - y * h);
      ijk[a1] = 0.5f * (y + x * h);
    } else {
      const std::optional<float>* offsets[3] = {&w.i, &w.j, &w.k};
      if (!*offsets[a0] && !*offsets[a1]) return fail();
      for (int a = 0; a < 3; ++a)
        if (*offsets[a]) ijk[a] = **offsets[a] * unit;
      // From here x and y run from the centre to the target, so their length can be compared with
      // the start radius.
      x -= ijk[a0];
      y -= ijk[a1];
      const float target_r = std::hypot(x, y);
      radius = std::hypot(ijk[a0], ijk[a1]);
      const float delta_r = std::fabs(target_r - radius);
      // Radii may differ by 0.005 mm, or by 0.1 percent of the radius up to 0.5 mm. A difference
      // of 0.02 is thus refused at radius 10 but accepted at radius 100.
      if (delta_r > 0.005f && (delta_r > 0.5f || delta_r > 0.001f * radius)) return fail();
    }
  }

  // Execute in GRBL's order.
  const bool laser = settings.laser_mode;
  // No refusal can follow this point. Inverse time and feed go first because every planned move
  // reads them from the state.
  state.modal.inverse_time = m.inverse_time;
  state.feed = feed;
  if (w.s && *w.s != state.spindle_speed) {
    // Compared with the spindle state before this line: a stopped spindle needs no sync for a new
    // speed. In laser mode a cutting move takes the new power without emptying the planner either.
    if (state.modal.spindle != 5 && !(laser && line_moves && m.motion != 0)) fx.sync = true;
    state.spindle_speed = *w.s;
  }
  if (w.t) state.tool = static_cast<std::uint32_t>(*w.t);
  if (m.spindle != state.modal.spindle) {
    fx.sync = true;
    state.modal.spindle = m.spindle;
  }
  if (m.flood != state.modal.flood || m.mist != state.modal.mist) {
    fx.sync = true;
    state.modal.flood = m.flood;
    state.modal.mist = m.mist;
  }
  if (non_modal == 4) {
    fx.sync = true;
    fx.dwell_s = dwell_seconds(*w.p, settings.firmware);
  }
  state.modal.plane = m.plane;
  state.modal.inches = m.inches;
  if (axis_command == AxisToolLength) {
    state.modal.tool_length = m.tool_length;
    const float tlo = m.tool_length ? xyz[2] : 0.0f;
    // Repeating the offset already in force costs no sync.
    if (tlo != state.tool_length_offset) {
      state.tool_length_offset = tlo;
      fx.sync = true;
    }
  }
  if (m.wcs != state.modal.wcs) {
    state.modal.wcs = m.wcs;
    fx.sync = true;
  }
  state.modal.incremental = m.incremental;

  // Bound after the switch of coordinate system, so a G92 on a line that also holds G55 is worked
  // out against G55.
  const Vec& coord = state.wcs[state.modal.wcs];
  switch (non_modal) {
    case 10: {
      const int l = static_cast<int>(*w.l);
      int p = static_cast<int>(std::trunc(*w.p));
      // P0 means the active system, including one selected on this same line; P1 to P6 map to
      // slots 0 to 5.
      const int slot = p == 0 ? state.modal.wcs : p - 1;
      Vec& data = state.wcs[slot];
      for (int a = 0; a < 3; ++a) {
        if (!w.xyz[a]) continue;
        if (l == 20) data[a] = state.position[a] - xyz[a] - (a == 2 ? state.tool_length_offset : 0.0f);
        else data[a] = xyz[a];
      }
      fx.sync = true;
      break;
    }
    case 28: case 30: {
      if (w.any_axis()) {
        // Axis words name a point to pass through first. It is computed before the position is
        // overwritten with the stored one, since unnamed axes keep their current place.
        sink(make_move(target_of(false), state, true, tag));
        fx.moved = true;
      }
      const Vec& home = non_modal == 28 ? state.g28 : state.g30;
      sink(make_move(home, state, true, tag));
      state.position = home;
      fx.moved = true;
      fx.stored_position = true;
      break;
    }
    case 281: state.g28 = state.position; fx.sync = true; break;
    case 301: state.g30 = state.position; fx.sync = true; break;
    case 92:
      // Chooses the offset that makes the current place read as the given value: machine -50 with
      // a system offset of -40 and X0 gives -10. Axes not named keep their old offset.
      for (int a = 0; a < 3; ++a)
        if (w.xyz[a])
          state.g92[a] = state.position[a] - coord[a] - xyz[a] - (a == 2 ? state.tool_length_offset : 0.0f);
      fx.sync = true;
      break;
    case 921: state.g92 = {}; fx.sync = true; break;
    default: break;
  }
  state.modal.motion = m.motion;

  if (line_moves) {
    // G53 places its axes in machine coordinates even under G91, so such a move does not count as
    // incremental.
    if (state.modal.incremental && non_modal != 53) fx.incremental_motion = true;
    switch (m.motion) {
      case 0:
      case 1:
        sink(make_move(target, state, m.motion == 0, tag));
        fx.moved = true;
        break;
      case 2:
      case 3:
        plan_arc(target, state, settings, arc_offset, arc_radius, arc_axes[0], arc_axes[1], arc_axes[2], m.motion == 2,
                 sink, tag);
        fx.moved = true;
        break;
      case 38: {
        // Timed as if it ran to its target; where it really stops only the probe knows.
        planner::Move probe = make_move(target, state, false, tag);
        probe.no_feed_override = true;
        sink(probe);
        fx.probe = true;
        fx.sync = true;
        fx.moved = true;
        break;
      }
      default: break;
    }
    // Updated only after the moves are planned, because plan_arc takes its starting point from the
    // state.
    state.position = target;
  }

  if (program_flow) {
    fx.sync = true;
    fx.program_flow = program_flow;
    // A program end restores these modes but keeps units, feed, tool, speed and all offsets, so
    // later lines still see them. A pause resets nothing.
    if (program_flow == 2) {
      state.modal.motion = 1;
      state.modal.plane = 17;
      state.modal.incremental = false;
      state.modal.inverse_time = false;
      state.modal.wcs = 0;
      state.modal.spindle = 5;
      state.modal.flood = state.modal.mist = false;
    }
  }
  return fx;
}

}  // namespace emberlink::grbl::program
