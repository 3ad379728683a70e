// The parking machinery shared by every waiting primitive.
//
// A primitive keeps its waiters in a WaitList under its own std::mutex. A waiting coroutine parks
// on a WaitNode it owns (it lives in the coroutine's frame or in a Waiter object). Whoever wakes
// it marks the node done and takes its parked completion under the mutex, then posts it after
// the mutex is released; the completion runs on the waiter's own executor (its task's strand).
// Completions are posted as continuations (asio::defer): never run inline, but when the waker is
// itself a worker the woken task tends to follow on the same thread instead of waking the other
// one, which keeps a task-to-task hand-over at about a microsecond.
// A cancelled wait is removed by the cancellation slot handler, which runs on the same strand,
// under the mutex: exactly one of the two (wake-up or cancellation) completes a parked node.
#pragma once

#include <cstddef>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace emberlink::runtime::detail {

// A suspended coroutine's completion, type-erased so that lists need not know handler types.
class Parked {
 public:
  // Posts the completion (with `ec`) to the waiter's executor and frees this object.
  virtual void post(std::error_code ec) noexcept = 0;

 protected:
  ~Parked() = default;
};

struct WaitNode {
  // Links of the owner's list; guarded by the owner's mutex.
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Set (under the owner's mutex) once the node has received what it waits for; a done node is
  // never parked again.
  bool done = false;
  // Primitive-defined flag under the owner's mutex (the notifier: "holds a permit").
  bool flag = false;
  // Set (under the owner's mutex) when a bounded wait's deadline passed; such a node is not
  // parked again either.
  bool expired = false;
  // Non-null while a coroutine is suspended on this node; taken by exactly one of wake-up or
  // cancellation.
  Parked* parked = nullptr;
};

// Intrusive FIFO list of nodes. Not synchronised: its owner's mutex guards it.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  WaitNode* front() const noexcept { return head_; }

  void push_back(WaitNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) tail_->next = &n;
    else head_ = &n;
    tail_ = &n;
    n.linked = true;
    ++size_;
  }

  void remove(WaitNode& n) noexcept {
    if (!n.linked) return;
    if (n.prev != nullptr) n.prev->next = n.next;
    else head_ = n.next;
    if (n.next != nullptr) n.next->prev = n.prev;
    else tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
    --size_;
  }

  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n != nullptr) remove(*n);
    return n;
  }

  // `to` takes `from`'s place in the list (a Waiter was moved).
  void replace(WaitNode& from, WaitNode& to) noexcept {
    to.prev = from.prev;
    to.next = from.next;
    to.linked = from.linked;
    if (!from.linked) return;
    if (to.prev != nullptr) to.prev->next = &to;
    else head_ = &to;
    if (to.next != nullptr) to.next->prev = &to;
    else tail_ = &to;
    from.prev = from.next = nullptr;
    from.linked = false;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// What park() needs from a primitive.
class WaitOwner {
 public:
  virtual std::mutex& wait_mutex() const noexcept = 0;
  // Under the mutex, just before suspending: return true when `node` needs no suspension (it is
  // done, or the primitive could satisfy it at once and marked it done); otherwise link it where
  // the primitive keeps its waiters and return false.
  virtual bool ready_or_enqueue_locked(WaitNode& node) noexcept = 0;
  // Under the mutex: the parked wait on `node` was cancelled before anybody woke it. Unlink it
  // and give back anything it held.
  virtual void cancelled_locked(WaitNode& node) noexcept = 0;

 protected:
  ~WaitOwner() = default;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  using Alloc = asio::recycling_allocator<ParkedHandler>;

  static ParkedHandler* make(Handler&& h) {
    Alloc alloc;
    ParkedHandler* p = alloc.allocate(1);
    return ::new (static_cast<void*>(p)) ParkedHandler(std::move(h));
  }

  void post(std::error_code ec) noexcept override {
    Handler h = std::move(handler_);
    free_self();
    auto ex = asio::get_associated_executor(h);
    asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

 private:
  explicit ParkedHandler(Handler&& h) : handler_(std::move(h)) {}
  void free_self() noexcept {
    this->~ParkedHandler();
    Alloc().deallocate(this, 1);
  }
  Handler handler_;
};

[[noreturn]] inline void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

inline bool is_cancelled(const asio::cancellation_state& st) noexcept {
  return st.cancelled() != asio::cancellation_type::none;
}

// Wake-up path: call under the owner's mutex; post the returned completion after unlocking.
inline Parked* take_done_locked(WaitNode& n) noexcept {
  n.done = true;
  return std::exchange(n.parked, nullptr);
}

inline void post_ok(Parked* p) noexcept {
  if (p != nullptr) p->post({});
}

// Suspends until `node` is done. Completes at once when the owner says it is ready; throws
// asio::system_error(operation_aborted) when the waiting task is cancelled first (after the
// owner has unlinked the node). A wake-up and a cancellation can cross: the node is then done
// and the task cancelled; callers that hold something for the node (a permit, the lock) check
// is_cancelled() after park() and give it back instead of keeping it for a dying task.
template <class Token>
auto park_with(WaitOwner& owner, WaitNode& node, Token token) {
  auto init = [&owner, &node](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Allocated before the node can be linked: if this throws, nothing refers to the node.
    Parked* parked = ParkedHandler<Handler>::make(std::move(handler));
    std::unique_lock lock(owner.wait_mutex());
    if (owner.ready_or_enqueue_locked(node)) {
      lock.unlock();
      parked->post({});
      return;
    }
    node.parked = parked;
    // The slot belongs to the waiting coroutine and is only touched on its strand; the emitter
    // (abort, first_of) runs there too, so this assignment cannot race with a cancellation.
    if (slot.is_connected()) {
      slot.assign([&owner, &node](asio::cancellation_type) {
        Parked* p = nullptr;
        {
          std::lock_guard g(owner.wait_mutex());
          if (node.parked == nullptr) return;  // woken already; that completion is on its way
          p = std::exchange(node.parked, nullptr);
          owner.cancelled_locked(node);
        }
        p->post(asio::error::operation_aborted);
      });
    }
  };
  return asio::async_initiate<Token, void(std::error_code)>(init, token);
}

inline auto park(WaitOwner& owner, WaitNode& node) { return park_with(owner, node, asio::use_awaitable); }

// park() completing with its code instead of throwing it: a wait that another party may end
// with a code of its own (a deadline's timed_out) tells the endings apart without an exception.
// A cancellation still completes with operation_aborted; the caller throws it.
inline auto park_for_code(WaitOwner& owner, WaitNode& node) {
  return park_with(owner, node, asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace emberlink::runtime::detail
