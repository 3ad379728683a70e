// The planner and the steppers of the controller: a bounded queue of straight blocks, each run
// with a trapezoidal speed profile (acceleration limits per axis, junction speeds from the
// junction deviation, a stop at the end of the queue), on simulated time.
//
// Not thread-safe: owned by the Controller, which serialises every call.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "emulator/codes.hpp"
#include "emulator/gcode_interpreter.hpp"

namespace emberlink::emulator {

struct MotionLimits {
  Vec3 steps_per_mm{250, 250, 250};
  Vec3 max_rate{500, 500, 500};  // mm/min
  Vec3 accel{10, 10, 10};        // mm/s^2
  double junction_deviation = 0.01;
};

struct Overrides {
  int feed = 100;
  int rapid = 100;
  int spindle = 100;
};

class Motion {
 public:
  static constexpr std::size_t kCapacity = 15;

  void set_limits(const MotionLimits& limits) { limits_ = limits; }

  std::size_t queued() const { return blocks_.size(); }
  bool full() const { return blocks_.size() >= kCapacity; }
  bool idle() const { return blocks_.empty() && speed_ == 0.0; }
  // Queues a block from the end of the previous one; false (nothing queued) when it moves no
  // whole step. `probe` blocks stop as soon as the probe test given to advance() fires.
  bool push(const MotionBlock& block, bool probe = false);

  // The machine position now, between steps of the current block.
  Vec3 position() const;
  // Current speed along the path in mm/min.
  double feed_rate() const { return speed_ * 60.0; }
  const MotionBlock* current() const { return blocks_.empty() ? nullptr : &blocks_.front().source; }
  bool current_is_jog() const { return !blocks_.empty() && blocks_.front().source.jog; }

  struct Progress {
    std::size_t completed = 0;      // blocks that ended
    std::optional<Vec3> probe_hit;  // where the probe fired
  };
  // Runs `seconds` of motion. With `hold` the machine decelerates to a stop and stays there.
  // `probe_triggered` is asked about positions on probe blocks.
  Progress advance(double seconds, const Overrides& ov, bool hold,
                   const std::function<bool(const Vec3&)>& probe_triggered);
  // Ends every queued block at once (instant clock); the probe test cuts probe blocks short.
  Progress complete_all(const std::function<bool(const Vec3&)>& probe_triggered);

  // Forgets every queued block and stops where the machine is (reset, jog cancel, probe hit).
  void flush();
  void set_position(const Vec3& p);

 private:
  struct Planned {
    MotionBlock source;
    Vec3 start{};
    Vec3 unit{};
    double length = 0;       // mm
    double nominal = 0;      // mm/s before overrides
    double accel = 0;        // mm/s^2 along the path
    double junction = 0;     // max speed entering this block, mm/s
    bool probe = false;
  };

  double nominal_with(const Planned& b, const Overrides& ov) const;
  double exit_limit(const Overrides& ov) const;
  Vec3 quantise(const Vec3& p) const;
  void finish_front(Progress& progress);
  Vec3 locate_hit(Vec3 lo, Vec3 hi, const Vec3& unit, const std::function<bool(const Vec3&)>& triggered) const;

  MotionLimits limits_;
  std::deque<Planned> blocks_;
  Vec3 position_{};      // at the start of the front block, or the machine position when empty
  Vec3 planned_end_{};
  double travelled_ = 0;  // mm into the front block
  double speed_ = 0;      // mm/s
};

}  // namespace emberlink::emulator
