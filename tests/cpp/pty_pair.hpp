// A pseudo-terminal pair that stands in for a USB-serial adapter in tests.
//
// The transport opens `slave_path()` like any serial device; the test (or a ScriptedController)
// plays the controller on the master side. Both sides start in raw mode so that nothing is
// echoed, translated or held back for line editing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace emberlink::testing {

// One write that never raises SIGPIPE on a socket whose peer has gone (ptys fall back to write).
inline ssize_t write_some(int fd, const void* data, std::size_t size) {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
  return n;
}

class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    path_ = name;
    make_raw(master_);
    make_raw(slave_);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() {
    close_master();
    close_slave();
  }

  const std::string& slave_path() const { return path_; }
  int master_fd() const { return master_; }

  // Gives the master to a ScriptedController (which then closes it); the pair forgets it.
  int release_master() {
    int fd = master_;
    master_ = -1;
    return fd;
  }

  // The test's own slave descriptor keeps the slave side alive between transport opens, so
  // that bytes written by the master are not discarded while no transport holds the port.
  // Closing it leaves the transport as the slave's only user.
  void close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // The controller "unplugs": the slave side is hung up for every opener.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Writes every byte (polling while the pty buffer is full); false on error or time-out.
  bool write_master(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return write_all(master_, bytes.data(), bytes.size(), limit);
  }

  // True once the transport has written something the master can read.
  bool wait_readable(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & POLLIN) != 0;
  }

  // Reads from the master until `count` bytes arrived or `limit` passed; returns what came.
  std::string read_master(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return out;
  }

  static bool write_all(int fd, const char* data, std::size_t size, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (size > 0) {
      ssize_t n = write_some(fd, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  static void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace emberlink::testing
