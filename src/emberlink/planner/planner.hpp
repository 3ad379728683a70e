// GRBL 1.1's motion planner as a timing model: the block ring with its junction speeds and its
// two-pass recalculation, and the speed profile the segment generator runs each block with.
//
// Shared by the host's job-time estimate and the emulated controller, so that both time a move
// the same way; it knows nothing of G-code, links or the session. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emberlink::planner {

inline constexpr int kAxes = 3;
using Axes = std::array<double, kAxes>;

// GRBL's units: rates in mm/min, accelerations in mm/min^2.
struct Limits {
  Axes steps_per_mm{250, 250, 250};
  Axes max_rate{500, 500, 500};
  Axes acceleration{10 * 3600.0, 10 * 3600.0, 10 * 3600.0};
  double junction_deviation = 0.01;  // mm
  std::size_t blocks = 15;           // what the ring holds, the executing block included
};

struct Move {
  Axes target{};      // machine position, mm
  double feed = 0;    // mm/min, or 1/min with inverse_time
  bool rapid = false;
  bool inverse_time = false;
  bool no_feed_override = false;
  std::uint64_t tag = 0;  // the caller's own mark (the line it came from)
};

// The trapezoid a block runs with: entry, peak and exit speed over its length at one
// acceleration, as the segment generator ramps it.
struct Profile {
  double entry = 0, peak = 0, exit = 0;  // mm/min
  double ramp_up = 0, cruise = 0, ramp_down = 0;  // mm: entry to peak, at peak, peak to exit

  double length() const { return ramp_up + cruise + ramp_down; }
  double minutes() const;
  // Distance covered and speed reached `t` minutes into the profile (clamped to its ends).
  double distance_at(double t) const;
  double speed_at(double t) const;
};

// The speed profile from `entry` to `exit` over `length` at `accel`, capped at `nominal`.
Profile make_profile(double length, double entry, double exit, double nominal, double accel);

struct Block {
  Axes start{}, end{};     // mm on the step grid
  Axes unit{};
  double millimeters = 0;  // left to run
  double acceleration = 0;
  double rapid_rate = 0;
  double programmed_rate = 0;
  double entry_speed_sqr = 0;
  double max_entry_speed_sqr = 0;
  double max_junction_speed_sqr = 0;
  bool rapid = false;
  bool no_feed_override = false;
  std::uint64_t tag = 0;
};

class Planner {
 public:
  explicit Planner(const Limits& limits = {});

  const Limits& limits() const { return limits_; }
  std::size_t size() const;
  bool empty() const { return head_ == tail_; }
  bool full() const { return size() >= capacity_; }

  // Plans a straight move from the end of the last one (GRBL's plan_buffer_line). False when it
  // moves no whole step, which GRBL drops. Call only when not full().
  bool push(const Move& move);

  // The oldest block, the one the steppers run next or now.
  const Block* front() const { return empty() ? nullptr : &ring_[tail_]; }
  // The speed the front block may leave with: the entry of the one after it, or a stop.
  double front_exit_speed() const;
  // The front block's profile from its entry speed (or from `current` mm/min with
  // `remaining` mm left, once it runs) to its exit.
  Profile front_profile() const;
  // The front block is running: `remaining` mm left at `speed` mm/min. A block pushed now
  // re-plans it from there, as GRBL does for the block its steppers are on.
  void note_progress(double remaining, double speed);
  // True once after a push changed the front block's plan while it ran.
  bool take_front_replanned();
  void pop_front();

  // Feed and rapid override percentages (100 = as programmed); re-plans every block.
  void set_overrides(int feed, int rapid);
  // Re-plans every block with the front one running at `speed` mm/min now (after a hold).
  void replan_from(double speed);
  double nominal_speed(const Block& b) const;

  // Forgets every block; the next move starts at `position` (mm).
  void reset(const Axes& position);
  // The step-grid end of the last planned move, mm.
  Axes planned_position() const;

 private:
  std::size_t next(std::size_t i) const { return i + 1 == ring_.size() ? 0 : i + 1; }
  std::size_t prev(std::size_t i) const { return i == 0 ? ring_.size() - 1 : i - 1; }
  void recalculate();
  void refresh_front();
  void update_profile_parameters();
  void compute_profile_parameters(Block& b, double nominal, double prev_nominal) const;

  Limits limits_;
  std::size_t capacity_;
  std::vector<Block> ring_;
  std::size_t tail_ = 0, head_ = 0, planned_ = 0;
  std::array<std::int64_t, kAxes> position_steps_{};
  Axes previous_unit_{};
  double previous_nominal_ = 0;
  int feed_override_ = 100, rapid_override_ = 100;
  bool front_running_ = false;
  double front_speed_ = 0;
  bool front_replanned_ = false;
};

}  // namespace emberlink::planner
