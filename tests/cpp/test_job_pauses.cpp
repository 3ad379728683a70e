// A controller that stops on purpose with lines queued (a feed hold from its button or from the
// session, a safety door, M0) is paused, not stalled: the job waits, recovers nothing, and goes
// on when the controller runs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "grbl/session/ops/ops.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;
namespace ops = emberlink::grbl::session::ops;
using S = types::DeviceStatus;

constexpr const char* kPaused = "Controller paused (Hold); waiting for it to resume.";

session::SessionCore::OpLineMap op_per_line(std::size_t n) {
  session::SessionCore::OpLineMap map;
  for (std::size_t i = 0; i < n; ++i) map.emplace_back(i, static_cast<std::int64_t>(i));
  return map;
}
// Rapid moves need no feed rate, which the scripted machine below has none of.
std::string rapid_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "G0 X" + std::to_string(i) + "\n";
  return out;
}
std::vector<std::int64_t> ops_up_to(std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int64_t>(i));
  return out;
}

// GRBL 1.1h in a feed hold, as measured on the firmware: its main loop is suspended, so it
// reports Hold:0 and answers no line at all until cycle start ("~"); then it answers every line
// it kept, in order. Lines are answered by the model while it runs.
class HoldingController {
 public:
  explicit HoldingController(MockController& mock) : mock_(mock) {
    mock_.respond([this](const std::string& chunk) -> std::optional<std::string> {
      std::lock_guard lock(m_);
      if (chunk == "!") {
        held_ = true;
        return std::string();
      }
      if (chunk == "~") return release_locked();
      if (!held_) return std::nullopt;
      if (chunk == "?") return std::string("<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
      kept_lines_ += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      kept_bytes_ += chunk.size();
      max_kept_bytes_ = std::max(max_kept_bytes_, kept_bytes_);
      return std::string();
    });
  }
  // The hold button on the machine.
  void press_hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  // Cycle start on the machine.
  void press_start() {
    std::string out;
    {
      std::lock_guard lock(m_);
      out = release_locked();
    }
    mock_.push(out);
  }
  std::size_t max_kept_bytes() const {
    std::lock_guard lock(m_);
    return max_kept_bytes_;
  }

 private:
  std::string release_locked() {
    held_ = false;
    std::string out;
    for (; kept_lines_ > 0; --kept_lines_) out += "ok\r\n";
    kept_bytes_ = 0;
    return out;
  }

  MockController& mock_;
  mutable std::mutex m_;
  bool held_ = false;           // guarded by m_
  std::size_t kept_lines_ = 0;  // guarded by m_
  std::size_t kept_bytes_ = 0;  // guarded by m_
  std::size_t max_kept_bytes_ = 0;  // guarded by m_
};

TEST(JobPauses, AHeldControllerIsWaitedForAndNeverRecovered) {
  struct Case {
    const char* name;
    std::size_t lines;  // 40 fill the buffer while held; 5 leave the wait to the end of the job
    bool by_session;    // set_hold(True) and set_hold(False), else the machine's own buttons
  };
  const Case cases[] = {
      {"button hold while streaming", 40, false},
      {"session hold while streaming", 40, true},
      {"button hold before a short job", 5, false},
      {"session hold before a short job", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = job_config();
    config.deadlock_detection = true;
    SessionRig rig(config);
    HoldingController machine(rig.controller);
    rig.connect_and_wait();
    if (c.by_session) ASSERT_TRUE(run(ops::set_hold(rig.core, true)));
    else machine.press_hold();

    const auto mark = LogCapture::instance().mark();
    auto job = start_job(rig.core, rapid_lines(c.lines), op_per_line(c.lines));
    auto& log = LogCapture::instance();
    // Several stall time-outs pass while held: each one only looks again.
    ASSERT_TRUE(eventually([&] { return log.count(mark, kPaused) >= 3; }));
    EXPECT_FALSE(finished(job, 0ms));
    EXPECT_TRUE(rig.core->is_job_running());
    EXPECT_EQ(rig.controller.count("G4 P0.01\n"), 0u);
    EXPECT_FALSE(log.contains(mark, "Deadlock detected during streaming. Attempting G4 P0.01 recovery."));
    EXPECT_FALSE(log.contains(mark, "Deadlock detected at end of job. Attempting G4 P0.01 recovery."));
    EXPECT_LE(machine.max_kept_bytes(), rig.core->rx_buffer_size());
    EXPECT_TRUE(rig.events->done_ops().empty());

    if (c.by_session) ASSERT_TRUE(run(ops::set_hold(rig.core, false)));
    else machine.press_start();
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(rig.events->of(RecordingEvents::Kind::JobFinished).size(), 1u);
    EXPECT_EQ(rig.events->done_ops(), ops_up_to(c.lines));
    EXPECT_EQ(rig.controller.count("G4 P0.01\n"), 0u);
    EXPECT_LE(machine.max_kept_bytes(), rig.core->rx_buffer_size());
  }
}

// The emulated machine pauses the ways a real one does; the job shows the pause through
// state_changed (the status polls of a job that asks for them) and goes on after it.
TEST(JobPauses, ProgramPauseDoorAndHoldButtonWaitVisiblyAndResume) {
  enum class How { ProgramPause, Door, HoldButton };
  struct Case {
    const char* name;
    How how;
    S shown;
    std::size_t lines = 60;  // 5: every line fits the buffer, the wait is the end of the job's
  };
  const Case cases[] = {
      {"M0 in the program", How::ProgramPause, S::Hold},
      {"safety door opened", How::Door, S::Door},
      {"hold button", How::HoldButton, S::Hold},
      {"hold button before a short job", How::HoldButton, S::Hold, 5},
      {"safety door before a short job", How::Door, S::Door, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t kLines = c.lines;
    auto config = job_config();
    config.deadlock_detection = true;
    config.poll_status_while_running = true;
    JobRig rig(config);
    std::string program = numbered_lines(kLines);
    if (c.how == How::ProgramPause) {
      const std::size_t at = program.find("G1 X10\n");
      program.insert(at, "M0\n");  // line 10 of 61
    } else if (c.how == How::Door) {
      rig.controller.model().set_door_open(true);
    } else {
      rig.controller.model().feed("!");
    }
    const std::size_t total = kLines + (c.how == How::ProgramPause ? 1 : 0);
    const auto mark = LogCapture::instance().mark();
    auto job = rig.start(program, op_per_line(total));
    const auto shown = [&] {
      for (auto& e : rig.events->of(RecordingEvents::Kind::State))
        if (e.state.status == c.shown) return true;
      return false;
    };
    ASSERT_TRUE(eventually(shown));
    auto& log = LogCapture::instance();
    ASSERT_TRUE(eventually([&] {
      return log.count(mark, "Controller paused (" + std::string(types::device_status_display(c.shown)) +
                                 "); waiting for it to resume.") >= 2;
    }));
    EXPECT_FALSE(finished(job, 0ms));
    EXPECT_EQ(rig.controller.count_writes("G4 P0.01\n"), 0u);

    if (c.how == How::Door) rig.controller.model().set_door_open(false);
    ASSERT_TRUE(run(ops::set_hold(rig.core, false)));  // cycle start
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(rig.job_finished(), 1u);
    EXPECT_EQ(rig.events->done_ops(), ops_up_to(total));
    EXPECT_EQ(rig.controller.count_writes("G4 P0.01\n"), 0u);
    EXPECT_EQ(rig.controller.overflows(), 0u);
    EXPECT_EQ(rig.controller.model().state(), emulator::MachineState::Idle);
  }
}

}  // namespace
}  // namespace emberlink::testing
