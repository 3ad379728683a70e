// One command in flight, shared between the operation that issued it, the command queue loop and
// the receive path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grbl/session/error.hpp"
#include "runtime/event.hpp"

namespace emberlink::grbl::session {

class RequestShared {
 public:
  explicit RequestShared(std::string command) : command(std::move(command)), ticket(next_ticket()) {}
  RequestShared(const RequestShared&) = delete;
  RequestShared& operator=(const RequestShared&) = delete;

  // The command line without its terminator.
  const std::string command;
  // Tags the request's line in the flow controller, so that the receive path hands the request
  // the answer (and the lines before it) of its own line and nobody else's. Never 0.
  const std::uint64_t ticket;
  // Set once the request is answered ("ok", an error line), dropped, timed out or cancelled.
  // Whoever sets it first wins; the receive path adds no line once it is set.
  runtime::AsyncEvent done;

  // Every response line routed to this request, in arrival order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void add_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  // Ends the request with an error instead of an answer (the link went, the controller reset).
  // False when it was done already; the first completion wins.
  bool fail(SessionError error) {
    {
      std::lock_guard lock(mutex_);
      if (done.is_set() || failure_) return false;
      failure_ = std::move(error);
    }
    done.set();
    return true;
  }
  std::optional<SessionError> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  static std::uint64_t next_ticket() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;          // guarded by mutex_
  std::optional<SessionError> failure_;     // guarded by mutex_
};

// The item of the command queue.
struct QueuedCommand {
  std::shared_ptr<RequestShared> request;
};

}  // namespace emberlink::grbl::session
