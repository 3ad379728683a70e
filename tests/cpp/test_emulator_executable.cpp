// emberlink-grbl-emulator as a user runs it: on a pseudo-terminal and on loopback TCP, with its
// control channel, its summary at exit and its command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// Runs the emulator binary as a child process and checks it from outside: through the lines it
// prints, its G-code link, its control socket and its exit status. Each serving test reads stdout
// in a fixed order, because the device path or TCP port comes first and the control port second,
// and then opens both channels. One shared sequence of requests checks pty and TCP alike; each
// transport adds its own cases of clients leaving. Reads poll in short slices against a common
// limit, so a silent emulator shows up as a failed expectation.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);  // only catches hangs

// The emulator as a child process with its stdout on a pipe.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is redirected. The child keeps the test's stderr, so its error messages still
    // reach the test log.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Done before any pointer is collected, because inserting moves the strings. argv[0] is the
    // program's own path by convention, so the real options start at index 1.
    args.insert(args.begin(), EMBERLINK_EMULATOR_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, EMBERLINK_EMULATOR_EXE, &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    // The parent then gives up its write end of the pipe. While it stayed open, read() could not
    // report end of stream after the child's exit, and line() would run into its limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  // A test that leaves early through an ASSERT still has a positive pid_, so the child is killed
  // and reaped here. After terminate() pid_ is -1 and this is skipped, which keeps the signal from
  // reaching a reused process id.
  ~Emulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The next stdout line, or "" after the limit or at end of stream.
  std::string line() {
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
      // Buffered text is served before the pipe is read again: one read can bring several lines,
      // and those after the first wait here for later calls.
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string l = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return l;
      }
      if (Clock::now() > deadline) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // Text without a closing newline at end of stream stays in the buffer and is not returned.
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends SIGTERM and returns the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    // A child that has already exited remains a zombie until this wait, so the signal changes
    // nothing and its own exit status is collected. CommandLine relies on that.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal has no exit status; -1 stands for it and matches neither the 0 nor the 2
    // that tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  // Stays open after terminate(), so the summary printed at exit can still be read with line().
  int stdout_ = -1;
  std::string buffer_;
};

