// One command in flight, shared between the operation that issued it, the command queue loop and
// the receive path.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event.hpp"

namespace emberlink::grbl::session {

class RequestShared {
 public:
  explicit RequestShared(std::string command) : command(std::move(command)) {}
  RequestShared(const RequestShared&) = delete;
  RequestShared& operator=(const RequestShared&) = delete;

  // The command line without its terminator.
  const std::string command;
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

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// The item of the command queue.
struct QueuedCommand {
  std::shared_ptr<RequestShared> request;
};

}  // namespace emberlink::grbl::session
