// A loopback TCP listener for tests that play a networked controller.
//
// `accept()` hands the test the raw socket of the next connection (for byte-exact checks);
// `serve()` instead answers every connection, now and later, with a ScriptedController, which
// is what a session test over TCP needs (reconnects included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scripted_controller.hpp"

namespace emberlink::testing {

class LoopbackServer {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal); port 0 picks a free port.
  explicit LoopbackServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // inet_pton returns 1 only if the text parses in that family, so the literal itself picks the
    // family: "::1" fails here and matches the IPv6 branch. A host name matches neither and
    // throws.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      throw std::runtime_error("not an address literal: " + address);
    }
    // Non-blocking, so that accept4 returns EAGAIN when no connection is queued and accept() can
    // keep its own deadline.
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
      // errno is saved first because close may overwrite it. The descriptor is closed here because
      // the destructor does not run when a constructor throws.
      int e = errno;
      ::close(fd_);
      throw std::runtime_error("bind/listen " + address + ": " + std::strerror(e));
    }
    // With port 0 the kernel chooses the port during bind, so the real number has to be read back
    // from the socket.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    address_ = address;
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    // The serving thread uses fd_, so it must be joined before the descriptor is closed.
    stop_serving();
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // The receive buffer of the connections accepted from now on (the kernel applies its minimum);
  // set before they connect, so that the window they are offered is that small from the start.
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  const std::string& address() const { return address_; }

  // The next connection's socket (the caller owns it), or -1 after `limit`.
  int accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Tried before the deadline is checked, so a connection already queued is returned even with
      // a zero limit.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return c;
      if (errno != EAGAIN && errno != EINTR) return -1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      // Each poll waits at most 50 ms, so a call with a 5 s limit notices the stop flag without
      // sitting out its full time.
      if (serving_stop_.load()) return -1;
    }
  }

  // Answers every connection with a ScriptedController from now on.
  void serve(ScriptedController::Answers answers = ScriptedController::Answers::Model) {
    // Cleared before the thread starts; a flag left set by an earlier stop would end the loop at
    // once.
    serving_stop_ = false;
    server_ = std::thread([this, answers] {
      while (!serving_stop_.load()) {
        int c = accept(std::chrono::milliseconds(100));
        if (c < 0) continue;
        // Locked only once a connection is there, so readers are not held up while the thread
        // waits.
        std::lock_guard lock(mutex_);
        controllers_.push_back(std::make_shared<ScriptedController>(c, answers));
      }
    });
  }
  void stop_serving() {
    serving_stop_ = true;
    if (server_.joinable()) server_.join();
  }

  // The controllers of the connections served so far, oldest first.
  std::vector<std::shared_ptr<ScriptedController>> controllers() const {
    std::lock_guard lock(mutex_);
    return controllers_;
  }
  // Counts from 0, so index 1 waits for the second connection, such as a reconnect. Gives nullptr
  // when the limit passes.
  std::shared_ptr<ScriptedController> wait_for_controller(std::size_t index,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (controllers_.size() > index) return controllers_[index];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  std::atomic<bool> serving_stop_{false};
  std::thread server_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedController>> controllers_;
};

// Reads from a raw socket until `count` bytes arrived or `limit` passed.
inline std::string read_socket(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    // Never reads past `count`, so later bytes stay in the socket for the next call: for 5000
    // bytes, a full first read of 4096 leaves at most 904 for the second.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return out;
}

inline bool write_socket(int fd, const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return PtyPair::write_all(fd, bytes.data(), bytes.size(), limit);
}

}  // namespace emberlink::testing
