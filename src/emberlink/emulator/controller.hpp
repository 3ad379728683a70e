// A GRBL 1.1h controller as seen on its serial line: the bytes a host writes go in through
// feed(), everything the firmware would print comes out through the output callback, and time
// passes only when the owner calls advance(). With Firmware::GrblHal it is a grblHAL board instead
// (see Firmware).
//
//   - a receive buffer of rx_buffer_size bytes that loses what arrives while it is full;
//   - realtime bytes ('?', '!', '~', 0x18, 0x84, 0x85, 0x90..0xA0) taken in as GRBL's serial
//     interrupt does: a reset at once, every other one as a flag the main loop acts on at its
//     next check point (so one read's repeats are one), with nothing but realtime commands
//     heard during a hold, a door or a tool change;
//   - lines of at most 79 significant characters, answered "ok" once parsed and queued in the
//     15-block planner (later while it is full), "error:N" when refused;
//   - alarms as the firmware raises them: half a second frozen after each, a limit alarm then
//     locked until a reset, the line a reset cuts short answered before the banner;
//   - motion on a simulated clock, `speed` times faster than the one driving advance(), or with
//     `instant` every motion ending as soon as it is queued;
//   - the faults of faults.hpp, and a summary of what the host did.
//
// Thread-safe: every public member may be called from any thread. The output callback runs
// outside the model's lock, in output order, and must not call back into the Controller; nor may
// a caller hold a lock that the callback takes while it calls the Controller.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/codes.hpp"
#include "emulator/faults.hpp"
#include "emulator/gcode_interpreter.hpp"
#include "emulator/motion.hpp"
#include "emulator/settings_table.hpp"

namespace emberlink::emulator {

// A flat surface the probe touches: the probe pin is active wherever pos[axis] <= value
// (`below`) or >= value (otherwise).
struct ProbeSurface {
  int axis = 2;
  double value = 0;
  bool below = true;
};
// "Z=-5" / "Z<=-5" (pin active at or below), "X>=30" (at or above).
std::optional<ProbeSurface> parse_probe_surface(std::string_view text);

// Which firmware the board runs: GRBL 1.1h as its default build makes it, or grblHAL (as its
// desktop simulator builds it: a 1024-byte stream buffer, 100 planner blocks, 256-character lines,
// mist coolant, manual tool changes, its own build info and report fields).
enum class Firmware { Grbl, GrblHal };

struct ControllerConfig {
  Firmware firmware = Firmware::Grbl;
  std::size_t rx_buffer_size = 0;  // 0: the firmware's own, 128 (GRBL) or 1024 (grblHAL)
  double speed = 1.0;
  bool instant = false;
  std::string state_file;  // empty: settings live as long as the process
  std::optional<ProbeSurface> probe;
  // How long the board is frozen after printing an alarm, and deaf after a reset in motion:
  // unset, the firmware's own (GRBL 500 ms, grblHAL 100 ms).
  std::optional<std::chrono::milliseconds> reset_pause;
  std::vector<Fault> faults;
};

struct Summary {
  long lines_received = 0;
  long bytes_received = 0;
  long realtime_bytes = 0;
  long oks = 0;
  long errors = 0;
  long alarms = 0;
  long overflows = 0;           // bytes lost because the receive buffer was full
  long overflow_events = 0;     // runs of such losses
  long bytes_lost_in_reset = 0; // bytes that arrived while the controller restarted
  long max_bytes_in_flight = 0;
  long resets = 0;
  long faults_fired = 0;
  long protocol_violations = 0;
  std::vector<std::string> violations;  // the first few, described
};

// Tool: grblHAL's manual tool change, a pause until cycle start.
enum class MachineState { Idle, Run, Hold, Jog, Alarm, Door, Check, Home, Sleep, Tool };

class Controller {
 public:
  using Output = std::function<void(std::string_view)>;

  Controller(ControllerConfig config, Output output);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // A host opened the link: the board restarts as at power-up and prints its banner.
  void connect();
  // Bytes from the host.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Lets `elapsed` of the driving clock pass.
  void advance(std::chrono::nanoseconds elapsed);
  // How long the owner may wait before calling advance() again; nullopt while nothing is
  // moving or waiting (only new input changes anything then).
  std::optional<std::chrono::nanoseconds> next_wakeup() const;

