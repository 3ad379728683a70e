// The parser's geometry: work offsets and GRBL's arc-to-segments.
#include <algorithm>
#include <cmath>

#include "emulator/gcode_interpreter.hpp"

namespace emberlink::emulator {
namespace {

// Sweeps within this many radians of zero are treated as a full circle.
constexpr double kArcAngularEpsilon = 5e-7;

}  // namespace

// The tool length shifts only axis 2. On the others a coordinate system at 10 with a G92 of -2
// gives 8.
Vec3 work_offset(const GcState& gc) {
  Vec3 wco{};
  for (int i = 0; i < kAxes; ++i) wco[i] = gc.coord_system[i] + gc.g92[i];
  wco[2] += gc.tool_length_offset;
  return wco;
}

std::vector<Vec3> arc_segments(const Vec3& position, const Vec3& target, const Vec3& offset, double radius,
                               int axis_0, int axis_1, int axis_linear, bool clockwise, double tolerance) {
  const double center_0 = position[axis_0] + offset[axis_0];
  const double center_1 = position[axis_1] + offset[axis_1];
  const double r_0 = -offset[axis_0];
  const double r_1 = -offset[axis_1];
  const double rt_0 = target[axis_0] - center_0;
  const double rt_1 = target[axis_1] - center_1;
  // atan2 of the cross and dot products gives the signed angle from start to end, between -pi and
  // pi, counterclockwise positive. The corrections below give it the requested direction:
  // clockwise, pi/2 becomes -3pi/2, and equal start and end give -2pi.
  double angular_travel = std::atan2(r_0 * rt_1 - r_1 * rt_0, r_0 * rt_0 + r_1 * rt_1);
  if (clockwise) {
    if (angular_travel >= -kArcAngularEpsilon) angular_travel -= 2 * M_PI;
  } else {
    if (angular_travel <= kArcAngularEpsilon) angular_travel += 2 * M_PI;
  }
  // Half the length of a chord that strays from the arc by tolerance. Radius 10 and tolerance
  // 0.002 give about 0.2, so a quarter circle, half of which is 7.85 long, gets 39 segments. A
  // tolerance above the diameter yields NaN, which fails the test below and leaves one straight
  // line.
  const double chord = std::sqrt(tolerance * (2 * radius - tolerance));
  // GRBL counts segments in 16 bits; the cap also keeps an absurd radius from flooding memory.
  const double wanted = chord > 0 ? std::floor(std::fabs(0.5 * angular_travel * radius) / chord) : 0.0;
  const auto segments = static_cast<long>(std::clamp(wanted, 0.0, 65535.0));
  std::vector<Vec3> points;
  if (segments > 0) {
    const double theta = angular_travel / segments;
    const double linear = (target[axis_linear] - position[axis_linear]) / segments;
    Vec3 p = position;
    for (long i = 1; i < segments; ++i) {
      // Each point is rotated afresh from the start, so in-plane rounding does not build up. The
      // loop stops one short, and the exact target is added as the last point.
      const double a = theta * i;
      p[axis_0] = center_0 + r_0 * std::cos(a) - r_1 * std::sin(a);
      p[axis_1] = center_1 + r_0 * std::sin(a) + r_1 * std::cos(a);
      p[axis_linear] += linear;
      points.push_back(p);
    }
  }
  points.push_back(target);
  return points;
}

}  // namespace emberlink::emulator
