// A job's lines that fit the controller's buffer together go out in one write, each recorded
// in the flow accounting before that write and in program order, and never more than fits.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "byte_window_controller.hpp"
#include "job_rig.hpp"
#include "session_test_view.hpp"

namespace emberlink::testing {
namespace {

bool is_job_chunk(std::string_view w) { return w != "?" && w != "\x18" && w != "$I\n"; }

std::vector<std::string> split_lines(std::string_view chunk) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < chunk.size();) {
    const std::size_t end = std::min(chunk.find('\n', start), chunk.size() - 1);
    out.emplace_back(chunk.substr(start, end - start + (chunk[end] == '\n' ? 0 : 1)));
    start = end + 1;
  }
  return out;
}

// Checks each job write against the accounting at the moment of the write: its lines must be
// the newest pending entries, in the order they are written.
struct TrackedBeforeWrite {
  std::mutex m;
  std::vector<std::string> faults;
  std::size_t job_writes = 0;
  std::size_t max_lines_in_a_write = 0;

  void install(ByteWindowRig& rig) {
    rig.controller.set_write_hook([this, core = rig.core.get()](std::string_view chunk) {
      if (!is_job_chunk(chunk)) return;
      const auto lines = split_lines(chunk);
      const auto pending = internals(*core).pending_queue();
      std::lock_guard lock(m);
      ++job_writes;
      max_lines_in_a_write = std::max(max_lines_in_a_write, lines.size());
      if (pending.size() < lines.size()) {
        faults.push_back(fmt::format("write of {} lines with {} pending", lines.size(), pending.size()));
        return;
      }
      const std::size_t first = pending.size() - lines.size();
      for (std::size_t k = 0; k < lines.size(); ++k)
        if (pending[first + k].command != lines[k] || pending[first + k].bytes != lines[k].size() + 1)
          faults.push_back(fmt::format("line '{}' written, '{}' recorded", lines[k], pending[first + k].command));
    });
  }
};

std::string numbered_job(std::size_t lines, bool with_comments) {
  std::string gcode;
  for (std::size_t i = 0; i < lines; ++i) {
    gcode += fmt::format("G1 X{}\n", i);
    if (with_comments && i % 7 == 3) gcode += "(note)\n\n";
  }
  return gcode;
}

TEST(JobBatching, LinesThatFitGoOutInOneWriteEachRecordedBeforeIt) {
  struct Case {
    const char* name;
    bool paused_at_start;  // the whole first buffer goes out in one go
    bool with_comments;    // blank lines between sent ones are skipped inside a batch
  };
  for (const Case& c : {Case{"instant answers", false, false}, Case{"full buffer first", true, false},
                        Case{"blank lines between", true, true}}) {
    SCOPED_TRACE(c.name);
    ByteWindowRig rig;  // the 19 lines that fit are counted to the byte
    TrackedBeforeWrite check;
    check.install(rig);
    if (c.paused_at_start) rig.controller.set_paused(true);
    const std::size_t n = 300;
    auto job = rig.start(numbered_job(n, c.with_comments));
    if (c.paused_at_start) {
      // "G1 X0\n".."G1 X9\n" are 6 bytes, then 7: the 127 bytes the session counts hold 19.
      ASSERT_TRUE(eventually([&] { return rig.lines_written().size() == 19; }));
      ASSERT_TRUE(eventually([&] { return internals(rig.core).space_waiter_count() == 1; }));
      EXPECT_EQ(rig.lines_written().size(), 19u);
      rig.controller.set_paused(false);
    }
    ASSERT_TRUE(finished(job));
    rig.controller.set_write_hook({});

    std::vector<std::string> want;
    for (std::size_t i = 0; i < n; ++i) want.push_back(fmt::format("G1 X{}\n", i));
    EXPECT_EQ(rig.lines_written(), want);
    EXPECT_EQ(rig.controller.overflows(), 0u);
    EXPECT_EQ(rig.job_finished(), 1u);
    std::lock_guard lock(check.m);
    EXPECT_TRUE(check.faults.empty()) << check.faults.front();
    if (c.paused_at_start) {
      EXPECT_GE(check.max_lines_in_a_write, 19u);
    }
    EXPECT_LT(check.job_writes, n);
  }
}

TEST(JobBatching, ProgressIsLoggedForEachFiveHundredLinesABatchCrosses) {
  JobRig rig;
  const auto mark = LogCapture::instance().mark();
  auto job = rig.start(numbered_job(1600, false));
  ASSERT_TRUE(finished(job));
  for (int sent : {500, 1000, 1500})
    EXPECT_EQ(LogCapture::instance().count(mark, fmt::format("Streaming progress: {}/1600 lines sent", sent)), 1u) << sent;
  EXPECT_EQ(rig.controller.overflows(), 0u);
}

}  // namespace
}  // namespace emberlink::testing