  void add_fault(const Fault& fault);
  // Removes every pending fault and ends a silence and a slow-answer delay.
  void clear_faults();
  // True once after a drop-link fault fired: the owner should close the link.
  bool take_link_drop();

  void set_probe(std::optional<ProbeSurface> probe);
  void set_door_open(bool open);

  long lines_received() const;
  // What the board took in since the last call, oldest first: each line as it arrived, without
  // its terminator (comments and spaces kept), and each realtime command other than the status
  // query '?' as one entry of that single byte. Realtime commands act on arrival while lines wait
  // their turn in the receive buffer, so the order is the one the board acted in. At most the
  // last kReceivedKept entries are kept.
  std::vector<std::string> take_received();
  std::string take_received_json();
  static constexpr std::size_t kReceivedKept = 10000;
  Summary summary() const;
  std::string summary_json() const;

  // For tests: what the machine is doing.
  MachineState state() const;
  Vec3 machine_position() const;
  std::size_t rx_free() const;
  std::size_t planner_free() const;
  // Bytes of lines received and not answered yet, as a host counting characters sees them.
  std::size_t bytes_unanswered() const;

 private:
  struct Pending {
    std::deque<Step> steps;
    long line = 0;
    bool homing = false;
    bool probe_started = false;
    bool probe_ended = false;  // the move is over, its report not printed yet
    bool dwell_started = false;
    bool pause_started = false;  // M0/M1: the hold is entered, the answer waits for the resume
    int probe_flags = 0;
    Vec3 probe_start{};
  };
  struct Timed {
    std::int64_t release_ns;
    std::string text;
  };

  bool hal() const { return config_.firmware == Firmware::GrblHal; }
  std::int64_t alarm_pause_ns() const;
  bool mist_coolant() const { return hal(); }
  std::size_t planner_blocks() const { return hal() ? kHalPlannerBlocks : Motion::kCapacity; }
  static constexpr std::size_t kHalPlannerBlocks = 100;
  // GRBL's ring holds as many bytes as it reports free when empty; grblHAL's one fewer.
  std::size_t rx_capacity() const { return hal() ? config_.rx_buffer_size - 1 : config_.rx_buffer_size; }

  // --- controller.cpp: bytes in, the main loop, clock ---
  void take_in(std::span<const std::uint8_t> bytes);
  void receive_line_byte(std::uint8_t c);
  void lose_in_restart();
  bool restarting() const { return reset_until_ns_ >= 0; }
  // The main loop is frozen: restarting, printing an alarm (GRBL waits half a second after each),
  // or locked by a limit until a reset.
  bool main_loop_frozen() const { return restarting() || alarm_stall_until_ns_ >= 0 || critical_lock_; }
  // A hold, a door, a jog being cancelled: the main loop sits in GRBL's suspend loop, where only
  // realtime commands are acted on and no line is read to its end.
  bool suspended() const;
  void end_alarm_stall();
  void pump();
  void end_of_line();
  // Returns the answer's code (ok for a line that is still running).
  int execute_line(const std::string& line, long number);
  bool run_pending();
  bool run_step(Step& step);
  void finish_pending(int code);
  // grblHAL's rules for a finished line: its error lock-out and what counts as empty.
  void end_of_hal_line(const std::string& line, long number, bool overflowed, bool empty);
  void start_cycle_if_ready();
  void update_motion_state();
  void tick_motion(double motion_seconds);

  // --- controller_actions.cpp: resets, holds, alarms, probing, homing ---
  // The serial interrupt's part of a realtime byte: false for a byte that belongs to a line.
  bool realtime(std::uint8_t c);
  void reset_byte();
  // The main loop's check point: acts on the realtime commands taken in since the last one.
  void execute_realtime();
  void power_on();
  void soft_reset(bool by_fault);
  void finish_reset();
  void reinit_after_reset(bool alarm_lock);
  void run_startup_lines();
  void feed_hold();
  void cycle_start();
  void jog_cancel();
  void safety_door();
  void raise_alarm(int code);
  void alarm_in_motion(int code);
  void soft_limit_violation();
  bool probe_active(const Vec3& p) const;
  void apply_overrides(const std::bitset<256>& commands);
  void apply_settings();
  void save_state();
  bool moving_state() const;

