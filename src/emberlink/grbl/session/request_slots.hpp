// The commands that wait for an answer, and the way to the command queue. Private to the session
// layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "grbl/session/locked.hpp"
#include "grbl/session/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"

namespace emberlink::grbl::session {

// The two slots the receive path hands unowned lines to, and the queued requests not yet taken.
//
// Invariants, all under one mutex so that the receive path sees the slots as one state:
//  - `interactive` precedes `queued`: while the exclusive path waits for an answer, lines that
//    belong to nobody in particular are its own.
//  - A slot holds a request only while the coroutine that filled it serves it (see
//    detail::SlotGuard); it clears its own request and never one that replaced it.
//  - `open` lists the requests queued and not yet taken by the command queue loop, so that
//    cancel and disconnect can complete them; entries of requests that are gone are dropped
//    whenever the list is touched to add one.
class RequestSlots {
 public:
  enum class Slot { Interactive, Queued };

  // `queue` is the sending end until the first connect (a closed one: sends fail).
  explicit RequestSlots(runtime::Sender<QueuedCommand> queue) : queue_(std::move(queue)) {}

  // The request the receive path feeds: interactive first, then queued.
  std::shared_ptr<RequestShared> current() const {
    std::lock_guard lock(mutex_);
    return interactive_ ? interactive_ : queued_;
  }
  // The request in either slot whose ticket is `ticket`, if any.
  std::shared_ptr<RequestShared> with_ticket(std::uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    if (interactive_ && interactive_->ticket == ticket) return interactive_;
    return queued_ && queued_->ticket == ticket ? queued_ : nullptr;
  }
  std::shared_ptr<RequestShared> in(Slot slot) const {
    std::lock_guard lock(mutex_);
    return slot == Slot::Interactive ? interactive_ : queued_;
  }

  // Puts `request` in `slot`; the request it replaces is released outside the lock.
  void fill(Slot slot, std::shared_ptr<RequestShared> request) {
    {
      std::lock_guard lock(mutex_);
      std::swap(slot_of(slot), request);
    }
    // `request` now holds the replaced one, released here
  }
  // Empties `slot` if it still holds `request`.
  void clear(Slot slot, const std::shared_ptr<RequestShared>& request) {
    std::shared_ptr<RequestShared> old;  // declared first: released after the lock
    std::lock_guard lock(mutex_);
    if (slot_of(slot) == request) old = std::exchange(slot_of(slot), nullptr);
  }

  // The requests in both slots (which stay filled: their serving coroutines empty them), and when
  // `with_open` also every listed request still alive, the list being taken.
  std::vector<std::shared_ptr<RequestShared>> take_waiting(bool with_open) {
    std::vector<std::weak_ptr<RequestShared>> listed;
    std::vector<std::shared_ptr<RequestShared>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting = {interactive_, queued_};
      if (with_open) listed = std::exchange(open_, {});
    }
    for (auto& weak : listed)
      if (auto request = weak.lock()) waiting.push_back(std::move(request));
    return waiting;
  }

  // The open list.
  void add_open(const std::shared_ptr<RequestShared>& request) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
    open_.push_back(request);
  }
  // A request that never reached the queue.
  void drop_open(const std::shared_ptr<RequestShared>& request) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& weak) { return weak.expired() || weak.lock() == request; });
  }
  // A request the command queue loop took.
  void mark_taken(const std::shared_ptr<RequestShared>& request) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& weak) { return weak.lock() == request; });
    if (it != open_.end()) open_.erase(it);
  }
  std::vector<std::weak_ptr<RequestShared>> take_open() {
    std::lock_guard lock(mutex_);
    return std::exchange(open_, {});
  }
  std::vector<std::weak_ptr<RequestShared>> open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // The command queue's sending end, replaced by every connect (which closes the previous
  // queue). False when the queue is closed.
  bool send(QueuedCommand command) {
    return queue_.with([&](runtime::Sender<QueuedCommand>& tx) { return tx.send(std::move(command)); });
  }
  void replace_queue(runtime::Sender<QueuedCommand> tx) { queue_.set(std::move(tx)); }

  // One writer of command lines at a time: held by the exclusive path for its whole exchange and
  // by a job's sender while a line waits for room and is written.
  runtime::AsyncMutex& command_lock() { return command_lock_; }

 private:
  std::shared_ptr<RequestShared>& slot_of(Slot slot) { return slot == Slot::Interactive ? interactive_ : queued_; }

  mutable std::mutex mutex_;
  std::shared_ptr<RequestShared> interactive_;       // guarded by mutex_
  std::shared_ptr<RequestShared> queued_;            // guarded by mutex_
  std::vector<std::weak_ptr<RequestShared>> open_;   // guarded by mutex_
  Locked<runtime::Sender<QueuedCommand>> queue_;
  runtime::AsyncMutex command_lock_;
};

}  // namespace emberlink::grbl::session
