/*
 * Queues straight moves in a ring and plans the speed at which each is entered, assuming a stop
 * after the newest. push turns a target into steps, a direction and speed caps, then recalculate
 * revises the entry speeds between planned_ and head_. At the other end the caller reads
 * front_profile, reports back through note_progress and drops the block with pop_front. An
 * override change recomputes the caps and replans from the front block's speed. Entry speeds are
 * stored squared, since v² changes by 2·a·d over a distance d; with mm and minutes as units,
 * accelerations must be in mm/min².
 */
#include "planner/planner.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace emberlink::planner {
namespace {

constexpr double kSomeLargeValue = 1.0e38;
constexpr double kMinimumFeedRate = 1.0;  // mm/min
// GRBL counts steps in 32 bits.
constexpr float kStepRange = 2.0e9f;

// Largest value along `unit` that keeps every axis within its own maximum. With unit (0.6, 0.8, 0)
// and maxima 500 and 400 the axes allow 833 and 500, so the result is 500. Axes that do not move
// set no limit.
double limit_by_axis_maximum(const Axes& max_value, const Axes& unit) {
  double limit = kSomeLargeValue;
  for (int i = 0; i < kAxes; ++i)
    if (unit[i] != 0.0) limit = std::min(limit, std::fabs(max_value[i] / unit[i]));
  return limit;
}

// Scales v to length 1 and returns its former length; a zero vector stays as it is and gives 0.
double normalise(Axes& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  const double magnitude = std::sqrt(sum);
  if (magnitude > 0)
    for (double& x : v) x /= magnitude;
  return magnitude;
}

// Under constant acceleration the mean speed is (v0 + v1) / 2: 10 mm from 0 to 600 mm/min takes 20
// / 600 min, or 2 s. Two zero speeds give 0 instead of a division by zero.
double ramp_minutes(double d, double v0, double v1) { return d > 0 && v0 + v1 > 0 ? 2.0 * d / (v0 + v1) : 0.0; }

// Distance after `t` minutes on a ramp of length `d` from v0 to v1 at constant acceleration.
double ramp_distance(double t, double d, double v0, double v1) {
  if (d <= 0) return 0;
  const double a = (v1 * v1 - v0 * v0) / (2.0 * d);
  return std::clamp(v0 * t + 0.5 * a * t * t, 0.0, d);
}

}  // namespace

double Profile::minutes() const {
  return ramp_minutes(ramp_up, entry, peak) + (cruise > 0 && peak > 0 ? cruise / peak : 0.0) +
         ramp_minutes(ramp_down, peak, exit);
}

// Takes the phases in order, subtracting each one's duration from t, so that t is always relative
// to the phase being tested. Times past the end give the full length.
double Profile::distance_at(double t) const {
  if (t <= 0) return 0;
  const double t1 = ramp_minutes(ramp_up, entry, peak);
  if (t < t1) return ramp_distance(t, ramp_up, entry, peak);
  t -= t1;
  const double t2 = cruise > 0 && peak > 0 ? cruise / peak : 0.0;
  if (t < t2) return ramp_up + peak * t;
  t -= t2;
  const double t3 = ramp_minutes(ramp_down, peak, exit);
  if (t < t3) return ramp_up + cruise + ramp_distance(t, ramp_down, peak, exit);
  return length();
}

double Profile::speed_at(double t) const {
  const double t1 = ramp_minutes(ramp_up, entry, peak);
  // Speed is linear in time on a ramp. For t >= 0 a ramp of no duration fails the test, so t1 is
  // positive in the division.
  if (t < t1) return entry + (peak - entry) * (t / t1);
  t -= t1;
  const double t2 = cruise > 0 && peak > 0 ? cruise / peak : 0.0;
  if (t < t2) return peak;
  t -= t2;
  const double t3 = ramp_minutes(ramp_down, peak, exit);
  if (t < t3) return peak + (exit - peak) * (t / t3);
  return exit;
}

