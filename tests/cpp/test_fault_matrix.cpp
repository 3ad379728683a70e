// Every fault the emulated controller can commit, against a 2,000-line job streamed over the
// in-memory transport: no line lost or sent twice, the device's buffer never overflowed, the job
// ended the way it must, and the session streams the next job normally afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/faults.hpp"
#include "emulator_link_rig.hpp"
#include "eventually.hpp"
#include "grbl/errors.hpp"

namespace emberlink::testing {
namespace {

constexpr std::size_t kJobLines = 2000;

// Realistic moves of varying length; X makes every line unique so that each can be traced.
std::vector<std::string> job_lines(std::size_t n, std::string_view tag) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) out.push_back(fmt::format("G0 X{}.25 Y{}{}", i, i % 97, tag));
    else out.push_back(fmt::format("G1 X{}.5 Y{}.1 F{}{}", i, i % 89, 1000 + i % 7 * 100, tag));
  }
  return out;
}
// Steps of 0.01 mm: a machine that runs its moves spends little simulated time on each, so a
// model running them costs little CPU, yet still more wall time per line than the host needs to
// send one.
std::vector<std::string> fine_steps(std::size_t n, std::string_view tag = "") {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back(fmt::format("G1 X{}.{:02d} F{}{}", i / 100, i % 100, 600 + i % 5 * 100, tag));
  return out;
}
std::string program(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

enum class Outcome {
  Recovered,    // every line reached the controller once, job_finished once, no error
  DeviceFault,  // job failed with a device error; emergency cancel sent the safety-off commands
  LinkLost,     // job failed with its Connection error; nothing of it reached the new link
};

struct Row {
  const char* name;
  std::string fault;  // as the command line and the control channel take it; "+K" from job start
  bool deadlock_detection;
  Outcome outcome;
  // For failures, the state's error: -1 the session's own "Job Error", N GRBL's error:N; and a
  // part of its description.
  std::optional<int> error_code;
  std::string description_part;
  // For slow answers: how long the session waits for a status answer, and after how many lines
  // of the job the answers become quick again.
  double poll_response_interval = 0.01;
  long slow_for_lines = 0;
  // A stray ok lets the host count one line too few in flight for the rest of the job: on a
  // machine whose planner is full that line is really beyond the 128 bytes (GRBL's line buffer
  // holds it, so nothing overflows), and the model reports the excess.
  bool excess_in_flight = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // The lost ok leaves its bytes counted: the window shrinks by one line, so streaming goes
      // on; the end-of-job wait then finds an answer missing and the dwell's ok settles it.
      {"dropped answer, detection off", "drop-answer=+700", false, Outcome::Recovered, {}, ""},
      // With detection on the same dwell recovery runs (during streaming or at the end).
      {"dropped answer, detection on", "drop-answer=+700", true, Outcome::Recovered, {}, ""},
      // "o\0k" is read as the ok it was meant to be (and logged as a hardware fault).
      {"ok corrupted with a NUL", "nul=+700", false, Outcome::Recovered, {}, ""},
      // GRBL refused a line: the job halts on that error, which stays the state's error.
      {"line answered with an error", "error=+700:20", false, Outcome::DeviceFault, 20, ""},
      // Noise between answers is no answer: it is dropped, the count stays right.
      {"garbage bytes", "garbage=+700", false, Outcome::Recovered, {}, ""},
      // An ok that answers nothing runs the count one line ahead until the answers catch up; the
      // model's planner drains each line as it arrives, so nothing is lost.
      {"stray ok", "stray-ok=+700", false, Outcome::Recovered, {}, ""},
      // Nothing comes back, not even status: three stalls later the device is declared
      // unresponsive; the cancel's soft reset wakes it, so the safety-off commands are answered.
      {"silent device", "silent=+700", false, Outcome::DeviceFault, -1, "Device stopped responding"},
      // The link goes: the job fails with its Connection error, the session reconnects, and no
      // line of the old job is written to the new link (the board restarted, its modal state is gone).
      {"dropped link", "drop-link=+700", false, Outcome::LinkLost, -1, ""},
      // The board restarted on its own: every line in flight is gone, so the job must end.
      {"spontaneous reset", "reset=+700", false, Outcome::DeviceFault, -1, "The controller reset during the job."},
      // Answers later than a line's stall time-out but within the status-poll window: the sender
      // stalls, polls, hears the late report and goes on (with the dwell when the machine looks
      // idle); the late oks are still credited once each, so nothing is resent.
      {"slow answers within the poll window", "slow=300", true, Outcome::Recovered, {}, "", 0.15, 20},
      // Answers later than the whole poll window: by the session's rule that device has stopped
      // responding, and the job ends as for a silent one.
      {"slow answers beyond the poll window", "slow=300", true, Outcome::DeviceFault, -1, "Device stopped responding", 0.01, 20},
  };
  return table;
}

