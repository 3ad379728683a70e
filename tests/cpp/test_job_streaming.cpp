// Job streaming over the in-memory transport against the emulated controller (and, where the
// window is checked to the byte, a scripted receive buffer): windowing, progress, refusals,
// outcomes and run_raw.
#include <gtest/gtest.h>

#include "byte_window_controller.hpp"
#include "grbl/session/job/stream.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

using Kind = RecordingEvents::Kind;

TEST(JobStreaming, TwoSixtyByteLinesFitBeforeTheThirdWaits) {
  ByteWindowRig rig;
  rig.controller.set_paused(true);
  const std::string line(59, 'X');  // 60 bytes with the terminator
  auto job = rig.start("G1" + line.substr(2) + "\nG1" + line.substr(2) + "\nG1" + line.substr(2) + "\n");
  ASSERT_TRUE(rig.controller.wait_buffered(120));
  // The third line waits for an answer; give it every chance to be written wrongly.
  ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
  EXPECT_EQ(rig.lines_written().size(), 2u);
  rig.controller.set_paused(false);
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.controller.planned_count(), 4u);  // "$I" of the handshake, then the job
  EXPECT_EQ(rig.controller.overflows(), 0u);
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(JobStreaming, BlankAndCommentLinesCountButAreNotSent) {
  struct Case {
    const char* name;
    std::string gcode;
    std::string finish_log;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"empty", "", "G-code streaming finished successfully (0/0 lines).", {}},
      {"comments only", "(setup)\n; nothing\n\n", "G-code streaming finished successfully (0/3 lines).", {}},
      {"comments stripped", "G0 X1 (rapid) ; move\r\n\nG1 Y2;x\n", "G-code streaming finished successfully (2/3 lines).",
       {"G0 X1\n", "G1 Y2\n"}},
      {"non-ASCII comment", "G0 X1 (Ñ)\n", "G-code streaming finished successfully (1/1 lines).", {"G0 X1\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    const auto mark = LogCapture::instance().mark();
    auto job = rig.start(c.gcode);
    ASSERT_TRUE(finished(job));
    EXPECT_TRUE(LogCapture::instance().contains(mark, c.finish_log));
    EXPECT_EQ(rig.lines_written(), c.sent);
    EXPECT_EQ(rig.job_finished(), 1u);
  }
}

TEST(JobStreaming, ProgressReportsEveryOpOnceAndInOrder) {
  JobRig rig;
  // Ops 1 and 3 have no line of their own: they are reported with the next answered line.
  auto job = rig.start("G0 X0\nG1 X1\n(c)\nG1 X2\nG1 X3\n", {{0, 0}, {1, 2}, {3, 4}, {4, 5}});
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.events->done_ops(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  // job_finished comes after the last progress notice.
  auto all = rig.events->events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, Kind::JobFinished);
}

TEST(JobStreaming, StallTimeoutsComeFromEstimates) {
  session::SessionConfig config;  // defaults: factor 3, min 5, max 120, default 30
  struct Case {
    std::optional<std::int64_t> op;
    std::vector<double> estimates;
    double want_seconds;
  };
  const std::vector<Case> cases = {
      {0, {2.0}, 6.0},   {1, {2.0}, 30.0},   {0, {100.0}, 120.0}, {0, {0.5}, 5.0},
      {-1, {2.0}, 30.0}, {std::nullopt, {2.0}, 30.0}, {0, {}, 30.0}, {0, {std::nan("")}, 0.0},
  };
  for (const auto& c : cases) {
    const auto got = grbl::session::job::line_stall_timeout(config, c.estimates, c.op);
    EXPECT_EQ(got, session::SessionConfig::secs(c.want_seconds)) << "op " << c.op.value_or(999);
  }
}

TEST(JobStreaming, LinesTheControllerCannotTakeAreRefusedBeforeAnyByte) {
  struct Case {
    const char* name;
    std::string gcode;
    std::string names;  // part of the description
  };
  const std::vector<Case> cases = {
      {"longer than the buffer", "G0 X1\nG1 X" + std::string(200, '1') + "\n", "line 2 needs 205 bytes"},
      {"exactly one byte too long", "G1 X" + std::string(124, '1') + "\n", "line 1 needs 129 bytes"},
      {"carriage return inside", "G0 X1\rG0 X2\n", "line 1"},
      {"control byte", "G0 X1\x18\n", "line 1"},
      {"status query", "G0 X1\nG0 ?X2\n", "line 2"},
      {"feed hold", "G1 X5 F100 !\n", "line 1"},
      {"resume", "~G1 X5\n", "line 1"},
      {"non-ASCII outside a comment", "G0 X1\nG0 X\xc3\x91\n", "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    const auto writes_before = rig.controller.writes().size();
    auto job = rig.start(c.gcode);
    ASSERT_TRUE(finished(job));
    const auto state = rig.core->state();
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->code, -1);
    EXPECT_EQ(state.error->title, "Job Error");
    EXPECT_NE(state.error->description.find(c.names), std::string::npos) << state.error->description;
    EXPECT_EQ(rig.job_finished(), 0u);
    EXPECT_FALSE(rig.core->is_job_running());
    // Status polls may go on; no line and no reset.
    for (std::size_t i = writes_before; i < rig.controller.writes().size(); ++i)
      EXPECT_EQ(rig.controller.writes()[i], "?");
  }
}

TEST(JobStreaming, ALineThatFillsTheBufferExactlyIsSent) {
  ByteWindowRig rig;
  // 128 bytes with the terminator, most of them spaces, which GRBL's line buffer does not keep.
  const std::string line = "G1" + std::string(121, ' ') + "X111";
  auto job = rig.start(line + "\n");
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(rig.lines_written(), std::vector<std::string>{line + "\n"});
  EXPECT_EQ(rig.job_finished(), 1u);
}

TEST(JobStreaming, ControllerErrorsEndTheJobWithEmergencyCancel) {
  struct Case {
    const char* name;
    const char* fault;
    const char* code;
    // Whether it strikes while the machine runs with the session's window full (a limit switch),
    // not in place of the answer to the session's sixth line ("$I" was its first).
    bool while_running;
    std::string job_error_log;
    std::string error_title;
  };
  const std::vector<Case> cases = {
      {"error answer", "error", "20", false, "GRBL error during job: error:20. Halting stream.", ""},
      {"alarm", "alarm", "1", true, "GRBL ALARM during job: ALARM:1. Halting stream.", ""},
      {"alarm beside an answer", "alarm", "1", false, "GRBL ALARM during job: ALARM:1. Halting stream.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig(job_config(), c.while_running ? moving_machine() : instant_machine());
    if (c.while_running) rig.controller.set_clock_paused(true);
    else rig.controller.fault_on(c.fault, 5, c.code);
    const auto mark = LogCapture::instance().mark();
    auto job = rig.start(numbered_lines(200));
    if (c.while_running) {
      ASSERT_TRUE(eventually([&] { return rig.controller.bytes_unanswered() >= 120; }));
      rig.controller.add_fault(std::string(c.fault) + "=:" + c.code);
    }
    ASSERT_TRUE(finished(job));
    EXPECT_TRUE(LogCapture::instance().contains(mark, c.job_error_log));
    EXPECT_EQ(rig.job_finished(), 0u);
    EXPECT_LT(rig.lines_written().size(), 200u);
    EXPECT_GE(rig.controller.count_writes("\x18"), 1u);  // the emergency cancel's soft reset
    EXPECT_EQ(rig.controller.overflows(), 0u);
    EXPECT_FALSE(rig.core->is_job_running());
    // The first error stays the device's error.
    ASSERT_TRUE(rig.core->state().error);
    EXPECT_NE(rig.core->state().error->title, "Job Error");
  }
}

// Realtime lines act where they stand among the G-code lines, and each is taken before what
// follows it: a resume right behind a hold would otherwise be dropped by GRBL.
TEST(JobStreaming, RunRawKeepsTheOrderOfItsLines) {
  JobRig rig;
  const auto writes_before = rig.controller.writes().size();
  auto job = rig.start_raw("!\n~\n  G0 X1  \n!\n~\nG0 X2\n");
  ASSERT_TRUE(finished(job));
  std::vector<std::string> after;
  auto all = rig.controller.writes();
  for (std::size_t i = writes_before; i < all.size(); ++i) after.push_back(all[i]);
  std::vector<std::string> order;  // everything but the status queries
  for (const auto& w : after)
    if (w != "?") order.push_back(w);
  EXPECT_EQ(order, (std::vector<std::string>{"!", "~", "G0 X1\n", "!", "~", "G0 X2\n"}));
  // A status report came between each hold and its resume.
  const auto hold = std::find(after.begin(), after.end(), "!");
  const auto resume = std::find(hold, after.end(), "~");
  EXPECT_NE(std::find(hold, resume, "?"), resume);
  // Each run of G-code lines is a job of its own.
  EXPECT_EQ(rig.job_finished(), 2u);
  EXPECT_TRUE(rig.events->done_ops().empty());
  EXPECT_NE(rig.core->state().status, types::DeviceStatus::Hold);

  // A feed hold alone starts no job.
  auto held = rig.start_raw("!\n");
  ASSERT_TRUE(finished(held));
  EXPECT_EQ(rig.controller.count_writes("!"), 3u);
  EXPECT_EQ(rig.job_finished(), 2u);
}

TEST(JobStreaming, TenThousandLinesWithRandomDelaysLoseNothing) {
  // A machine that runs its moves: each line is answered when the planner has room for it.
  JobRig rig(job_config(), moving_machine());
  std::string gcode;
  session::SessionCore::OpLineMap map;
  for (std::size_t i = 0; i < 10000; ++i) {
    gcode += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 97) + (i % 7 == 0 ? " (note)" : "") + "\n";
    map.emplace_back(i, static_cast<std::int64_t>(i));
  }
  auto job = rig.start(gcode, map);
  ASSERT_TRUE(finished(job, std::chrono::seconds(60)));
  const auto planned = rig.controller.received_lines();
  std::size_t job_lines = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i] == "$I") continue;
    ASSERT_EQ(planned[i], "G1 X" + std::to_string(job_lines) + " Y" + std::to_string(job_lines % 97));
    ++job_lines;
  }
  EXPECT_EQ(job_lines, 10000u);
  EXPECT_EQ(rig.controller.overflows(), 0u);
  const auto ops = rig.events->done_ops();
  ASSERT_EQ(ops.size(), 10000u);
  for (std::size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(ops[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(rig.job_finished(), 1u);
}

}  // namespace
}  // namespace emberlink::testing
