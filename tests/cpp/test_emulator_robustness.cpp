// Hostile input never breaks the emulated controller: random bytes, absurd numbers, long lines.
#include <gtest/gtest.h>

#include <random>

#include "emulator/controller.hpp"
#include "emulator_rig.hpp"

namespace emberlink::emulator {
namespace {

using testing::EmulatorRig;

// One controller per configuration takes the whole list, so damage left behind by one line can
// show up while a later one runs.
TEST(EmulatorRobustness, AbsurdNumbersAreAnsweredNotCrashedOn) {
  const char* lines[] = {
      "G99999999999999999999999", "M99999999999999999999", "T-99999999999999999999", "L99999999999999999999",
      "G10L99999999999999999P1X0", "G10L2P99999999999999999X0", "G1X-999999999999999999999999999999F1",
      "G2X-1I-999999999999999999999999999F100", "G4P99999999999999999999", "$99999999999999999999=1",
      "$N99999999999999999=G0", "$10=99999999999999999999", "$26=99999999999999999999", "N-1", "F-0", "G0X-.",
  };
  // Both timings and both firmwares give four combinations, each with a fresh rig.
  for (bool instant : {true, false})
  for (Firmware firmware : {Firmware::Grbl, Firmware::GrblHal}) {
    ControllerConfig config;
    config.firmware = firmware;
    config.instant = instant;
    EmulatorRig rig(config);
    for (const char* line : lines) {
      const std::string out = rig.send(std::string(line) + "\n");
      // Gives a line that was accepted a moment to start acting, so that the reset below can also
      // land in motion.
      rig.run_for(0.01);
      rig.send("\x18");  // stop whatever it started
      // Longer than the half second a board reset in motion stays deaf; a shorter wait could lose
      // the unlock and the next line.
      rig.run_for(0.6);
      rig.send("$X\n");
      rig.take();
      (void)out;
    }
    EXPECT_TRUE(rig.status().rfind("<", 0) == 0);
  }
}

TEST(EmulatorRobustness, RandomBytesKeepItAnswering) {
  // The fixed seed makes a failure repeatable. The generator lives outside the loops, so each
  // configuration continues the sequence instead of replaying the same bytes.
  std::mt19937 random(20261218);
  // Repeated spaces and newlines raise their odds, so that many chunks complete lines instead of
  // growing a single one.
  const std::string alphabet = "GMXYZFIJKRPSTLNgx$=.-+0123456789     ()\r\n\n\n\n;%?!~\x18\x85\x91\x84\xfe\x00";
  for (bool instant : {true, false})
  for (Firmware firmware : {Firmware::Grbl, Firmware::GrblHal}) {
    ControllerConfig config;
    config.firmware = firmware;
    config.instant = instant;
    config.speed = 100;
    config.probe = ProbeSurface{2, -1.0, true};
    // Random resets are frequent here; a pause of 20 ms spans only five chunks of 4 ms, so most
    // input still meets a listening board.
    config.reset_pause = std::chrono::milliseconds(20);
    EmulatorRig rig(config);
    for (int chunk = 0; chunk < 400; ++chunk) {
      std::string bytes(1 + random() % 64, ' ');
      for (auto& c : bytes) c = alphabet[random() % alphabet.size()];
      rig.send(bytes);
      rig.run_for(0.004);
      // Checked after every chunk: free space above the buffer's capacity would mean that bytes
      // were uncounted twice.
      ASSERT_LE(rig.controller().rx_free(), firmware == Firmware::Grbl ? 128u : 1023u);
    }
    // Whatever state it ended in, a reset and an unlock bring it back (the second reset for a
    // limit alarm, which hears none until it asks for one).
    for (int i = 0; i < 2; ++i) {
      rig.send("\x18");
      rig.run_for(0.1);
    }
    // Drops the leftover output, so that the reply compared below starts with the answer to "$I".
    rig.take();
    rig.send("$X\n");
    const std::string info = rig.send("$I\n");
    EXPECT_TRUE(info.starts_with(firmware == Firmware::Grbl ? "[VER:1.1h.20190830:]\r\n[OPT:V,15,128]\r\nok\r\n"
                                                            : "[VER:1.1f.20260817:]\r\n[OPT:VNML+,100,1024,3,0]\r\n"))
        << info;
  }
}

}  // namespace
}  // namespace emberlink::emulator