// The faults that touch the count of bytes in flight, on a machine that runs its moves (20
// times faster than real time) instead of ending each as soon as it is queued, so that the
// planner fills and the receive buffer with it.
const std::vector<Row>& busy_rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    for (const Row& row : rows()) {
      const std::string name = row.name;
      if (name == "dropped answer, detection on" || name == "ok corrupted with a NUL") out.push_back(row);
      if (name == "stray ok") {
        out.push_back(row);
        out.back().excess_in_flight = true;
      }
    }
    return out;
  }();
  return table;
}

// The positions in `job` of the job's lines among `received`, in arrival order.
std::vector<std::size_t> job_positions(const std::vector<std::string>& received, const std::vector<std::string>& job) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < job.size(); ++i) index.emplace(job[i], i);
  std::vector<std::size_t> out;
  for (auto& line : received)
    if (auto it = index.find(line); it != index.end()) out.push_back(it->second);
  return out;
}

std::vector<std::string> all_received(const EmulatedController& c) {
  std::vector<std::string> out;
  for (auto& conn : c.connections()) out.insert(out.end(), conn.begin(), conn.end());
  return out;
}

// No line twice, none out of order, none skipped before the last one that arrived.
void expect_prefix_once(const std::vector<std::size_t>& positions, const char* what) {
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (positions[i] != i) {
      ADD_FAILURE() << what << ": arrival " << i << " was job line " << positions[i];
      return;
    }
}

void expect_clean_device(EmulatedController& c, const Row* row = nullptr) {
  const auto s = c.model().summary();
  EXPECT_EQ(s.overflows, 0);
  EXPECT_EQ(s.bytes_lost_in_reset, 0);
  if (row && row->excess_in_flight) return;
  EXPECT_EQ(s.protocol_violations, 0) << (s.violations.empty() ? "" : s.violations.front());
}

// What the session said since `mark`, when the test failed.
void dump_log_on_failure(std::size_t mark) {
  if (!::testing::Test::HasFailure()) return;
  for (auto& r : LogCapture::instance().since(mark))
    if (r.level <= emberlink::log::Level::Info) std::cerr << r.message << "\n";
}

// The next job after the fault: streamed whole, once, in order, and announced finished.
void expect_next_job_streams(EmulatorLinkRig& rig, const Row& row, const std::vector<std::string>& next) {
  const std::size_t finished_before = rig.job_finished();
  ASSERT_TRUE(rig.run_job(program(next)));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_FALSE(rig.core->state().error) << rig.core->state().error->description;
  const auto conns = rig.controller.connections();
  const auto positions = job_positions(conns.back(), next);
  EXPECT_EQ(positions.size(), next.size());
  expect_prefix_once(positions, "next job");
  expect_clean_device(rig.controller, &row);
}

