// After a hard or soft limit GRBL waits for a reset that it takes only after a moment, and says
// nothing meanwhile: the session resets it once it takes the reset, and the silence is no lost
// link.
#include <gtest/gtest.h>

#include <thread>

#include "eventually.hpp"
#include "job_rig.hpp"
#include "session_fixture.hpp"

namespace emberlink::testing {
namespace {

using namespace std::chrono_literals;

// GRBL 1.1h after ALARM:1 or ALARM:2 (as measured on the firmware): the alarm, half a second in
// which a reset is ignored, "[MSG:Reset to continue]", then no answer to anything, not even '?',
// until a reset. That reset is answered with the "ok" of the line the alarm interrupted (if
// any), the banner and the unlock hint; the controller then stays locked until "$X". Scripted on
// top of the model, which answers everything until the switch trips.
class LimitSwitch {
 public:
  LimitSwitch(MockController& controller, bool says_reset_to_continue)
      : controller_(controller), says_(says_reset_to_continue) {
    controller_.respond([this](const std::string& chunk) { return answer(chunk); });
  }
  ~LimitSwitch() {
    if (message_.joinable()) message_.join();
  }

  // The switch trips now (the machine stood still), or when the session writes `line` (a job
  // line: the lines written before it in the same chunk were answered).
  void trip(int code) {
    std::lock_guard lock(m_);
    trip_locked(code, false);
  }
  void trip_on(std::string line, int code) {
    std::lock_guard lock(m_);
    trigger_ = std::move(line) + "\n";
    code_ = code;
  }
  int ignored_resets() const {
    std::lock_guard lock(m_);
    return ignored_;
  }
  int taken_resets() const {
    std::lock_guard lock(m_);
    return taken_;
  }

 private:
  enum class State { Running, Critical, Locked };
  static constexpr const char* kAlarmReport = "<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\r\n";

  void trip_locked(int code, bool line_pending) {
    state_ = State::Critical;
    since_ = std::chrono::steady_clock::now();
    line_pending_ = line_pending;
    controller_.push("ALARM:" + std::to_string(code) + "\r\n");
    if (says_)
      message_ = std::thread([this] {
        std::this_thread::sleep_for(500ms);
        controller_.push("[MSG:Reset to continue]\r\n");
      });
  }

  // The controller thread's answer to one write; no value: the model's.
  std::optional<std::string> answer(const std::string& chunk) {
    std::lock_guard lock(m_);
    switch (state_) {
      case State::Running: {
        const std::size_t at = trigger_.empty() ? std::string::npos : chunk.find(trigger_);
        if (at == std::string::npos) return std::nullopt;
        std::string oks;
        for (std::size_t i = 0; i < at; ++i)
          if (chunk[i] == '\n') oks += "ok\r\n";
        controller_.push(oks);
        trip_locked(code_, true);
        return std::string();
      }
      case State::Critical:
        if (chunk != "\x18") return std::string();
        if (std::chrono::steady_clock::now() - since_ < 500ms) {
          ++ignored_;
          return std::string();
        }
        ++taken_;
        state_ = State::Locked;
        return std::string(line_pending_ ? "ok\r\n" : "") + MockController::kBanner + "[MSG:'$H'|'$X' to unlock]\r\n";
      case State::Locked:
        if (chunk == "?") return std::string(kAlarmReport);
        if (chunk == "\x18") return std::string(MockController::kBanner) + "[MSG:'$H'|'$X' to unlock]\r\n";
        if (chunk == "$X\n") {
          state_ = State::Running;
          trigger_.clear();
          return std::string("[MSG:Caution: Unlocked]\r\nok\r\n");
        }
        return std::string("error:9\r\n");
    }
    return std::nullopt;
  }

  MockController& controller_;
  const bool says_;
  mutable std::mutex m_;
  State state_ = State::Running;                  // guarded by m_
  std::chrono::steady_clock::time_point since_;  // guarded by m_
  std::string trigger_;                          // guarded by m_
  int code_ = 1;                                 // guarded by m_
  bool line_pending_ = false;                    // guarded by m_
  int ignored_ = 0;                              // guarded by m_
  int taken_ = 0;                                // guarded by m_
  std::thread message_;
};

TEST(SessionLimitAlarm, TheControllerIsResetOnceItTakesTheResetAndAnswersAgain) {
  struct Case {
    const char* name;
    bool in_job;
    int code;
    bool says_reset_to_continue;  // false: the message was lost on the way
  };
  const std::vector<Case> cases = {
      {"hard limit during a job", true, 1, true},
      {"soft limit while idle", false, 2, true},
      {"hard limit while idle, its message lost", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = job_config();  // its handshake time-out is shorter than the alarm's silence
    SessionRig rig(config);
    LimitSwitch limit(rig.controller, c.says_reset_to_continue);
    rig.connect_and_wait();
    const auto from = rig.events->size();

    std::future<void> job;
    if (c.in_job) {
      limit.trip_on("G1 X50", c.code);
      job = start_job(rig.core, "G1 X1 F6000\n" + numbered_lines(200, 2));
      ASSERT_TRUE(finished(job));
      EXPECT_TRUE(rig.events->of(RecordingEvents::Kind::JobFinished).empty());
    } else {
      limit.trip(c.code);
    }
    ASSERT_TRUE(eventually([&] { return limit.taken_resets() == 1; }));
    EXPECT_EQ(limit.ignored_resets(), 0);

    // The wait for the reset was no lost link, and the locked controller is heard again.
    ASSERT_TRUE(eventually([&] { return rig.core->state().status == types::DeviceStatus::Alarm; }));
    auto unlocked = run(rig.core->execute_command("$X"));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    EXPECT_EQ(*unlocked, (std::vector<std::string>{"[MSG:Caution: Unlocked]", "ok"}));
    const auto events = rig.events->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].kind == RecordingEvents::Kind::Connection) {
        EXPECT_NE(events[i].status, TransportStatus::Error) << events[i].message.value_or("");
      }
    }
  }
}

// The same over the emulated controller, which keeps GRBL's rules for a limit alarm.
TEST(SessionLimitAlarm, TheEmulatedControllerIsHeardAgainAfterALimitAlarm) {
  struct Case {
    const char* name;
    bool in_job;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"hard limit during a job", true, "alarm=:1"},
      {"soft limit while idle", false, "alarm=:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig(job_config(), moving_machine(20));
    const auto from = rig.events->size();
    std::future<void> job;
    if (c.in_job) {
      job = rig.start(numbered_lines(200));
      ASSERT_TRUE(eventually([&] { return rig.has_taken(5); }));
    }
    rig.controller.add_fault(c.fault);
    if (c.in_job) {
      ASSERT_TRUE(finished(job));
      EXPECT_EQ(rig.job_finished(), 0u);
    }
    // Reset once it was taken: the controller restarted, locked.
    ASSERT_TRUE(eventually([&] { return rig.controller.model().summary().resets >= 1; }));
    auto unlocked = run(rig.core->execute_command("$X"));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    EXPECT_EQ(unlocked->back(), "ok");
    EXPECT_EQ(rig.controller.model().state(), emulator::MachineState::Idle);
    const auto events = rig.events->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].kind == RecordingEvents::Kind::Connection) {
        EXPECT_NE(events[i].status, TransportStatus::Error) << events[i].message.value_or("");
      }
    }
  }
}

}  // namespace
}  // namespace emberlink::testing
