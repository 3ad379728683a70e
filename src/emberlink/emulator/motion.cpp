/*
 * Queues straight moves as blocks and plays them back on simulated time. push() rounds a target to
 * whole steps and works out the block's length, direction, speed, acceleration and entry limit.
 * advance() then integrates the front block in short time slices, while complete_all() ends the
 * blocks without timing them. Both retire a finished block through finish_front(), and both answer
 * a probe hit by calling locate_hit(), flush() and set_position() in that order. While a block
 * runs, the position is not stored but worked out from the front block and travelled_, so these
 * two must change together.
 */
#include "emulator/motion.hpp"

#include <algorithm>
#include <cmath>

namespace emberlink::emulator {
namespace {

// The physics runs in fixed sub-steps; 0.5 ms keeps a 0.1 mm arc segment at 500 mm/min several
// steps long.
constexpr double kStep = 0.0005;
// Serves both as a length in mm and as a time in seconds.
constexpr double kEpsilon = 1e-9;

// Turns per-axis limits into one limit along the path: the tightest axis wins. With 500 on each
// axis and a direction of (0.6, 0.8, 0), X allows 833.3 and Y allows 625, so the result is 625.
double limit_by_axes(const Vec3& per_axis, const Vec3& unit) {
  double limit = HUGE_VAL;
  for (int i = 0; i < kAxes; ++i)
    if (unit[i] != 0.0) limit = std::min(limit, std::fabs(per_axis[i] / unit[i]));
  return limit;
}

}  // namespace

Vec3 Motion::quantise(const Vec3& p) const {
  Vec3 q{};
  for (int i = 0; i < kAxes; ++i) {
    // A zero or negative resolution counts as 1 step per mm, which avoids dividing by zero. At 250
    // steps per mm, 0.005 mm is 1.25 steps, rounds to 1 and comes back as 0.004 mm.
    const double spm = limits_.steps_per_mm[i] > 0 ? limits_.steps_per_mm[i] : 1.0;
    q[i] = std::round(p[i] * spm) / spm;
  }
  return q;
}

bool Motion::push(const MotionBlock& block, bool probe) {
  // New blocks chain from the end of the queue, not from where the machine is now.
  const Vec3 start = blocks_.empty() ? position() : planned_end_;
  const Vec3 target = quantise(block.target);
  Planned b;
  b.source = block;
  b.source.target = target;
  b.start = start;
  b.probe = probe;
  double sum = 0;
  Vec3 delta{};
  for (int i = 0; i < kAxes; ++i) {
    delta[i] = target[i] - start[i];
    sum += delta[i] * delta[i];
  }
  b.length = std::sqrt(sum);
  // Leaving here also protects the division by length just below.
  if (b.length < kEpsilon) return false;
  for (int i = 0; i < kAxes; ++i) b.unit[i] = delta[i] / b.length;

  const double max_rate = limit_by_axes(limits_.max_rate, b.unit) / 60.0;
  if (block.rapid) {
    b.nominal = max_rate;
  } else if (block.inverse_time) {
    // In inverse time the feed is a count of moves per minute, so multiplying by the length gives
    // mm/min. A feed of 2 over 10 mm is 20 mm/min, and the move takes half a minute.
    b.nominal = std::min(max_rate, block.feed * b.length / 60.0);
  } else {
    b.nominal = std::min(max_rate, block.feed / 60.0);
  }
  b.accel = limit_by_axes(limits_.accel, b.unit);

  // Junction speed with the block before, from the angle between them (GRBL's junction deviation).
  b.junction = 0.0;
  if (!blocks_.empty()) {
    const Planned& prev = blocks_.back();
    double cos_theta = 0;
    // The dot product is negated, so going straight on gives -1, a right angle 0 and a full
    // reversal +1.
    for (int i = 0; i < kAxes; ++i) cos_theta -= prev.unit[i] * b.unit[i];
    // A reversal fails this test and keeps a junction speed of 0, a full stop.
    if (cos_theta <= 0.999999) {
      double v;
      // Nearly straight on, sin_half approaches 1 and the formula would divide by zero, so only
      // the two nominal speeds limit the junction.
      if (cos_theta < -0.999999) {
        v = HUGE_VAL;
      } else {
        // For a right angle sin_half is 0.7071; with an acceleration of 10 and a deviation of 0.01
        // the speed comes to about 0.49 mm/s.
        const double sin_half = std::sqrt(0.5 * (1.0 - cos_theta));
        v = std::sqrt(b.accel * limits_.junction_deviation * sin_half / (1.0 - sin_half));
      }
      b.junction = std::min({v, prev.nominal, b.nominal});
    }
  }
  blocks_.push_back(b);
  planned_end_ = target;
  return true;
}

Vec3 Motion::position() const {
  if (blocks_.empty()) return position_;
  const Planned& b = blocks_.front();
  Vec3 p{};
  for (int i = 0; i < kAxes; ++i) p[i] = b.start[i] + b.unit[i] * travelled_;
  return p;
}

double Motion::nominal_with(const Planned& b, const Overrides& ov) const {
  if (b.source.rapid) return b.nominal * ov.rapid / 100.0;
  if (b.source.no_feed_override) return b.nominal;
  // A feed override above 100 percent could push an axis past its maximum, so the cap from push()
  // is applied again.
  const double max_rate = limit_by_axes(limits_.max_rate, b.unit) / 60.0;
  return std::min(max_rate, b.nominal * ov.feed / 100.0);
}

// The fastest the front block may end: what lets every later block still stop by the end of the
// queue, through each junction's limit.
double Motion::exit_limit(const Overrides& ov) const {
  double v_exit = 0.0;
  // Works back from the last block to the second, starting from a standstill. A single queued
  // block skips the loop and must end at 0. If the last block is 2 mm long at 10 mm/s^2, it may be
  // entered at no more than sqrt(40), about 6.3 mm/s.
  for (std::size_t k = blocks_.size(); k-- > 1;) {
    const Planned& b = blocks_[k];
    const double reachable = std::sqrt(v_exit * v_exit + 2.0 * b.accel * b.length);
    v_exit = std::min({b.junction, reachable, nominal_with(b, ov)});
  }
  return v_exit;
}

// The switch fires at the first whole step past the surface: bisect the stretch in which it
// changed, then walk to the step grid in the direction of travel.
Vec3 Motion::locate_hit(Vec3 lo, Vec3 hi, const Vec3& unit, const std::function<bool(const Vec3&)>& triggered) const {
  // hi starts at a triggered position and is replaced only by another one, so it stays on the
  // triggered side throughout.
  for (int it = 0; it < 40; ++it) {
    Vec3 mid{};
    for (int i = 0; i < kAxes; ++i) mid[i] = 0.5 * (lo[i] + hi[i]);
    (triggered(mid) ? hi : lo) = mid;
  }
  double step = HUGE_VAL;
  for (int i = 0; i < kAxes; ++i)
    if (limits_.steps_per_mm[i] > 0) step = std::min(step, 1.0 / limits_.steps_per_mm[i]);
  Vec3 q = quantise(hi);
  // Rounding hi may fall back short of the surface, hence up to four steps forward. If none of
  // them triggers, the unrounded hi is returned.
  for (int k = 0; k < 4 && !triggered(q); ++k) {
    for (int i = 0; i < kAxes; ++i) q[i] += unit[i] * step;
    q = quantise(q);
  }
  return triggered(q) ? q : hi;
}

void Motion::finish_front(Progress& progress) {
  // Taking the exact target keeps rounding errors in travelled_ from adding up over many blocks.
  // speed_ survives when another block follows, which carries motion through the junction.
  position_ = blocks_.front().source.target;
  blocks_.pop_front();
  travelled_ = 0;
  ++progress.completed;
  if (blocks_.empty()) speed_ = 0.0;
}

Motion::Progress Motion::advance(double seconds, const Overrides& ov, bool hold,
                                 const std::function<bool(const Vec3&)>& probe_triggered) {
  Progress progress;
  double left = seconds;
  while (left > kEpsilon && !blocks_.empty()) {
    // A held machine at rest uses up none of the remaining time, and the queue stays as it is for
    // a later resume.
    if (hold && speed_ == 0.0) break;
    const double h = std::min(kStep, left);
    left -= h;
    const Planned& b = blocks_.front();
    const double remaining = b.length - travelled_;
    const double v_exit = hold ? 0.0 : exit_limit(ov);
    // The highest speed from which the block's acceleration can still brake to v_exit in the
    // distance left.
    const double allowed = std::sqrt(v_exit * v_exit + 2.0 * b.accel * remaining);
    const double target = hold ? 0.0 : std::min(nominal_with(b, ov), allowed);
    const double v_old = speed_;
    double v = v_old;
    if (v < target) v = std::min(v + b.accel * h, target);
    else if (v > target) v = std::max(v - b.accel * h, target);
    v = std::min(v, allowed);
    // Ends the braking on an exact zero, which the test at the top of the loop compares against.
    if (hold && v < b.accel * h * 0.5) v = 0.0;
    speed_ = v;
    double ds = 0.5 * (v_old + v) * h;
    // Approaching a stop the profile would creep for ever; land on the end instead.
    if (ds >= remaining - kEpsilon || (!hold && v_exit == 0.0 && remaining < 0.5 * b.accel * h * h + kEpsilon))
      ds = remaining;
    const Vec3 before = position();
    travelled_ += ds;
    if (b.probe && probe_triggered) {
      const Vec3 after = position();
      if (probe_triggered(after)) {
        // Must come before flush(), which destroys the block that b refers to.
        const Vec3 hi = locate_hit(before, after, b.unit, probe_triggered);
        progress.probe_hit = hi;
        flush();
        set_position(hi);
        return progress;
      }
    }
    if (travelled_ >= b.length - kEpsilon) {
      // Read before finish_front() pops the block behind b and resets travelled_. ds never exceeds
      // what remained, so this is no more than rounding.
      const double carry = travelled_ - b.length;
      finish_front(progress);
      if (!blocks_.empty()) travelled_ = std::min(carry, blocks_.front().length);
    }
  }
  return progress;
}

Motion::Progress Motion::complete_all(const std::function<bool(const Vec3&)>& probe_triggered) {
  Progress progress;
  while (!blocks_.empty()) {
    const Planned& b = blocks_.front();
    if (b.probe && probe_triggered) {
      // Walk the move in small steps for the first position where the probe fires.
      const int n = static_cast<int>(std::clamp(b.length / 0.01, 1.0, 1e6));
      Vec3 before = position();
      for (int k = 1; k <= n; ++k) {
        travelled_ = b.length * k / n;
        const Vec3 after = position();
        if (probe_triggered(after)) {
          const Vec3 hit = locate_hit(before, after, b.unit, probe_triggered);
          progress.probe_hit = hit;
          flush();
          set_position(hit);
          return progress;
        }
        before = after;
      }
    }
    finish_front(progress);
  }
  speed_ = 0.0;
  return progress;
}

void Motion::flush() {
  // Taken first, because position() needs the queue and travelled_ that are cleared next.
  const Vec3 here = position();
  blocks_.clear();
  travelled_ = 0;
  speed_ = 0;
  position_ = here;
  planned_end_ = here;
}

void Motion::set_position(const Vec3& p) {
  blocks_.clear();
  travelled_ = 0;
  speed_ = 0;
  position_ = p;
  planned_end_ = p;
}

}  // namespace emberlink::emulator
