// The session's link: whether it wants one, how it stands, and the background tasks that keep it.
// Private to the session layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grbl/session/locked.hpp"
#include "grbl/transport_status.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace emberlink::grbl::session {

class LinkState {
 public:
  // The session wants to be connected: set by connect, cleared by cleanup. The keep-connected
  // loop, the command queue loop and the status polls end once it is false.
  bool wanted() const { return wanted_.load(); }
  void set_wanted(bool wanted) { wanted_.store(wanted); }

  // The status last reported through connection_status (stored before the event is sent).
  TransportStatus status() const { return status_.get(); }
  void set_status(TransportStatus status) { status_.set(status); }

  // The keep-connected loop and the command queue loop of the current connect(); replaced
  // together, taken together by the teardown. Handles the caller gets back are destroyed by it,
  // outside the lock (dropping a handle only detaches its task).
  void store_loops(runtime::TaskHandle connection, runtime::TaskHandle command) {
    auto old = tasks_.with([&](Tasks& t) {
      return std::pair{std::exchange(t.connection, std::move(connection)), std::exchange(t.command, std::move(command))};
    });
  }
  // The keep-connected loop first: it is the one that would start another receive loop.
  std::vector<runtime::TaskHandle> take_loops() {
    return tasks_.with([](Tasks& t) {
      std::vector<runtime::TaskHandle> loops;
      for (auto* slot : {&t.connection, &t.command})
        if (auto task = std::exchange(*slot, std::nullopt)) loops.push_back(std::move(*task));
      return loops;
    });
  }
  // The receive loop of the open link, one at most.
  void store_receive(runtime::TaskHandle task) {
    auto old = tasks_.with([&](Tasks& t) { return std::exchange(t.receive, std::move(task)); });
  }
  std::optional<runtime::TaskHandle> take_receive() {
    return tasks_.with([](Tasks& t) { return std::exchange(t.receive, std::nullopt); });
  }

  // Chunks received on any link: the poll loop's silence check compares the count across polls.
  void count_chunk() { chunks_.fetch_add(1); }
  std::uint64_t chunks() const { return chunks_.load(); }

  // Status polls of a job in a row that no answer followed; any answer in a poll's window
  // starts the count again, and so does every job start.
  std::uint32_t count_unanswered_poll() { return unanswered_polls_.fetch_add(1) + 1; }
  void clear_unanswered_polls() { unanswered_polls_.store(0); }
  std::uint32_t unanswered_polls() const { return unanswered_polls_.load(); }
  void set_unanswered_polls(std::uint32_t count) { unanswered_polls_.store(count); }

  // connect and cleanup run one at a time, so two of them never leave two sets of loops behind.
  runtime::AsyncMutex& lifecycle_lock() { return lifecycle_lock_; }

 private:
  struct Tasks {
    std::optional<runtime::TaskHandle> connection;
    std::optional<runtime::TaskHandle> command;
    std::optional<runtime::TaskHandle> receive;
  };

  std::atomic<bool> wanted_{false};
  Locked<TransportStatus> status_{TransportStatus::Unknown};
  Locked<Tasks> tasks_;
  std::atomic<std::uint64_t> chunks_{0};
  std::atomic<std::uint32_t> unanswered_polls_{0};
  runtime::AsyncMutex lifecycle_lock_;
};

}  // namespace emberlink::grbl::session
