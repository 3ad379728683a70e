// The machine operations end to end over the real transports: a pseudo-terminal standing in for
// a USB-serial adapter and a loopback TCP controller, each played by a scripted controller that
// answers "$$", "$#", "$G" and probing in GRBL 1.1's own format and keeps the settings and
// offsets it is given, so that what is written can be read back.
#include "grbl/session/ops/ops.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "loopback_server.hpp"
#include "ops_rig.hpp"
#include "pty_pair.hpp"
#include "scripted_controller.hpp"

namespace {

using namespace emberlink::testing;
using Strings = std::vector<std::string>;

// The controller's memory: settings and G54..G59 offsets, in the units it was given them.
struct Machine {
  // An ordered map, so the "$$" listing below comes out in ascending key order. Setting 13 starts
  // at 0, which makes the first offset read in the run a metric one.
  std::map<int, std::string> settings{{0, "10"}, {1, "25"}, {13, "0"}, {22, "1"}, {110, "500.000"}};
  std::map<int, std::array<double, 3>> offsets;  // P number -> offsets

  // Gets one line without its terminator and returns the whole reply, closing "ok" included.
  // Queries are matched as exact text first, and writes are parsed after them, so a line that fits
  // no pattern, such as "G54" or "$I", falls through to the end.
  std::optional<std::string> answer(const std::string& line) {
    if (line == "$$") {
      std::string out;
      for (auto& [key, value] : settings) out += "$" + std::to_string(key) + "=" + value + "\r\n";
      return out + "ok\r\n";
    }
    if (line == "$#") {
      std::string out;
      for (int p = 1; p <= 6; ++p) {
        // The contains() check keeps a mere query from inserting an entry; a slot never written
        // reads as three zeros.
        auto o = offsets.contains(p) ? offsets[p] : std::array<double, 3>{};
        char buf[96];
        // P number and G code differ by 53, so P1 prints as G54 and P6 as G59. The stored numbers
        // are printed as they are even when $13 is 1, so a stored 10 then means 10 inches to the
        // reader.
        std::snprintf(buf, sizeof buf, "[G%d:%.3f,%.3f,%.3f]\r\n", 53 + p, o[0], o[1], o[2]);
        out += buf;
      }
      return out + "[G28:0.000,0.000,0.000]\r\n[G30:0.000,0.000,0.000]\r\n[G92:0.000,0.000,0.000]\r\n"
                   "[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\nok\r\n";
    }
    if (line == "$G") return std::string("[GC:G0 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
    if (line.starts_with("$H")) return std::string("ok\r\n");  // homing is enabled here ($22=1)
    // Only this exact command counts as a probe. The trailing ":1" marks a contact, and the
    // position is taken in whatever unit $13 names at that moment.
    if (line == "G38.2 Z-10.0 F100") return std::string("[PRB:1.000,2.000,-4.000:1]\r\nok\r\n");
    int key = 0;
    char value[32];
    // Both key and value must convert. "$J=G91..." stops at %d and so is not mistaken for a
    // setting, and %31s leaves room for the terminator in value[32].
    if (std::sscanf(line.c_str(), "$%d=%31s", &key, value) == 2) {
      settings[key] = value;
      return std::string("ok\r\n");
    }
    int p = 0;
    double x = 0, y = 0, z = 0;
    // The count tells which words were there: "G10 L2 P2 X10.0 Y20.0" gives 3 and "G10 L2 P1 X1.5
    // Y0.0 Z3.0" gives 4. With 3 the slot keeps the Z it had.
    int n = std::sscanf(line.c_str(), "G10 L2 P%d X%lf Y%lf Z%lf", &p, &x, &y, &z);
    if (n >= 3) {
      auto& o = offsets[p];
      o = {x, y, n == 4 ? z : o[2]};
      return std::string("ok\r\n");
    }
    return std::nullopt;  // "ok"
  }
};

std::shared_ptr<session::SessionCore> session_on(session::TransportSpec spec, std::shared_ptr<OpsEvents> events) {
  return session_over_link(fast_config(), std::move(spec), std::move(events));
}

// One script for both transports. Its steps build on each other, and the line list near the end
// pins their order, so a step added here needs its line there. A failed ASSERT leaves only this
// function, and the caller still disconnects.
void drive_the_machine(const std::shared_ptr<session::SessionCore>& core, OpsEvents& events,
                       ScriptedController& controller) {
  ASSERT_TRUE(events.wait_connected());
  ASSERT_TRUE(controller.wait_for_lines(1));  // the build-info query

  // Settings written, then read back; the unit follows setting 13.
  ASSERT_TRUE(run(ops::write_setting(core, "110", "5000")));
  auto settings = run(ops::read_settings(core));
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_NE(std::find(settings->begin(), settings->end(), ops::Setting{"110", "5000"}), settings->end());
  // Detection asks the controller again instead of using the listing just read, hence the second
  // "$$" in the list of lines.
  EXPECT_EQ(run(ops::detect_unit_system(core)), ops::UnitSystem::Metric);

  // Offsets written, then read back, first in mm, then reported in inches.
  ASSERT_TRUE(run(ops::set_wcs_offset(core, "G55", 10, 20, std::nullopt)));
  ASSERT_TRUE(run(ops::set_wcs_offset(core, "G54", 1.5, 0, 3)));
  auto offsets = run(ops::read_wcs_offsets(core));
  ASSERT_TRUE(offsets) << offsets.error().display();
  EXPECT_EQ(offsets->size(), 6u);
  EXPECT_EQ(offsets->at("G54"), (std::vector<double>{1.5, 0, 3}));
  // G55 was written without Z, and the slot had none before, so its Z reads 0.
  EXPECT_EQ(offsets->at("G55"), (std::vector<double>{10, 20, 0}));
  ASSERT_TRUE(run(ops::write_setting(core, "13", "1")));
  EXPECT_EQ(run(ops::detect_unit_system(core)), ops::UnitSystem::Imperial);
  offsets = run(ops::read_wcs_offsets(core));
  ASSERT_TRUE(offsets);
  // The controller still prints 10 and 20; only the reading changed, as $13=1 turns them into 254
  // and 508 mm.
  EXPECT_EQ(offsets->at("G55"), (std::vector<double>{10 * 25.4, 20 * 25.4, 0}));
  EXPECT_EQ(events.wcs_maps().size(), 2u);

  auto parser_state = run(ops::read_parser_state(core));
  ASSERT_TRUE(parser_state);
  EXPECT_EQ(*parser_state, std::optional<std::string>("G55"));
  auto probe = run(ops::run_probe_cycle(core, "z", -10, 100));
  ASSERT_TRUE(probe);
  // The scripted contact at 1, 2, -4 is read as inches here, because setting 13 is still 1.
  EXPECT_EQ(*probe, (std::vector<double>{25.4, 50.8, -4 * 25.4}));
  EXPECT_EQ(events.probe_texts(), (Strings{"Probing Z...", "Probe triggered at (25.4, 50.8, -101.6)"}));

  auto homed = run(ops::home(core, Strings{"X"}, "G55"));
  ASSERT_TRUE(homed) << homed.error().display();
  ASSERT_TRUE(run(ops::jog(core, 1000, {{"x", 1}, {"y", -0.5}})));
  ASSERT_TRUE(run(ops::set_hold(core, true)));
  EXPECT_EQ(core->state().status, types::DeviceStatus::Hold);
  ASSERT_TRUE(run(ops::set_hold(core, false)));
  ASSERT_TRUE(run(ops::set_overrides(core, {120, 50, std::nullopt})));
  ASSERT_TRUE(run(ops::cancel_jog(core)));
  // The jog cancel is the last byte sent and gets no reply, so wait for it to cross the link
  // before comparing what arrived.
  ASSERT_TRUE(controller.wait_until([](const ScriptedController::Record& r) { return r.received.find('\x85') != std::string::npos; }));

  const Strings want = {"$I",          "$110=5000", "$$", "$$", "G10 L2 P2 X10.0 Y20.0", "G10 L2 P1 X1.5 Y0.0 Z3.0",
                        "$#",          "$13=1",     "$$", "$#", "$G",                    "G38.2 Z-10.0 F100",
                        "$HX",         "G4 P0.01",  "G54", "G55", "$J=G91 G21 F1000 X1.0 Y-0.5"};
  // Homing accounts for four of these lines: "$HX", the "G4 P0.01" dwell, then G54 and back to
  // G55. The jog names G21 itself, so its distances are in mm although the controller reports
  // inches.
  EXPECT_EQ(controller.lines(), want);
  // The realtime bytes went out whole and in order, between the lines and the status queries.
  std::string realtime;
  // The cast matters where char is signed: 0x90 would be negative there and fail the comparison.
  // Leaving out "?" drops the status queries, whose number depends on timing.
  for (char c : controller.received()) {
    auto b = static_cast<unsigned char>(c);
    if (c == '!' || c == '~' || b >= 0x80) realtime.push_back(c);
  }
  // Hold, resume, feed reset and two +10 % steps for 120, rapid 50 %, then the jog cancel.
  EXPECT_EQ(realtime, "!~\x90\x91\x91\x96\x85");
  EXPECT_TRUE(core->pending_commands().empty());
}

TEST(OpsRealLinks, OverAPseudoTerminal) {
  PtyPair pty;
  ScriptedController controller(pty.release_master());
  auto machine = std::make_shared<Machine>();
  // The lambda shares ownership of the machine, so the memory lasts as long as the responder that
  // uses it.
  controller.set_responder([machine](const std::string& line) { return machine->answer(line); });
  auto events = std::make_shared<OpsEvents>();
  auto core = session_on(session::SerialSpec{pty.slave_path(), 115200}, events);
  run(core->connect());
  drive_the_machine(core, *events, controller);
  run(core->disconnect());
}

TEST(OpsRealLinks, OverLoopbackTcp) {
  LoopbackServer server;
  server.serve();
  auto events = std::make_shared<OpsEvents>();
  auto core = session_on(session::TelnetSpec{"127.0.0.1", server.port()}, events);
  run(core->connect());
  auto controller = server.wait_for_controller(0);
  ASSERT_TRUE(controller);
  auto machine = std::make_shared<Machine>();
  // The controller exists only once the connection is accepted, so "$I" may arrive before this
  // line. The machine has no reply of its own for it, so nothing is lost.
  controller->set_responder([machine](const std::string& line) { return machine->answer(line); });
  drive_the_machine(core, *events, *controller);
  run(core->disconnect());
}

}  // namespace