// The case analysis of GRBL's segment generator for a block's velocity profile.
Profile make_profile(double length, double entry, double exit, double nominal, double accel) {
  Profile p;
  p.entry = entry;
  p.exit = exit;
  if (length <= 0) {
    p.peak = entry;
    return p;
  }
  const double inv_2_accel = 0.5 / accel;
  const double entry_sqr = entry * entry, exit_sqr = exit * exit, nominal_sqr = nominal * nominal;
  if (entry_sqr > nominal_sqr) {  // only after an override lowered the nominal speed
    // Distance needed to slow to the new nominal speed: from 1000 to 600 mm/min at 36000 mm/min²
    // it is 640000 / 72000, about 8.9 mm.
    const double down = inv_2_accel * (entry_sqr - nominal_sqr);
    if (down >= length) {
      // The block is too short to slow down fully, so it ends at the speed it can reach, which
      // replaces the requested exit. The whole length is then one ramp, stored in ramp_up although
      // it decelerates.
      p.exit = std::sqrt(std::max(0.0, entry_sqr - 2.0 * accel * length));
      p.peak = p.exit;
      p.ramp_up = length;
      return p;
    }
    p.peak = nominal;
    p.ramp_up = down;
    // If too little length remains for the full ramp to the exit speed, the ramp takes all of it
    // and the cruise becomes 0.
    p.ramp_down = std::clamp(inv_2_accel * (nominal_sqr - exit_sqr), 0.0, length - down);
    p.cruise = length - down - p.ramp_down;
    return p;
  }
  // Solves entry² + 2a(length - x) = exit² + 2ax for x, the distance before the block's end where
  // the two speed curves meet. A value at or below 0 means the exit speed can at best be reached
  // by accelerating all the way; one at or beyond the length means decelerating all the way.
  const double intersect = 0.5 * (length + inv_2_accel * (entry_sqr - exit_sqr));
  if (intersect > 0.0) {
    if (intersect < length) {
      const double decelerate_after = inv_2_accel * (nominal_sqr - exit_sqr);
      if (decelerate_after < intersect) {  // trapezoid
        p.peak = nominal;
        p.ramp_up = inv_2_accel * (nominal_sqr - entry_sqr);
        p.ramp_down = decelerate_after;
        p.cruise = std::max(0.0, length - p.ramp_up - p.ramp_down);
      } else {  // triangle
        p.peak = std::sqrt(2.0 * accel * intersect + exit_sqr);
        p.ramp_up = intersect;
        p.ramp_down = length - intersect;
      }
    } else {  // deceleration only
      p.peak = entry;
      p.ramp_down = length;
    }
  } else {  // acceleration only
    p.peak = exit;
    p.ramp_up = length;
  }
  return p;
}

// The ring has one slot more than the capacity, so that head_ == tail_ can only mean empty. A
// limit of 0 blocks is raised to 1.
Planner::Planner(const Limits& limits)
    : limits_(limits), capacity_(std::max<std::size_t>(1, limits.blocks)), ring_(capacity_ + 1) {}

// Handles a head_ that has wrapped round: with 16 slots, tail_ 14 and head_ 2 the size is 2 + 16 -
// 14 = 4.
std::size_t Planner::size() const { return head_ >= tail_ ? head_ - tail_ : head_ + ring_.size() - tail_; }

double Planner::nominal_speed(const Block& b) const {
  double nominal = b.programmed_rate;
  if (b.rapid) {
    nominal *= 0.01 * rapid_override_;
  } else {
    if (!b.no_feed_override) nominal *= 0.01 * feed_override_;
    nominal = std::min(nominal, b.rapid_rate);
  }
  // The floor keeps a feed or override of 0 from producing a block that never finishes.
  return std::max(nominal, kMinimumFeedRate);
}

void Planner::compute_profile_parameters(Block& b, double nominal, double prev_nominal) const {
  // A junction may be no faster than the slower of the two nominal speeds it joins: 600 before
  // 1000 mm/min caps the entry at 360000.
  b.max_entry_speed_sqr = nominal > prev_nominal ? prev_nominal * prev_nominal : nominal * nominal;
  b.max_entry_speed_sqr = std::min(b.max_entry_speed_sqr, b.max_junction_speed_sqr);
}

void Planner::update_profile_parameters() {
  // The front block has no predecessor here, so only its own nominal speed and its junction cap
  // it.
  double prev_nominal = kSomeLargeValue;
  for (std::size_t i = tail_; i != head_; i = next(i)) {
    const double nominal = nominal_speed(ring_[i]);
    compute_profile_parameters(ring_[i], nominal, prev_nominal);
    prev_nominal = nominal;
  }
  // Kept for the next push, whose block must be capped by the last queued block's new speed.
  previous_nominal_ = prev_nominal;
}