// The job against `device`, with `row`'s fault injected 700 lines in.
void run_row(const Row& row, emulator::ControllerConfig device, const std::vector<std::string>& job,
             const std::vector<std::string>& next, const std::function<void(EmulatorLinkRig&)>& also = {}) {
  auto config = emulated_job_config();
  config.deadlock_detection = row.deadlock_detection;
  config.poll_response_interval = row.poll_response_interval;
  EmulatorLinkRig rig(std::move(device), config);
  const std::string safety = rig.core->dialect().safety_off_commands.at(0);

  std::string error;
  const long start = rig.controller.model().lines_received();
  auto fault = emulator::parse_fault(row.fault, start, error);
  ASSERT_TRUE(fault) << error;
  const bool slow = fault->kind == emulator::Fault::Kind::Slow;
  rig.controller.model().add_fault(*fault);
  const std::size_t finished_before = rig.job_finished();
  const auto mark = LogCapture::instance().mark();

  // Slowness ends once a stretch of the job was answered late (or the job ended first).
  std::atomic<bool> ended{false};
  std::thread quicken;
  if (slow)
    quicken = std::thread([&] {
      eventually([&] { return ended.load() || rig.controller.model().lines_received() >= start + row.slow_for_lines; },
                 std::chrono::seconds(30));
      rig.controller.model().add_fault(emulator::Fault{.kind = emulator::Fault::Kind::Slow, .ms = 0});
    });
  const bool job_ended = rig.run_job(program(job));
  ended.store(true);
  if (quicken.joinable()) quicken.join();
  ASSERT_TRUE(job_ended);
  if (!slow) EXPECT_EQ(rig.controller.model().summary().faults_fired, 1);
  expect_clean_device(rig.controller, &row);

  const auto received = all_received(rig.controller);
  const auto positions = job_positions(received, job);
  expect_prefix_once(positions, "job");
  const auto state = rig.core->state();
  switch (row.outcome) {
    case Outcome::Recovered:
      EXPECT_EQ(positions.size(), job.size());
      EXPECT_EQ(rig.job_finished(), finished_before + 1);
      EXPECT_FALSE(state.error) << state.error->title << ": " << state.error->description;
      break;
    case Outcome::DeviceFault: {
      EXPECT_LT(positions.size(), job.size());
      EXPECT_EQ(rig.job_finished(), finished_before);
      ASSERT_TRUE(state.error);
      if (row.error_code == -1) {
        EXPECT_EQ(state.error->title, "Job Error");
      } else {
        const auto want = grbl::errors::error_code_to_device_error(std::to_string(*row.error_code));
        EXPECT_EQ(state.error->code, want.code);
        EXPECT_EQ(state.error->title, want.title);
      }
      EXPECT_NE(state.error->description.find(row.description_part), std::string::npos) << state.error->description;
      // The emergency cancel's safety-off commands reached the controller after the job's lines.
      const auto conns = rig.controller.connections();
      const auto& last = conns.back();
      auto last_job_line = std::find(last.rbegin(), last.rend(), job[positions.back()]);
      ASSERT_NE(last_job_line, last.rend());
      EXPECT_NE(std::find(last.rbegin(), last_job_line, safety), last_job_line) << "no " << safety << " after the job";
      break;
    }
    case Outcome::LinkLost: {
      EXPECT_LT(positions.size(), job.size());
      EXPECT_EQ(rig.job_finished(), finished_before);
      ASSERT_TRUE(state.error);
      EXPECT_EQ(state.error->title, "Job Error");
      EXPECT_EQ(rig.controller.drops(), 1u);
      // Back on a new link (the connection loop reopened it), with none of the old job on it.
      ASSERT_TRUE(eventually([&] { return rig.controller.opens() >= 2; }));
      ASSERT_TRUE(eventually([&] {
        auto statuses = rig.events->connection_statuses();
        return std::count(statuses.begin(), statuses.end(), TransportStatus::Connected) >= 2;
      }));
      for (std::size_t i = 1; i < rig.controller.connections().size(); ++i)
        EXPECT_TRUE(job_positions(rig.controller.connections()[i], job).empty()) << "old job written to link " << i;
      break;
    }
  }
  dump_log_on_failure(mark);

  if (also) also(rig);
  rig.controller.model().clear_faults();
  expect_next_job_streams(rig, row, next);
  if (row.outcome == Outcome::LinkLost) {
    // Still nothing of the old job on the new link, now that the next job has run there.
    const auto conns = rig.controller.connections();
    for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_TRUE(job_positions(conns[i], job).empty()) << "link " << i;
  }
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, TwoThousandLineJobOverTheMockTransport) { run_row(GetParam(), EmulatorLinkRig::instant_device(), job_lines(kJobLines, ""), job_lines(300, " Z1"));
}

class FaultMatrixBusy : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixBusy, TwoThousandLineJobOnAMovingMachine) {
  emulator::ControllerConfig device;
  device.speed = 20;
  const Row& row = GetParam();
  run_row(row, device, fine_steps(kJobLines), fine_steps(300, " Z0.5"), [&](EmulatorLinkRig& rig) {
    // The point of this machine: the host kept the receive buffer full.
    EXPECT_GT(rig.controller.model().summary().max_bytes_in_flight, 100);
  });
}

// The same faults on a grblHAL board: its 1023 usable bytes in flight, and its refusal of every
// line after an error until an empty line.
emulator::ControllerConfig grblhal(emulator::ControllerConfig device) {
  device.firmware = emulator::Firmware::GrblHal;
  return device;
}

// Slowness ends after a count of lines received, and eight times as many fit in grblHAL's
// buffer: it lasts as many buffers' worth as on GRBL. Answers beyond the poll window are left
// out: the stall time-out grows with the bytes in flight, and answers late enough to outlast
// it also delay the banner of the stop's reset into the next job, which then fails (safely)
// as though the controller had reset during it.
std::vector<Row> grblhal_rows() {
  std::vector<Row> out = rows();
  std::erase_if(out, [](const Row& row) { return row.outcome == Outcome::DeviceFault && row.fault.starts_with("slow="); });
  for (Row& row : out) row.slow_for_lines *= 8;
  return out;
}

