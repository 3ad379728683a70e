/*
 * Moves a simulated machine along planned blocks. push() gives a block to the planner and keeps
 * its source in a second queue; advance() starts the front block, follows its speed profile or
 * brakes during a hold, and drops the finished block from both queues together. The distance
 * travelled and the profile fields describe the running block alone. The planner is told of
 * progress as the block runs, so that a new block or override can re-plan it midway; the new
 * profile must then be picked up from that point. Time is in minutes internally, while advance()
 * takes seconds.
 */
#include "emulator/motion.hpp"

#include <algorithm>
#include <cmath>

namespace emberlink::emulator {
namespace {

// Probe moves are walked in sub-steps this long (minutes) to find where the switch fires.
constexpr double kProbeStep = 0.0005 / 60.0;
// In minutes. Time left below this counts as none, so rounding remainders cannot keep the loop in
// advance() turning.
constexpr double kEpsilon = 1e-12;

}  // namespace

// planner_limits() reads limits_, which must therefore stay declared before planner_ in the class:
// members are initialised in order of declaration.
Motion::Motion() : planner_(planner_limits()) {}

planner::Limits Motion::planner_limits() const {
  planner::Limits l;
  for (int i = 0; i < kAxes; ++i) {
    l.steps_per_mm[i] = limits_.steps_per_mm[i] > 0 ? limits_.steps_per_mm[i] : 1.0;
    l.max_rate[i] = limits_.max_rate[i] > 0 ? limits_.max_rate[i] : 1.0;
    // Converts mm/s^2 to mm/min^2 to match rates in mm/min: 10 becomes 36000. A setting of zero or
    // less counts as 1, as for the other axis limits.
    l.acceleration[i] = (limits_.accel[i] > 0 ? limits_.accel[i] : 1.0) * 3600.0;
  }
  l.junction_deviation = limits_.junction_deviation;
  l.blocks = limits_.blocks > 0 ? limits_.blocks : kCapacity;
  return l;
}

void Motion::set_limits(const MotionLimits& limits) {
  limits_ = limits;
  limits_pending_ = true;
  apply_pending_limits();
}

// New limits take effect once nothing is planned (GRBL takes settings only while idle).
void Motion::apply_pending_limits() {
  if (!limits_pending_ || !planner_.empty()) return;
  limits_pending_ = false;
  const Vec3 here = position_;
  planner_ = planner::Planner(planner_limits());
  planner_.reset(here);
}

Vec3 Motion::quantise(const Vec3& p) const {
  const planner::Limits& l = planner_.limits();
  Vec3 q{};
  for (int i = 0; i < kAxes; ++i) q[i] = std::round(p[i] * l.steps_per_mm[i]) / l.steps_per_mm[i];
  return q;
}

bool Motion::push(const MotionBlock& block, bool probe) {
  planner::Move m;
  for (int i = 0; i < kAxes; ++i) m.target[i] = block.target[i];
  m.rapid = block.rapid;
  m.feed = block.feed;
  m.inverse_time = block.inverse_time;
  m.no_feed_override = block.no_feed_override;
  // Returning before sources_ grows keeps the two queues paired one to one, which finish_front()
  // relies on when it pops both.
  if (!planner_.push(m)) return false;
  Source s{block, probe};
  s.block.target = planner_.planned_position();
  sources_.push_back(s);
  // The new profile begins at the present point, so its distance offset is what has been travelled
  // and its time restarts at 0. During braking the old profile stays; advance() fetches another
  // when the hold ends.
  if (running_ && planner_.take_front_replanned() && !braking_) {
    profile_ = planner_.front_profile();
    profile_from_ = travelled_;
    profile_time_ = 0;
  }
  return true;
}

Vec3 Motion::position() const {
  const planner::Block* b = planner_.front();
  if (!b || !running_) return b ? b->start : position_;
  Vec3 p{};
  for (int i = 0; i < kAxes; ++i) p[i] = b->start[i] + b->unit[i] * travelled_;
  return p;
}

void Motion::start_front() {
  running_ = true;
  travelled_ = 0;
  profile_ = planner_.front_profile();
  profile_from_ = 0;
  profile_time_ = 0;
  speed_ = profile_.entry;
  planner_.note_progress(planner_.front()->millimeters, speed_);
  planner_.take_front_replanned();
}

void Motion::finish_front(Progress& progress) {
  position_ = planner_.front()->end;
  planner_.pop_front();
  sources_.pop_front();
  running_ = false;
  travelled_ = 0;
  ++progress.completed;
  if (planner_.empty()) {
    speed_ = 0.0;
    apply_pending_limits();
  }
}

double Motion::run_profile(double minutes) {
  const double left = profile_.minutes() - profile_time_;
  const double used = std::min(minutes, std::max(0.0, left));
  profile_time_ += used;
  travelled_ = profile_from_ + profile_.distance_at(profile_time_);
  speed_ = profile_.speed_at(profile_time_);
  // What a block planned now must know: how far the running block still goes, how fast it is.
  const double length = profile_from_ + profile_.length();
  planner_.note_progress(length - travelled_, speed_);
  // Snaps to the exact end, so rounding in distance_at() leaves no gap before the next block.
  if (used >= left) travelled_ = length;
  return used;
}

double Motion::run_braking(double minutes, Progress& progress) {
  const planner::Block* b = planner_.front();
  const double accel = b->acceleration;
  const double length = profile_from_ + profile_.length();
  const double remaining = std::max(0.0, length - travelled_);
  const double t_stop = speed_ / accel;
  double t = std::min(minutes, t_stop);
  // At 600 mm/min and 36000 mm/min^2 the stop takes 1/60 minute and 5 mm. With 3 mm remaining, the
  // block ends first: v_end is about 379 mm/min and t about 0.0061 minutes, the distance divided
  // by the mean speed.
  double ds = speed_ * t - 0.5 * accel * t * t;
  if (ds >= remaining) {
    // The block ends before the machine stops: on into the next one at the speed left.
    const double v_end = std::sqrt(std::max(0.0, speed_ * speed_ - 2.0 * accel * remaining));
    t = speed_ + v_end > 0 ? 2.0 * remaining / (speed_ + v_end) : 0.0;
    finish_front(progress);
    if (!planner_.empty()) {
      start_front();
      // Overrides the entry speed that start_front() took from the profile, which knows nothing of
      // the braking.
      speed_ = v_end;
      planner_.note_progress(planner_.front()->millimeters, speed_);
    }
    // With nothing remaining t is 0; the minimum makes the caller's time shrink on each pass.
    return std::max(t, kEpsilon);
  }
  travelled_ += ds;
  speed_ = t >= t_stop ? 0.0 : speed_ - accel * t;
  planner_.note_progress(length - travelled_, speed_);
  return t >= t_stop && minutes > t_stop ? t_stop : minutes;
}

// The switch fires at the first whole step past the surface: bisect the stretch in which it
// changed, then walk to the step grid in the direction of travel.
Vec3 Motion::locate_hit(Vec3 lo, Vec3 hi, const Vec3& unit, const std::function<bool(const Vec3&)>& triggered) const {
  for (int it = 0; it < 40; ++it) {
    Vec3 mid{};
    for (int i = 0; i < kAxes; ++i) mid[i] = 0.5 * (lo[i] + hi[i]);
    (triggered(mid) ? hi : lo) = mid;
  }
  double step = HUGE_VAL;
  for (int i = 0; i < kAxes; ++i) step = std::min(step, 1.0 / planner_.limits().steps_per_mm[i]);
  Vec3 q = quantise(hi);
  for (int k = 0; k < 4 && !triggered(q); ++k) {
    for (int i = 0; i < kAxes; ++i) q[i] += unit[i] * step;
    q = quantise(q);
  }
  // Rounding can land short of the surface, and the walk tries four steps at most; hi still
  // triggers, so it is the fallback.
  return triggered(q) ? q : hi;
}

bool Motion::probe_check(const Vec3& before, Progress& progress, const std::function<bool(const Vec3&)>& triggered) {
  const Vec3 after = position();
  if (!triggered(after)) return false;
  // Must come before flush(), which empties the planner and with it the front block's direction.
  // set_position() then moves the machine back from the end of the sub-step to the hit.
  const Vec3 hit = locate_hit(before, after, planner_.front()->unit, triggered);
  progress.probe_hit = hit;
  flush();
  set_position(hit);
  return true;
}

Motion::Progress Motion::advance(double seconds, const Overrides& ov, bool hold,
                                 const std::function<bool(const Vec3&)>& probe_triggered, bool yield_at_room) {
  Progress progress;
  planner_.set_overrides(ov.feed, ov.rapid);
  if (running_ && planner_.take_front_replanned() && !braking_) {
    profile_ = planner_.front_profile();
    profile_from_ = travelled_;
    profile_time_ = 0;
  }
  if (!hold && braking_) {
    // Out of a hold: GRBL re-plans every block from the speed the machine has now.
    braking_ = false;
    if (!planner_.empty()) {
      if (!running_) start_front();
      planner_.replan_from(speed_);
      planner_.take_front_replanned();
      profile_ = planner_.front_profile();
      profile_from_ = travelled_;
      profile_time_ = 0;
    }
  }
  double left = seconds / 60.0;
  while (left > kEpsilon && !planner_.empty()) {
    if (!running_) start_front();
    if (hold) {
      braking_ = true;
      // At standstill the rest of the time is dropped and the blocks stay queued, so a hold can
      // last through many calls.
      if (speed_ <= 0.0) break;
      left -= run_braking(left, progress);
      continue;
    }
    const bool probe = sources_.front().probe && probe_triggered;
    const Vec3 before = position();
    const double used = run_profile(probe ? std::min(left, kProbeStep) : left);
    left -= used;
    if (probe && probe_check(before, progress, probe_triggered)) return progress;
    if (profile_time_ >= profile_.minutes() - kEpsilon) {
      finish_front(progress);
      if (yield_at_room && left > kEpsilon) {
        progress.unused = left * 60.0;
        return progress;
      }
    }
  }
  return progress;
}

Motion::Progress Motion::complete_all(const std::function<bool(const Vec3&)>& probe_triggered) {
  Progress progress;
  while (!planner_.empty()) {
    if (!running_) start_front();
    const planner::Block& b = *planner_.front();
    if (sources_.front().probe && probe_triggered) {
      // Walk the move in small steps for the first position where the probe fires.
      const double length = profile_from_ + profile_.length();
      // One sample per 0.01 mm: 25 mm gives 2500. The cap of a million makes the samples coarser
      // beyond 10 m.
      const int n = static_cast<int>(std::clamp(length / 0.01, 1.0, 1e6));
      Vec3 before = position();
      for (int k = 1; k <= n; ++k) {
        travelled_ = length * k / n;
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

// The argument is evaluated first, so the position is read from the running block before the reset
// forgets it.
void Motion::flush() { set_position(position()); }

void Motion::set_position(const Vec3& p) {
  planner_.reset(p);
  sources_.clear();
  running_ = false;
  braking_ = false;
  travelled_ = 0;
  speed_ = 0;
  position_ = p;
  // Comes last: pending limits need an empty planner and start the new one from position_.
  apply_pending_limits();
}

}  // namespace emberlink::emulator
