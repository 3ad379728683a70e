// The emulated controller's receive buffer: what it holds, what it loses when the host sends
// more than fits, and how it accounts for the host's bytes in flight.
#include <gtest/gtest.h>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::count_of;
using testing::EmulatorRig;

// Fills the planner with 15 slow moves and stalls a 16th line, so that nothing more is read.
void stall(EmulatorRig& rig) {
  for (int i = 1; i <= 16; ++i) rig.send("G1X-" + std::to_string(i) + "F60\n");
  ASSERT_EQ(rig.controller().planner_free(), 0u);
}

std::string lines_of(int count, const char* text) {
  std::string s;
  for (int i = 0; i < count; ++i) s += text;
  return s;
}

TEST(EmulatorBuffer, HoldsExactlyItsSizeWhileStalled) {
  struct Case {
    std::size_t size;
  };
  for (const Case c : {Case{128}, Case{1024}}) {
    ControllerConfig config;
    config.rx_buffer_size = c.size;
    EmulatorRig rig(config);
    stall(rig);
    rig.take();
    // "G0X-1\n" is 6 bytes: as many whole lines as fit, then one byte too many.
    const std::size_t fit = c.size / 6;
    rig.send(lines_of(static_cast<int>(fit), "G0X-1\n"));
    EXPECT_EQ(rig.controller().rx_free(), c.size - fit * 6) << c.size;
    rig.send(std::string(c.size - fit * 6, ' '));
    EXPECT_EQ(rig.controller().rx_free(), 0u);
    EXPECT_EQ(rig.controller().summary().overflows, 0);
    rig.send("X");
    const auto s = rig.controller().summary();
    EXPECT_EQ(s.overflows, 1) << c.size;
    EXPECT_EQ(s.overflow_events, 1);
    EXPECT_GE(s.protocol_violations, 1);
  }
}

TEST(EmulatorBuffer, LostBytesAreReallyLost) {
  EmulatorRig rig;
  stall(rig);
  rig.take();
  // 21 lines of 6 bytes fit (126); the 22nd keeps only "G0" and loses the rest, newline
  // included, and the next line is lost whole.
  rig.send(lines_of(22, "G0X-1\n"));
  rig.send("G0X-2\n");
  EXPECT_EQ(rig.controller().summary().overflows, 4 + 6);
  ASSERT_TRUE(rig.run_until(
      [&] { return rig.controller().state() == MachineState::Idle && rig.controller().rx_free() == 128; }, 60.0, 0.01));
  // The stalled line and the 21 whole ones are answered, nothing else.
  const std::string out = rig.take();
  EXPECT_EQ(count_of(out, "ok\r\n"), 22u) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_EQ(rig.controller().summary().lines_received, 16 + 21);
  // The fragment "G0" waits in the line buffer for its end; the next newline completes it.
  EXPECT_EQ(rig.send("\n"), "ok\r\n");
}

TEST(EmulatorBuffer, RealtimeBytesBypassAFullBuffer) {
  EmulatorRig rig;
  rig.send("$10=2\n");
  stall(rig);
  rig.take();
  rig.send(std::string(128, ' '));
  const std::string report = rig.status();
  EXPECT_NE(report.find("|Bf:0,0|"), std::string::npos) << report;
  EXPECT_EQ(rig.controller().summary().overflows, 0);
}

TEST(EmulatorBuffer, CountsBytesInFlightAsTheHostShould) {
  EmulatorRig rig;
  stall(rig);
  const long before = rig.controller().summary().max_bytes_in_flight;
  EXPECT_EQ(before, 10);  // one line at a time so far: "G1X-16F60\n"
  // A host that counts the stalled line too stays within 128; one that forgets it goes over.
  rig.send(std::string(118, ' '));
  EXPECT_EQ(rig.controller().summary().max_bytes_in_flight, 128);
  EXPECT_EQ(rig.controller().summary().protocol_violations, 0);
  rig.send(" ");
  EXPECT_EQ(rig.controller().summary().max_bytes_in_flight, 129);
  EXPECT_EQ(rig.controller().summary().protocol_violations, 1);
  EXPECT_EQ(rig.controller().summary().overflows, 0);
}

TEST(EmulatorBuffer, InstantClockNeverStallsAStream) {
  ControllerConfig config;
  config.instant = true;
  EmulatorRig rig(config);
  std::string job;
  for (int i = 0; i < 500; ++i) job += "G1X-" + std::to_string(i % 50) + "Y-" + std::to_string(i % 7) + "F1000\n";
  const std::string out = rig.send(job);
  EXPECT_EQ(count_of(out, "ok\r\n"), 500u);
  EXPECT_EQ(rig.controller().summary().lines_received, 500);
  EXPECT_EQ(rig.controller().summary().overflows, 0);
}

TEST(EmulatorBuffer, SummaryIsJson) {
  EmulatorRig rig;
  rig.send("G0X-1\n\xfe");
  const std::string json = rig.controller().summary_json();
  EXPECT_TRUE(json.starts_with("{\"lines_received\":1,")) << json;
  EXPECT_NE(json.find("\"overflows\":0,"), std::string::npos);
  EXPECT_NE(json.find("\"max_bytes_in_flight\":6,"), std::string::npos);
  EXPECT_NE(json.find("\"protocol_violations\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"violations\":[\"byte 0xFE is no command and was dropped\"]}"), std::string::npos) << json;
}

}  // namespace
}  // namespace emberlink::emulator