// GRBL's stepper hook: the block it runs enters the new plan at the speed it has now.
void Planner::refresh_front() {
  if (!front_running_) return;
  ring_[tail_].entry_speed_sqr = front_speed_ * front_speed_;
  front_replanned_ = true;
}

bool Planner::push(const Move& move) {
  Block b;
  std::array<std::int64_t, kAxes> target_steps{};
  Axes unit{};
  bool moves = false;
  for (int i = 0; i < kAxes; ++i) {
    // GRBL holds positions and settings in single precision and rounds their product to steps.
    const float steps = static_cast<float>(move.target[i]) * static_cast<float>(limits_.steps_per_mm[i]);
    if (!(std::fabs(steps) < kStepRange)) return false;  // beyond any machine (or not a number)
    target_steps[i] = std::llround(steps);
    // Measured from the last accepted step position, so rounding never accumulates: at 80 steps/mm
    // a target of 0.004 mm is 0 steps and is refused, and a following 0.008 mm gives 1 step.
    const std::int64_t delta = target_steps[i] - position_steps_[i];
    if (delta != 0) moves = true;
    unit[i] = static_cast<double>(delta) / limits_.steps_per_mm[i];
    b.start[i] = static_cast<double>(position_steps_[i]) / limits_.steps_per_mm[i];
    b.end[i] = static_cast<double>(target_steps[i]) / limits_.steps_per_mm[i];
  }
  // Nothing in the planner has changed yet, so a refused move leaves position and queue as they
  // were.
  if (!moves) return false;
  b.millimeters = normalise(unit);
  b.unit = unit;
  b.acceleration = limit_by_axis_maximum(limits_.acceleration, unit);
  b.rapid_rate = limit_by_axis_maximum(limits_.max_rate, unit);
  b.rapid = move.rapid;
  b.no_feed_override = move.no_feed_override;
  b.tag = move.tag;
  if (move.rapid) {
    b.programmed_rate = b.rapid_rate;
  } else {
    b.programmed_rate = move.feed;
    // Inverse-time feed is in moves per minute: 2 over 50 mm becomes 100 mm/min.
    if (move.inverse_time) b.programmed_rate *= b.millimeters;
  }
  if (empty()) {
    // The first block starts from rest, which also makes previous_unit_ and previous_nominal_
    // irrelevant when the queue was empty.
    b.entry_speed_sqr = 0.0;
    b.max_junction_speed_sqr = 0.0;
  } else {
    Axes junction_unit{};
    double cos_theta = 0.0;
    for (int i = 0; i < kAxes; ++i) {
      // The dot product is negated: going straight on gives -1 and a full reversal gives +1.
      cos_theta -= previous_unit_[i] * unit[i];
      junction_unit[i] = unit[i] - previous_unit_[i];
    }
    if (cos_theta > 0.999999) {
      b.max_junction_speed_sqr = 0.0;
    } else if (cos_theta < -0.999999) {
      b.max_junction_speed_sqr = kSomeLargeValue;
    } else {
      normalise(junction_unit);
      const double junction_acceleration = limit_by_axis_maximum(limits_.acceleration, junction_unit);
      // Half-angle identity. For a right angle cos_theta is 0, the sine 0.707 and the final ratio
      // 2.41; with a junction acceleration of 36000 and a deviation of 0.01 mm that allows 869,
      // about 29 mm/min.
      const double sin_theta_d2 = std::sqrt(0.5 * (1.0 - cos_theta));
      b.max_junction_speed_sqr =
          std::max(0.0, junction_acceleration * limits_.junction_deviation * sin_theta_d2 / (1.0 - sin_theta_d2));
    }
  }
  const double nominal = nominal_speed(b);
  // Must run before previous_nominal_ is overwritten, as it needs the speed of the block before.
  compute_profile_parameters(b, nominal, previous_nominal_);
  previous_nominal_ = nominal;
  previous_unit_ = unit;
  position_steps_ = target_steps;
  ring_[head_] = b;
  head_ = next(head_);
  recalculate();
  return true;
}

