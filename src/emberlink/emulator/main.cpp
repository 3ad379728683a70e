// emberlink-grbl-emulator: a GRBL 1.1h (or grblHAL) controller on a pseudo-terminal or a loopback
// TCP port.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "emulator/server.hpp"

namespace {

constexpr const char* kHelp = R"(usage: emberlink-grbl-emulator [options]

A GRBL 1.1h controller model for testing hosts without a machine: 128-byte receive buffer
(bytes arriving while it is full are lost), 15-block planner, "ok" once a line is queued,
motion timed from distance, feed and acceleration, status reports, alarms, settings, probing,
homing, jogging, check mode, realtime commands and overrides, and injectable faults.

Serving (one client at a time):
  (default)            serve on a new pseudo-terminal; the first line on stdout is its path
  --link PATH          also keep a symlink PATH to the pseudo-terminal (stable across dropped
                       links) and print PATH instead
  --tcp PORT           serve on 127.0.0.1:PORT instead; 0 picks a free port. The first line on
                       stdout is the port number
  A client opening the link restarts the board: it prints the banner "Grbl 1.1h ['$' for help]".

Clock:
  --speed N            run motion, dwells and homing N times faster than real time (default 1,
                       at most 10000)
  --instant            every motion ends as soon as it is queued: each line is answered at once

Machine:
  --firmware KIND      grbl (default): GRBL 1.1h's default build; grblhal: grblHAL 1.1f as its
                       desktop simulator builds it (banner "GrblHAL 1.1f ['$' or '$HELP' for
                       help]", its "$I" lines, 1024-byte buffer, 100 planner blocks, 256-character
                       lines with spaces and comments counted, one answer to a CR LF, its error
                       lock-out, mist coolant, M6 as a manual tool change, its report fields)
  --rx-buffer N        receive buffer size in bytes (default 128, or 1024 with grblhal); "$I"
                       reports it in [OPT:V,15,N] (grblHAL: [OPT:VNML+,100,N,3,0])
  --state-file PATH    keep settings, offsets and startup lines in PATH across runs (default:
                       for the life of the process)
  --probe SURFACE      where a probe touches: AXIS=VALUE or AXIS<=VALUE (pin active at or below),
                       AXIS>=VALUE (at or above), e.g. Z=-5. Without it probing finds nothing
                       (ALARM:5 for G38.2/G38.4)
  --reset-pause MS     after a reset during motion (ALARM:3) the board is deaf this long and
                       loses what arrives, and after any other alarm it acts on nothing for this
                       long (default 500, grblhal 100)

Faults (repeatable; each line fault fires once; N counts received lines from 1):
  --fault drop-answer=N     never answer line N
  --fault nul=N             answer line N with "o\0k" (a NUL inside the ok)
  --fault error=N:CODE      answer line N with error:CODE
  --fault garbage=N[:HEX]   send garbage bytes after the answer to line N
  --fault stray-ok=N        send an extra "ok" after the answer to line N
  --fault silent=N          after line N answer nothing (input is still read) until a soft
                            reset, a new connection or the control command "clear"
  --fault drop-link=N       close the link after answering line N
  --fault reset=N           soft-reset after answering line N, as if sent 0x18
  --fault alarm=N:CODE      raise ALARM:CODE after answering line N, as a limit switch does:
                            motion stops, queued moves are lost (1 and 2 then need a reset)
  --fault slow=MS           hold every answer back MS milliseconds

Control channel:
  --control PORT       accept line commands on 127.0.0.1:PORT (0 picks one; stdout then shows
                       "control: PORT"). Each command is answered by one line ("ok",
                       "error: ..." or JSON):
                         any fault above without "--fault", with N or +K (K lines from now);
                         garbage, stray-ok, drop-link, reset and alarm without N act at once
                         summary                 the JSON summary
                         received                what the board took in since the last
                                                 "received", as a JSON array: each line as
                                                 it arrived (no terminator), each realtime
                                                 command but '?' as its one byte (\u00XX
                                                 above 0x7E); the last 10000 at most
                         link                    "connected" while a client holds the link,
                                                 else "waiting"
                         clear                   drop pending faults, end silence and slowness
                         probe AXIS=VALUE|none   move the probe surface
                         door open|close         the safety door switch
                         help

Summary:
  At exit (SIGINT, SIGTERM) and on SIGUSR1 one JSON line goes to stdout: lines_received,
  overflows (bytes lost to a full buffer), max_bytes_in_flight, protocol_violations and more.
  --summary-file PATH  also write the final summary to PATH

  --help               this text
)";

// A signal handler receives no pointer of its own, so it finds the server here. Null until the
// server has started and again once run() has returned; both handlers then do nothing.
emberlink::emulator::Server* g_server = nullptr;

// Does no more than call stop(): printing and file output are left to main after run() returns,
// because stdio is not async-signal-safe.
void on_stop_signal(int) {
  if (g_server) g_server->stop();
}
void on_summary_signal(int) {
  if (g_server) g_server->request_summary();
}