class FaultMatrixGrblHal : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixGrblHal, TwoThousandLineJobOverTheMockTransport) {
  run_row(GetParam(), grblhal(EmulatorLinkRig::instant_device()), job_lines(kJobLines, ""), job_lines(300, " Z1"));
}

class FaultMatrixGrblHalBusy : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixGrblHalBusy, TwoThousandLineJobOnAMovingMachine) {
  emulator::ControllerConfig device;
  device.speed = 20;
  run_row(GetParam(), grblhal(device), fine_steps(kJobLines), fine_steps(300, " Z0.5"), [&](EmulatorLinkRig& rig) {
    EXPECT_GT(rig.controller.model().summary().max_bytes_in_flight, 800);
  });
}

// An emergency cancel (the reset at once) while the machine moves: GRBL raises ALARM:3, is deaf
// for half a second while it restarts, and comes back locked. Once "$X" has been answered the machine is unlocked, so a job
// started right then streams, without waiting for a status report to say so.
TEST(FaultMatrixAlarm, AJobRightAfterTheUnlockOfACancelInMotionStreams) {
  auto config = emulated_job_config();
  config.status_poll_interval = 1.0;  // no status report between the unlock and the next job
  EmulatorLinkRig rig(emulator::ControllerConfig{}, config);
  auto job = rig.start_job("G1 X200 F600\nG1 X0\n");
  ASSERT_TRUE(eventually([&] { return rig.controller.model().state() == emulator::MachineState::Run; }));
  ASSERT_TRUE(run(rig.core->cancel(true)).has_value());
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return rig.controller.model().state() == emulator::MachineState::Alarm; }));
  // The restarted board's status report says Alarm; the unlock changes that.
  ASSERT_TRUE(eventually([&] { return rig.core->state().status == types::DeviceStatus::Alarm; }));
  auto unlocked = run(rig.core->execute_command("$X"));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
  EXPECT_EQ(unlocked->back(), "ok");

  // Lines that move nothing, so that the real-time machine answers them at once.
  std::vector<std::string> next;
  for (int i = 0; i < 20; ++i) next.push_back(fmt::format("S{} M3", 100 + i));
  const std::size_t finished_before = rig.job_finished();
  const auto mark = LogCapture::instance().mark();
  ASSERT_TRUE(rig.run_job(program(next)));
  EXPECT_EQ(rig.job_finished(), finished_before + 1);
  EXPECT_FALSE(rig.core->state().error) << rig.core->state().error->description;
  EXPECT_EQ(job_positions(rig.controller.connections().back(), next).size(), next.size());
  dump_log_on_failure(mark);
}

// The same emergency cancel with the status polled every 50 ms: the polls the board cannot answer while it
// restarts are no lost link (the link is given up only after a handshake time-out of silence,
// here longer than the restart), and the safety-off commands follow the restart banner.
TEST(FaultMatrixAlarm, TheRestartAfterACancelInMotionIsNoLostLink) {
  auto config = emulated_job_config();
  config.status_poll_interval = 0.05;
  config.handshake_timeout = 1.0;
  EmulatorLinkRig rig(emulator::ControllerConfig{}, config);
  const std::string safety = rig.core->dialect().safety_off_commands.at(0);
  auto job = rig.start_job("G1 X200 F600\nG1 X0\n");
  ASSERT_TRUE(eventually([&] { return rig.controller.model().state() == emulator::MachineState::Run; }));
  ASSERT_TRUE(run(rig.core->cancel(true)).has_value());
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rig.controller.opens(), 1u);
  const auto first = rig.controller.connections().front();
  EXPECT_NE(std::find(first.begin(), first.end(), safety), first.end()) << "no " << safety << " on the link";
  // Every line written reached the board: none went into the deaf restart.
  EXPECT_TRUE(eventually([&] { return rig.controller.model().lines_received() == static_cast<long>(first.size()); }))
      << rig.controller.model().lines_received() << " of " << first.size();
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultMatrix, ::testing::ValuesIn(rows()), row_name);
INSTANTIATE_TEST_SUITE_P(BufferFaults, FaultMatrixBusy, ::testing::ValuesIn(busy_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(EveryFault, FaultMatrixGrblHal, ::testing::ValuesIn(grblhal_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(BufferFaults, FaultMatrixGrblHalBusy, ::testing::ValuesIn(busy_rows()), row_name);

}  // namespace
}  // namespace emberlink::testing