  // --- controller_system.cpp: "$" lines ---
  int execute_system(const std::string& line, long number, bool& deferred);

  // --- controller_reports.cpp: what the firmware prints ---
  std::string status_report();
  std::string gcode_modes() const;
  std::string ngc_parameters() const;
  std::string banner() const;
  std::string build_info() const;
  std::string hal_status_report();
  std::string format_axes(const Vec3& v, bool report_units) const;

  // --- output, with faults applied ---
  void emit(std::string text);
  void answer(long line, int code);
  void after_answer(long line);
  void violation(std::string what);
  void record_received(std::string entry);
  void flush_output(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::mutex delivery_mutex_;  // taken before mutex_ is released, so outputs keep their order
  ControllerConfig config_;
  Output output_;

  SettingsTable settings_;
  GcState gc_;
  Motion motion_;
  Overrides overrides_;

  // receive side
  std::deque<std::uint8_t> rx_;
  std::string line_;
  bool comment_paren_ = false;
  bool comment_semicolon_ = false;
  bool line_overflow_ = false;
  long line_bytes_ = 0;
  long inflight_ = 0;  // bytes of lines that have not been answered (as the host counts them)
  bool over_buffer_ = false;
  bool overflowing_ = false;
  long pending_line_bytes_ = 0;  // bytes of the line being executed
  std::string raw_line_;         // the line being read, as the host wrote it
  std::deque<std::string> received_;
  // grblHAL's line reader: the characters it keeps (spaces and comments too, but no leading
  // blank or control character), the line end just seen (the second half of a CR LF pair ends
  // nothing), and the error that refuses every G-code line until an empty line, a "$" command or
  // a reset.
  std::size_t hal_kept_ = 0;
  std::uint8_t hal_eol_ = 0;
  int hal_last_error_ = 0;
  bool hal_report_all_ = true;  // the first report after a restart carries every field
  bool accessories_changed_ = false;

  // machine
  MachineState state_ = MachineState::Idle;
  bool hold_complete_ = false;
  int door_state_ = 0;
  bool door_open_ = false;
  bool jog_cancelling_ = false;
  int tool_pending_ = 0;  // the tool a manual tool change waits to have put in
  int tool_in_use_ = 0;
  bool tool_changed_ = false;  // the next report names the new tool
  bool soft_limit_stopping_ = false;
  bool critical_lock_ = false;  // a limit: nothing runs until a reset
  bool critical_alarm_ = false;  // a limit alarm is being printed: the lock follows the stall
  std::bitset<256> rt_pending_;  // realtime commands not acted on yet, one flag per command
  std::vector<std::uint8_t> hal_overrides_;  // grblHAL queues overrides instead: each one counts
  std::int64_t alarm_stall_until_ns_ = -1;
  bool reset_after_stall_ = false;  // a reset arrived while an alarm froze the loop
  std::optional<long> answer_at_restart_;  // the line cut short by a reset in motion
  bool lost_in_this_restart_ = false;
  std::optional<Pending> pending_;
  double dwell_left_ = 0;   // simulated seconds
  double homing_left_ = 0;  // simulated seconds
  std::optional<Vec3> probe_hit_;
  Vec3 probe_position_{};
  bool probe_succeeded_ = false;
  int spindle_mode_ = 5;
  double spindle_rpm_ = 0;
  int coolant_ = 0;
  Vec3 wco_shown_{};
  int wco_counter_ = 0;
  int ovr_counter_ = 0;
  std::optional<ProbeSurface> probe_;

  // clock and output
  std::int64_t now_ns_ = 0;
  std::int64_t reset_until_ns_ = -1;  // restarting after a reset in motion until then
  std::deque<Timed> out_;
  std::int64_t last_release_ns_ = 0;
  std::string ready_;
  bool silent_ = false;
  bool link_drop_ = false;
  double slow_ms_ = 0;
  std::vector<Fault> faults_;

  Summary stats_;
};

}  // namespace emberlink::emulator