// GRBL's planner_recalculate: a reverse pass from the newest block (planned to stop) back to the
// last block whose plan can no longer change, then a forward pass capping each entry by what the
// block before can reach.
void Planner::recalculate() {
  std::size_t index = prev(head_);
  if (index == planned_) return;
  Block* current = &ring_[index];
  // The highest entry from which the block can still stop at its end: 1 mm at 36000 mm/min² allows
  // 72000, about 268 mm/min.
  current->entry_speed_sqr = std::min(current->max_entry_speed_sqr, 2 * current->acceleration * current->millimeters);
  index = prev(index);
  if (index == planned_) {
    if (index == tail_) refresh_front();
  } else {
    while (index != planned_) {
      Block* later = current;
      current = &ring_[index];
      index = prev(index);
      if (index == tail_) refresh_front();
      // A block already at its cap is passed over; a move appended behind it cannot raise it
      // further.
      if (current->entry_speed_sqr != current->max_entry_speed_sqr) {
        const double entry = later->entry_speed_sqr + 2 * current->acceleration * current->millimeters;
        current->entry_speed_sqr = std::min(entry, current->max_entry_speed_sqr);
      }
    }
  }
  Block* later = &ring_[planned_];
  index = next(planned_);
  while (index != head_) {
    current = later;
    later = &ring_[index];
    // Only an accelerating block can fail to reach the next entry speed, so other pairs need no
    // check.
    if (current->entry_speed_sqr < later->entry_speed_sqr) {
      const double entry = current->entry_speed_sqr + 2 * current->acceleration * current->millimeters;
      if (entry < later->entry_speed_sqr) {
        later->entry_speed_sqr = entry;
        // This entry is reached by full acceleration from a settled block, so no later move can
        // raise it and the next reverse pass may stop here.
        planned_ = index;
      }
    }
    // An entry at its cap is equally final, which keeps later passes short.
    if (later->entry_speed_sqr == later->max_entry_speed_sqr) planned_ = index;
    index = next(index);
  }
}

double Planner::front_exit_speed() const {
  if (empty()) return 0.0;
  const std::size_t after = next(tail_);
  // The last block in the queue ends at rest.
  return after == head_ ? 0.0 : std::sqrt(ring_[after].entry_speed_sqr);
}

Profile Planner::front_profile() const {
  if (empty()) return {};
  const Block& b = ring_[tail_];
  // Once running, the reported speed counts, not the planned entry, because millimeters is by then
  // only the remaining distance.
  const double entry = front_running_ ? front_speed_ : std::sqrt(b.entry_speed_sqr);
  return make_profile(b.millimeters, entry, front_exit_speed(), nominal_speed(b), b.acceleration);
}

void Planner::note_progress(double remaining, double speed) {
  if (empty()) return;
  ring_[tail_].millimeters = std::max(0.0, remaining);
  front_running_ = true;
  front_speed_ = speed;
}

// Reports a replan once: reading the flag clears it.
bool Planner::take_front_replanned() { return std::exchange(front_replanned_, false); }

void Planner::pop_front() {
  if (empty()) return;
  const std::size_t after = next(tail_);
  // planned_ must not fall behind tail_, or recalculate would walk back over a released slot.
  if (tail_ == planned_) planned_ = after;
  tail_ = after;
  front_running_ = false;
  front_replanned_ = false;
  front_speed_ = 0;
}

void Planner::replan_from(double speed) {
  if (empty()) return;
  update_profile_parameters();
  front_running_ = true;
  front_speed_ = speed;
  // Set here as well because recalculate returns at once when the front is the only block.
  ring_[tail_].entry_speed_sqr = speed * speed;
  front_replanned_ = true;
  // New caps invalidate every settled entry speed, so planning starts again from the front.
  planned_ = tail_;
  recalculate();
}

void Planner::set_overrides(int feed, int rapid) {
  if (feed == feed_override_ && rapid == rapid_override_) return;
  feed_override_ = feed;
  rapid_override_ = rapid;
  // With nothing queued the stored percentages are enough; nominal_speed applies them to later
  // moves.
  if (empty()) return;
  replan_from(front_running_ ? front_speed_ : std::sqrt(ring_[tail_].entry_speed_sqr));
}

void Planner::reset(const Axes& position) {
  // Overrides are kept, and the last direction and nominal speed may stay stale since the next
  // block starts from rest.
  tail_ = head_ = planned_ = 0;
  front_running_ = front_replanned_ = false;
  front_speed_ = 0;
  for (int i = 0; i < kAxes; ++i) position_steps_[i] = std::llround(position[i] * limits_.steps_per_mm[i]);
}

Axes Planner::planned_position() const {
  Axes p{};
  for (int i = 0; i < kAxes; ++i) p[i] = static_cast<double>(position_steps_[i]) / limits_.steps_per_mm[i];
  return p;
}

}  // namespace emberlink::planner