// Flushes after each line, since stdout is fully buffered when it is a pipe: a host waiting there
// for the path or port number would otherwise wait until the buffer filled or the process ended.
void announce(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Each call comes before main constructs the Server, so leaving through std::exit, which does not
// unwind locals, skips no server teardown. Status 2 tells a bad command line from a failed start,
// which gives 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "emberlink-grbl-emulator: %s\n(see --help)\n", message.c_str());
  std::exit(2);
}

long parse_int(const std::string& option, const char* text, long min, long max) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // Without the test for an empty text, "" would pass as 0, because end then points at the
  // terminator. The test of *end refuses "80x", where parsing stops at the x.
  if (errno != 0 || *text == '\0' || *end != '\0' || v < min || v > max)
    usage_error(option + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace emberlink::emulator;
  ServerOptions options;
  ControllerConfig config;
  std::string summary_file;
  bool speed_given = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument by moving i, captured by reference, so the loop does not see it
    // as an option. Whatever follows is taken, even text that begins with "--". Each call consumes
    // one argument, so an option calls it once.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--tcp") {
      options.tcp = true;
      options.tcp_port = static_cast<int>(parse_int(arg, value(), 0, 65535));
    } else if (arg == "--link") {
      options.link_path = value();
    } else if (arg == "--control") {
      // Any accepted value, 0 included, opens the control channel: the default of -1 means none
      // and lies outside the range.
      options.control_port = static_cast<int>(parse_int(arg, value(), 0, 65535));
    } else if (arg == "--speed") {
      const char* text = value();
      char* end = nullptr;
      config.speed = std::strtod(text, &end);
      // Written as !(speed > 0) so that "nan", which strtod accepts, is refused too: every ordered
      // comparison with NaN is false. "inf" fails the upper limit.
      if (*text == '\0' || *end != '\0' || !(config.speed > 0) || config.speed > 10000)
        usage_error("--speed needs a factor above 0 and at most 10000, e.g. 20");
      // Kept apart because the value in config.speed does not show whether the option was given;
      // "--speed 1" with --instant is refused as well.
      speed_given = true;
    } else if (arg == "--instant") {
      config.instant = true;
    } else if (arg == "--firmware") {
      const std::string kind = value();
      if (kind == "grbl") config.firmware = Firmware::Grbl;
      else if (kind == "grblhal") config.firmware = Firmware::GrblHal;
      else usage_error("--firmware is grbl or grblhal, not '" + kind + "'");
    } else if (arg == "--rx-buffer") {
      config.rx_buffer_size = static_cast<std::size_t>(parse_int(arg, value(), 16, 1 << 20));
    } else if (arg == "--state-file") {
      config.state_file = value();
    } else if (arg == "--probe") {
      const char* text = value();
      config.probe = parse_probe_surface(text);
      if (!config.probe) usage_error("--probe needs AXIS=VALUE, AXIS<=VALUE or AXIS>=VALUE, e.g. Z=-5");
    } else if (arg == "--reset-pause") {
      config.reset_pause = std::chrono::milliseconds(parse_int(arg, value(), 0, 60000));
    } else if (arg == "--fault") {
      std::string error;
      auto fault = parse_fault(value(), 0, error);
      if (!fault) usage_error("--fault: " + error);
      // Repeated faults add up in command-line order, whereas a repeated --probe or --speed keeps
      // its last value.
      config.faults.push_back(*fault);
    } else if (arg == "--summary-file") {
      summary_file = value();
    } else {
      usage_error("unknown option " + arg);
    }
  }
  // Checked after the loop, so the order in which the two options were given makes no difference.
  if (speed_given && config.instant) usage_error("--speed and --instant exclude each other");
  if (options.tcp && !options.link_path.empty()) usage_error("--link is for the pseudo-terminal, not --tcp");

  ::signal(SIGPIPE, SIG_IGN);
  Server server(options, config, announce);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "emberlink-grbl-emulator: %s\n", error.c_str());
    return 1;
  }
  // Set before the handlers are installed: a signal that found a null pointer would be swallowed
  // and the request to stop lost.
  g_server = &server;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // sigaction copies the structure, so changing the handler here leaves the three stop signals on
  // on_stop_signal.
  sa.sa_handler = on_summary_signal;
  ::sigaction(SIGUSR1, &sa, nullptr);

  const std::string summary = server.run();
  // The handlers stay installed after run(), so the pointer is cleared first: a second Ctrl-C
  // while the summary is written does nothing, and no signal reaches the server once it is
  // destroyed at the end of main.
  g_server = nullptr;
  announce(summary);
  if (!summary_file.empty()) {
    std::ofstream out(summary_file, std::ios::trunc);
    out << summary << '\n';
  }
  // Stopping by SIGINT, SIGTERM or SIGHUP also ends here, so the parent sees a normal exit and not
  // a death by signal.
  return 0;
}
