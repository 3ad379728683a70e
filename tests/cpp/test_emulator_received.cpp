// The emulated controller's record of what it took in, which host tests read instead of
// scripting a controller of their own: lines as the host wrote them, realtime commands in the
// order the board acted on them, nothing it never read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::EmulatorRig;
using Entries = std::vector<std::string>;

ControllerConfig instant() {
  ControllerConfig c;
  c.instant = true;
  return c;
}

TEST(EmulatorReceived, LinesAndRealtimeCommandsAsTheyCame) {
  struct Case {
    const char* name;
    std::string sent;
    Entries want;
  };
  const Case cases[] = {
      // The host's spelling survives GRBL's own line assembly (spaces, case, comments).
      {"spelling", "g0 x1 (a comment)\n$J=G91 X1 F100 ; jog\n", {"g0 x1 (a comment)", "$J=G91 X1 F100 ; jog"}},
      // Every terminator ends a line, an empty one included.
      {"terminators", "G4 P0\r\n\nM5\r", {"G4 P0", "", "", "M5"}},
      // Status queries are polling noise; every other realtime byte is a command of its own.
      {"realtime", "?!?~\x85\x90\x18", {"!", "~", "\x85", "\x90", "\x18"}},
      // A realtime byte inside a line acts before it and leaves the line whole.
      {"inside a line", "G0 X\x90" "1\n", {"\x90", "G0 X1"}},
  };
  for (const auto& c : cases) {
    EmulatorRig rig(instant());
    rig.send(c.sent);
    EXPECT_EQ(rig.controller().take_received(), c.want) << c.name;
  }
}

TEST(EmulatorReceived, TakingEmptiesTheRecord) {
  EmulatorRig rig(instant());
  rig.send("G0 X1\n");
  EXPECT_EQ(rig.controller().take_received(), Entries{"G0 X1"});
  EXPECT_EQ(rig.controller().take_received(), Entries{});
  rig.send("G0 X2\n");
  EXPECT_EQ(rig.controller().take_received_json(), "[\"G0 X2\"]");
  EXPECT_EQ(rig.controller().take_received_json(), "[]");
}

TEST(EmulatorReceived, JsonKeepsEveryByteOneCodePoint) {
  EmulatorRig rig(instant());
  rig.send(std::string("~\x85G0 \"q\\\" X1\n", 13));
  EXPECT_EQ(rig.controller().take_received_json(), R"(["~","\u0085","G0 \"q\\\" X1"])");
}

TEST(EmulatorReceived, WhatTheBoardNeverReadIsNotRecorded) {
  EmulatorRig rig;  // real time: moves take time and a reset in motion makes the board deaf
  rig.send("G1 X-50 F100\n");
  rig.send("\x18");
  rig.send("G0 X1\n!");  // arrives while the board restarts
  EXPECT_EQ(rig.controller().take_received(), (Entries{"G1 X-50 F100", "\x18"}));
  // The half line a reset cut off is gone with the buffer; the next line starts afresh.
  EmulatorRig cut(instant());
  cut.send("$X\n");
  cut.send("G0 X");
  cut.send("\x18");
  cut.send("G0 Y1\n");
  EXPECT_EQ(cut.controller().take_received(), (Entries{"$X", "\x18", "G0 Y1"}));
}

TEST(EmulatorReceived, KeepsOnlyTheNewestEntries) {
  EmulatorRig rig(instant());
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < Controller::kReceivedKept + extra; ++i) rig.send("G4 P0 N" + std::to_string(i) + "\n");
  const auto got = rig.controller().take_received();
  ASSERT_EQ(got.size(), Controller::kReceivedKept);
  EXPECT_EQ(got.front(), "G4 P0 N" + std::to_string(extra));
  EXPECT_EQ(got.back(), "G4 P0 N" + std::to_string(Controller::kReceivedKept + extra - 1));
}

}  // namespace
}  // namespace emberlink::emulator
