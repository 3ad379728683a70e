// The planner and the steppers of the controller on simulated time. Blocks are planned by GRBL's
// own planner model (the library the host's job-time estimate uses too, so that both time a job
// alike): its ring of blocks (15 in GRBL) with the running one in it, its junction speeds and look-ahead,
// and each block run with the profile GRBL's segment generator gives it. A block that arrives
// while one runs re-plans the running one from where it is, as in the firmware. Holds, jog
// cancels and soft-limit stops decelerate at the running block's acceleration; probe moves stop
// where the probe fires.
//
// Not thread-safe: owned by the Controller, which serialises every call.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "emulator/codes.hpp"
#include "emulator/gcode_interpreter.hpp"
#include "planner/planner.hpp"

namespace emberlink::emulator {

struct MotionLimits {
  Vec3 steps_per_mm{250, 250, 250};
  Vec3 max_rate{500, 500, 500};  // mm/min
  Vec3 accel{10, 10, 10};        // mm/s^2
  double junction_deviation = 0.01;
  std::size_t blocks = 15;  // the planner's ring, the running block included
};

struct Overrides {
  int feed = 100;
  int rapid = 100;
  int spindle = 100;
};

class Motion {
 public:
  static constexpr std::size_t kCapacity = 15;

  Motion();
  void set_limits(const MotionLimits& limits);

  std::size_t queued() const { return planner_.size(); }
  bool full() const { return planner_.full(); }
  bool idle() const { return planner_.empty() && speed_ == 0.0; }
  // Queues a block from the end of the previous one; false (nothing queued) when it moves no
  // whole step. `probe` blocks stop as soon as the probe test given to advance() fires.
  bool push(const MotionBlock& block, bool probe = false);

  // The machine position now, between steps of the current block.
  Vec3 position() const;
  // Current speed along the path in mm/min.
  double feed_rate() const { return speed_; }
  const MotionBlock* current() const { return sources_.empty() ? nullptr : &sources_.front().block; }
  bool current_is_jog() const { return !sources_.empty() && sources_.front().block.jog; }

  struct Progress {
    std::size_t completed = 0;      // blocks that ended
    std::optional<Vec3> probe_hit;  // where the probe fired
    double unused = 0;              // seconds not run: handed back at a block's end on request
  };
  // Runs `seconds` of motion. With `hold` the machine decelerates to a stop and stays there.
  // `probe_triggered` is asked about positions on probe blocks.
  // With `yield_at_room` it returns at the end of each block (the rest in `unused`), so that the
  // caller can queue the lines waiting for room right there, as GRBL's main loop does.
  Progress advance(double seconds, const Overrides& ov, bool hold,
                   const std::function<bool(const Vec3&)>& probe_triggered, bool yield_at_room = false);
  // Ends every queued block at once (instant clock); the probe test cuts probe blocks short.
  Progress complete_all(const std::function<bool(const Vec3&)>& probe_triggered);

  // Forgets every queued block and stops where the machine is (reset, jog cancel, probe hit).
  void flush();
  void set_position(const Vec3& p);

 private:
  struct Source {
    MotionBlock block;
    bool probe = false;
  };

  planner::Limits planner_limits() const;
  void apply_pending_limits();
  Vec3 quantise(const Vec3& p) const;
  void start_front();
  void finish_front(Progress& progress);
  // Runs the front block for up to `minutes` on its profile; returns the minutes used.
  double run_profile(double minutes);
  // Brakes at the front block's acceleration for up to `minutes`; returns the minutes used.
  double run_braking(double minutes, Progress& progress);
  bool probe_check(const Vec3& before, Progress& progress, const std::function<bool(const Vec3&)>& triggered);
  Vec3 locate_hit(Vec3 lo, Vec3 hi, const Vec3& unit, const std::function<bool(const Vec3&)>& triggered) const;

  MotionLimits limits_;
  planner::Planner planner_;
  std::deque<Source> sources_;  // beside the planner's blocks, oldest first
  Vec3 position_{};      // the machine position when nothing runs
  bool running_ = false;  // the front block has started
  double travelled_ = 0;  // mm into the front block
  double speed_ = 0;      // mm/min
  planner::Profile profile_;  // what the front block runs from `profile_from_` mm on
  double profile_from_ = 0;
  double profile_time_ = 0;   // minutes into profile_
  bool braking_ = false;      // a hold or cancel brakes; the plan is taken up again after it
  bool limits_pending_ = false;
};

}  // namespace emberlink::emulator