// Takes the port in host byte order. The caller owns the returned descriptor; -1 means that nobody
// accepted.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_pty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Raw mode is needed for exact comparisons: the default terminal settings would turn "\r" into
  // "\n", echo the emulator's output back to it and hold input until a line is complete.
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// ASSERT needs a function returning void, and it leaves only this helper: after a failed write the
// caller carries on with the test marked as failed.
void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Reads from `fd` until `wanted` has appeared (returns all read) or the limit passes.
std::string read_until(int fd, const std::string& wanted, std::string* closed = nullptr) {
  std::string got;
  const auto deadline = Clock::now() + kLimit;
  // Anything that arrives in the same read after `wanted` is returned too. Callers that pass a
  // text which never comes use this to wait for the other side to close.
  while (got.find(wanted) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Both results count as closed: a TCP peer that leaves normally gives 0, while a pty whose
    // other side is gone can give an error instead.
    if (n <= 0) {
      if (closed) *closed = "closed";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Waiting for the answer's newline before returning keeps commands and answers paired on the one
// control connection.
std::string control(int fd, const std::string& command) {
  send_text(fd, command + "\n");
  return read_until(fd, "\n");
}

// Asks `command` until its answer contains `wanted`; false if the limit passed first.
bool eventually_answers(int ctl, const std::string& command, const std::string& wanted) {
  const auto deadline = Clock::now() + kLimit;
  while (control(ctl, command).find(wanted) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

void exercise(int link, int ctl) {
  EXPECT_NE(read_until(link, "['$' for help]\r\n").find("Grbl 1.1h"), std::string::npos);
  send_text(link, "$I\n");
  EXPECT_NE(read_until(link, "ok\r\n").find("[OPT:V,15,128]\r\nok\r\n"), std::string::npos);
  EXPECT_EQ(control(ctl, "drop-answer=+2"), "ok\n");
  EXPECT_EQ(control(ctl, "drop-answer=1"), "error: line 1 was already received\n");
  EXPECT_EQ(control(ctl, "bogus"), "error: unknown fault 'bogus'\n");
  send_text(link, "G0X-1\nG0X-2\nG0X-3\n");
  std::string out = read_until(link, "ok\r\nok\r\n");
  // A status query read together with lines is answered before them, so it goes on its own.
  send_text(link, "?");
  out += read_until(link, ">\r\n");
  EXPECT_EQ(out.substr(0, 8), "ok\r\nok\r\n") << out;
  EXPECT_EQ(out.find("ok\r\nok\r\nok"), std::string::npos) << out;
  const std::string summary = control(ctl, "summary");
  EXPECT_EQ(summary.rfind("{\"lines_received\":4,", 0), 0u) << summary;
  EXPECT_NE(summary.find("\"faults_fired\":1,"), std::string::npos) << summary;
  EXPECT_EQ(control(ctl, "received"), "[\"$I\",\"G0X-1\",\"G0X-2\",\"G0X-3\"]\n");
  EXPECT_EQ(control(ctl, "received"), "[]\n");
  EXPECT_EQ(control(ctl, "link"), "connected\n");
}

TEST(EmulatorExecutable, ServesOnAPseudoTerminal) {
  Emulator emu({"--instant", "--control", "0"});
  const std::string path = emu.line();
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
  const std::string control_line = emu.line();
  ASSERT_EQ(control_line.rfind("control: ", 0), 0u) << control_line;
  // "control: " is nine characters long, so the port number starts at index 9.
  const int ctl = connect_loopback(std::stoi(control_line.substr(9)));
  ASSERT_GE(ctl, 0);
  const int link = open_pty(path);
  ASSERT_GE(link, 0);
  exercise(link, ctl);

  // A dropped link destroys the pty; a new one is announced and serves again.
  EXPECT_EQ(control(ctl, "drop-link"), "ok\n");
  std::string closed;
  read_until(link, "never", &closed);
  EXPECT_EQ(closed, "closed");
  ::close(link);
  const std::string next = emu.line();
  ASSERT_EQ(next.rfind("/dev/", 0), 0u) << next;
  const int again = open_pty(next);
  ASSERT_GE(again, 0);
  EXPECT_NE(read_until(again, "['$' for help]\r\n").find("Grbl 1.1h"), std::string::npos);
  ::close(again);
  // The client's going is seen, so the next one to open the link is a new connection.
  EXPECT_TRUE(eventually_answers(ctl, "link", "waiting"));
  ::close(ctl);

  EXPECT_EQ(emu.terminate(), 0);
  const std::string final_summary = emu.line();
  // Still four lines: the count survived the dropped link, and the second client sent none.
  EXPECT_EQ(final_summary.rfind("{\"lines_received\":4,", 0), 0u) << final_summary;
}

TEST(EmulatorExecutable, TheNextClientOfAPtyGetsNothingTheLastOneLeft) {
  Emulator emu({"--instant", "--control", "0"});
  const std::string path = emu.line();
  const std::string control_line = emu.line();
  const int ctl = connect_loopback(std::stoi(control_line.substr(9)));
  ASSERT_GE(ctl, 0);
  int link = open_pty(path);
  ASSERT_GE(link, 0);
  read_until(link, "['$' for help]\r\n");
  // Requests whose answers this client never reads: it goes at once. What it wrote still
  // reaches the board.
  send_text(link, "$I\n$G\n?");
  ::close(link);
  ASSERT_TRUE(eventually_answers(ctl, "link", "waiting"));
  // The two lines are "$I" and "$G"; the status request does not count.
  EXPECT_TRUE(eventually_answers(ctl, "summary", "\"lines_received\":2,"));
  link = open_pty(path);
  ASSERT_GE(link, 0);
  send_text(link, "?");
  const std::string got = read_until(link, ">\r\n");
  // The match is anchored at the first byte, so a leftover answer or report ahead of the banner,
  // or between it and the new report, would fail here.
  EXPECT_EQ(got.rfind("\r\nGrbl 1.1h ['$' for help]\r\n<Idle|", 0), 0u) << got;
  ::close(link);
  ::close(ctl);
  EXPECT_EQ(emu.terminate(), 0);
}

TEST(EmulatorExecutable, LinkPathSurvivesADroppedLink) {
  // The process id keeps test runs that share a temporary directory apart.
  const std::string link_path = ::testing::TempDir() + "emulator_link_" + std::to_string(::getpid());
  Emulator emu({"--instant", "--link", link_path, "--fault", "drop-link=1", "--control", "0"});
  ASSERT_EQ(emu.line(), link_path);
  const std::string control_line = emu.line();
  const int ctl = connect_loopback(std::stoi(control_line.substr(9)));
  ASSERT_GE(ctl, 0);
  int link = open_pty(link_path);
  ASSERT_GE(link, 0);
  read_until(link, "['$' for help]\r\n");
  send_text(link, "G0Z-1\n");
  std::string closed;
  EXPECT_EQ(read_until(link, "never", &closed), "ok\r\n");  // answered, then the link goes
  EXPECT_EQ(closed, "closed");
  ::close(link);
  EXPECT_EQ(emu.line(), link_path);  // the same path, now to a new pty
  link = open_pty(link_path);
  ASSERT_GE(link, 0);
  read_until(link, "['$' for help]\r\n");
  // The probe surface moves while it runs.
  EXPECT_EQ(control(ctl, "probe Z=-2"), "ok\n");
  EXPECT_EQ(control(ctl, "probe nowhere"), "error: probe needs AXIS=VALUE, AXIS>=VALUE or none\n");
  // The move aims at Z-5, but the surface set to Z-2 stops it, so the report gives -2.000 and ":1"
  // for contact. The refused command in between left that surface in place.
  send_text(link, "G38.2Z-5F100\n");
  EXPECT_EQ(read_until(link, "ok\r\n"), "[PRB:0.000,0.000,-2.000:1]\r\nok\r\n");
  ::close(link);
  ::close(ctl);
  EXPECT_EQ(emu.terminate(), 0);
  EXPECT_NE(::access(link_path.c_str(), F_OK), 0);  // the link goes with the emulator
}

TEST(EmulatorExecutable, ServesOnLoopbackTcpOneClientAtATime) {
  Emulator emu({"--tcp", "0", "--speed", "20", "--control", "0"});
  const int port = std::stoi(emu.line());
  const std::string control_line = emu.line();
  const int ctl = connect_loopback(std::stoi(control_line.substr(9)));
  ASSERT_GE(ctl, 0);
  const int link = connect_loopback(port);
  ASSERT_GE(link, 0);
  exercise(link, ctl);

  // A second client is turned away while the first is served.
  const int second = connect_loopback(port);
  ASSERT_GE(second, 0);
  std::string closed;
  // A timeout would also return an empty text; `closed` is what shows that the client was really
  // turned away.
  EXPECT_EQ(read_until(second, "Grbl", &closed), "");
  EXPECT_EQ(closed, "closed");
  ::close(second);

  // Moves take time at --speed 20 and end.
  send_text(link, "G1X-10F600\n");
  read_until(link, "ok\r\n");
  std::string state;
  const auto deadline = Clock::now() + kLimit;
  // "ok" only says that the move was queued, so its end has to be polled for. Each "?" waits for
  // its report before the next is sent.
  while (Clock::now() < deadline) {
    send_text(link, "?");
    state = read_until(link, ">\r\n");
    if (state.find("<Idle|MPos:-10.000") != std::string::npos) break;
  }
  EXPECT_NE(state.find("<Idle|MPos:-10.000"), std::string::npos) << state;

  // The client leaves; the next one gets a fresh banner.
  ::close(link);
  int next = -1;
  std::string banner;
  // Until the emulator has noticed that the first client left, a new connection can be turned away
  // without a banner, so the loop closes it and tries again.
  for (auto until = Clock::now() + kLimit; Clock::now() < until && banner.find("Grbl") == std::string::npos;) {
    if (next >= 0) ::close(next);
    next = connect_loopback(port);
    banner = read_until(next, "['$' for help]\r\n");
  }
  EXPECT_NE(banner.find("Grbl 1.1h"), std::string::npos);
  ::close(next);
  ::close(ctl);
  EXPECT_EQ(emu.terminate(), 0);
  EXPECT_EQ(emu.line().rfind("{\"lines_received\":", 0), 0u);
}

TEST(EmulatorExecutable, ServesAsGrblHal) {
  Emulator emu({"--tcp", "0", "--instant", "--firmware", "grblhal"});
  const int link = connect_loopback(std::stoi(emu.line()));
  ASSERT_GE(link, 0);
  EXPECT_EQ(read_until(link, "help]\r\n"), "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n");
  send_text(link, "$I\n");
  const std::string info = read_until(link, "ok\r\n");
  EXPECT_NE(info.find("[OPT:VNML+,100,1024,3,0]\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("[FIRMWARE:grblHAL]\r\n"), std::string::npos) << info;
  send_text(link, "?");
  EXPECT_NE(read_until(link, ">\r\n").find("|Bf:100,1023|"), std::string::npos);
  ::close(link);
  EXPECT_EQ(emu.terminate(), 0);
}

TEST(EmulatorExecutable, CommandLine) {
  {
    Emulator emu({"--help"});
    EXPECT_EQ(emu.line().rfind("usage: emberlink-grbl-emulator", 0), 0u);
  }
  struct Case {
    std::vector<std::string> args;
  };
  const Case bad[] = {{{"--speed", "0"}}, {{"--speed", "2", "--instant"}}, {{"--tcp", "70000"}},
                      {{"--fault", "explode=1"}}, {{"--probe", "Q=1"}}, {{"--frobnicate"}}, {{"--tcp"}},
                      {{"--firmware", "marlin"}}};
  for (const auto& c : bad) {
    Emulator emu(c.args);
    EXPECT_EQ(emu.line(), "");  // nothing on stdout, and it exits
    EXPECT_EQ(emu.terminate(), 2) << c.args[0];
  }
}

}  // namespace
