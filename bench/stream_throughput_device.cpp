// A GRBL-like controller for the streaming benchmark that is never the slowest party: it
// answers every received line with "ok" at once and every "?" with a status report, in one
// write per received chunk, from a single thread blocked in poll() between chunks.
//
// It models a 128-byte receive buffer: every non-realtime byte received counts as held until
// the line it belongs to has been answered. The check runs when a chunk has been read and
// before any line in it is answered, so a host that ever has more than 128 bytes in flight
// is caught whenever its excess arrives in one read (an over-eager host always does: it
// writes ahead without waiting for answers).
//
//   stream_throughput_device tcp    listens on 127.0.0.1, prints "tcp 127.0.0.1 <port>"
//   stream_throughput_device pty    opens a pseudo-terminal, prints "pty <slave path>"
//
// One client is served at a time (TCP: one connection after another). When standard input
// reaches end of file, the device prints its counters as one JSON line and exits.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pty.h>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t rx_capacity = 128;
constexpr std::string_view status_report = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
constexpr std::string_view build_info = "[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\nok\r\n";
constexpr std::string_view welcome = "\r\nGrbl 1.1h ['$' for help]\r\n";

struct Counters {
  unsigned long long lines = 0;      // answered lines (empty ones included, as GRBL does)
  unsigned long long bytes = 0;      // non-realtime bytes received
  unsigned long long polls = 0;      // "?" answered
  unsigned long long resets = 0;     // 0x18 received
  unsigned long long overflows = 0;  // reads that found more than rx_capacity bytes held
  unsigned long long reads = 0;
  std::size_t max_held = 0;
};

bool is_realtime(unsigned char c) { return c == '?' || c == '!' || c == '~' || c == 0x18 || c >= 0x80; }

// The controller's view of one link: the line being received and the bytes it holds.
struct Controller {
  Counters counters;
  std::size_t held = 0;       // bytes received and not yet released by an answer
  std::size_t line_len = 0;   // bytes of the current line, terminator excluded
  char head[4] = {};          // the first bytes of the line: enough to recognise "$I"

  void reset_line() { line_len = 0; }

  // Answers everything one chunk completes, appending the answers to out.
  void feed(const unsigned char* data, std::size_t n, std::string& out) {
    ++counters.reads;
    std::size_t incoming = 0;
    for (std::size_t i = 0; i < n; ++i) incoming += is_realtime(data[i]) ? 0 : 1;
    held += incoming;
    counters.bytes += incoming;
    if (held > counters.max_held) counters.max_held = held;
    if (held > rx_capacity) ++counters.overflows;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = data[i];
      if (c == '\n' || c == '\r') {
        const bool build_query = line_len == 2 && head[0] == '$' && (head[1] == 'I' || head[1] == 'i');
        out.append(build_query ? build_info : std::string_view("ok\r\n"));
        ++counters.lines;
        held -= line_len + 1;
        line_len = 0;
      } else if (c == '?') {
        out.append(status_report);
        ++counters.polls;
      } else if (c == 0x18) {
        // A soft reset forgets everything in flight, as the firmware does.
        ++counters.resets;
        held = 0;
        line_len = 0;
        out.append(welcome);
      } else if (!is_realtime(c)) {
        if (line_len < sizeof head) head[line_len] = static_cast<char>(c);
        ++line_len;
      }
    }
  }
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stream_throughput_device: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void set_nonblocking(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

void print_counters(const Counters& c) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"lines\": %llu, \"bytes\": %llu, \"polls\": %llu, \"resets\": %llu, \"overflows\": %llu, "
      "\"reads\": %llu, \"max_held\": %zu, \"cpu_user\": %.6f, \"cpu_sys\": %.6f}\n",
      c.lines, c.bytes, c.polls, c.resets, c.overflows, c.reads, c.max_held,
      seconds(usage.ru_utime), seconds(usage.ru_stime));
  std::fflush(stdout);
}

// Writes what it can without blocking; the rest stays in out for the next POLLOUT.
// Returns false when the link is gone.
bool flush_some(int fd, std::string& out) {
  while (!out.empty()) {
    const ssize_t w = ::write(fd, out.data(), out.size());
    if (w > 0) {
      out.erase(0, static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

int open_listener(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(fd, 4) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "tcp" && mode != "pty") {
    std::fprintf(stderr, "usage: stream_throughput_device tcp|pty\n");
    return 2;
  }
  int listener = -1;  // TCP only
  int link = -1;      // the connection or the pty master
  int keep_slave = -1;
  if (mode == "tcp") {
    unsigned short port = 0;
    listener = open_listener(port);
    std::printf("tcp 127.0.0.1 %u\n", port);
  } else {
    int master = -1;
    char name[128] = {};
    if (::openpty(&master, &keep_slave, name, nullptr, nullptr) != 0) die("openpty");
    // Raw from the start, so that a client that does not set the line discipline itself still
    // gets bytes unchanged. The device holds the slave open itself: with no slave open, the
    // master reports a hang-up between clients instead of waiting for the next.
    termios t{};
    if (::tcgetattr(keep_slave, &t) != 0) die("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(keep_slave, TCSANOW, &t) != 0) die("tcsetattr");
    set_nonblocking(master);
    link = master;
    std::printf("pty %s\n", name);
  }
  std::fflush(stdout);

  Controller controller;
  std::string out;
  out.reserve(1 << 16);
  static unsigned char buffer[1 << 16];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {-1, 0, 0}};
    if (link >= 0) {
      fds[1] = {link, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    } else {
      fds[1] = {listener, POLLIN, 0};
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (r <= 0) break;  // the driver is done with this device
    }
    if (link < 0) {
      if (fds[1].revents & POLLIN) {
        link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (link < 0) die("accept");
        const int one = 1;
        ::setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        controller.held = 0;
        controller.reset_line();
      }
      continue;
    }
    bool gone = false;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Drain everything that is there: one answer write per burst, not per line.
      for (;;) {
        const ssize_t r = ::read(link, buffer, sizeof buffer);
        if (r > 0) {
          controller.feed(buffer, static_cast<std::size_t>(r), out);
          if (static_cast<std::size_t>(r) < sizeof buffer) break;
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          // End of file or a failed read: the connection is over. A pty master does not get
          // here while the device holds its own slave open; if it does, the device stops
          // rather than spin on the error.
          gone = true;
          break;
        }
      }
    }
    if (!gone && !flush_some(link, out)) gone = true;
    if (gone) {
      if (mode == "pty") break;
      ::close(link);
      link = -1;
      out.clear();
    }
  }
  print_counters(controller.counters);
  if (keep_slave >= 0) ::close(keep_slave);
  if (link >= 0) ::close(link);
  if (listener >= 0) ::close(listener);
  return 0;
}
