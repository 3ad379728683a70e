// An unbounded multi-producer, single-consumer channel.
//
// Rules:
//  - Values arrive in the order each sender sent them; send() never blocks and never waits.
//  - The channel closes for the receiver when the last Sender is destroyed: recv() then returns
//    the values still queued and after them nullopt.
//  - The channel closes for senders when the Receiver is destroyed or close()d: send() returns
//    false and drops the value. After close() the receiver can still drain what was queued;
//    destroying the receiver discards it.
//  - Senders may be used from any thread; the receiver belongs to one task at a time.
//  - A receiver may name a consumer that runs on the sender's thread (deliver_inline): a send
//    made on the receiver's own loop while the receiver is parked with nothing queued calls it
//    there and then instead of queuing the value and waking the receiving task. The receiver
//    hands what it receives to the same consumer, so every value meets the consumer once, in
//    send order. Such a delivery runs while the receiving task is parked and on its thread, so
//    the two never run at the same time, and a receiving task that was aborted (and joined) is
//    no longer parked: nothing is delivered to its consumer any more.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace emberlink::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
 public:
  std::mutex& wait_mutex() const noexcept override { return mutex_; }

  bool ready_or_enqueue_locked(WaitNode& node) noexcept override {
    if (!queue_.empty() || senders_ == 0 || closed_) {
      node.done = true;
      return true;
    }
    waiting_ = &node;
    return false;
  }

  void cancelled_locked(WaitNode& node) noexcept override {
    if (waiting_ == &node) waiting_ = nullptr;
  }

  // Wakes the receiver if it is parked; call under mutex_, post the result after unlocking.
  Parked* take_receiver_locked() noexcept {
    if (waiting_ == nullptr) return nullptr;
    return take_done_locked(*std::exchange(waiting_, nullptr));
  }

  mutable std::mutex mutex_;
  // Guarded by mutex_. Sent and not yet received, oldest first.
  std::deque<T> queue_;
  // Guarded by mutex_. Live Sender objects; 0 closes the channel for the receiver.
  std::size_t senders_ = 0;
  // Guarded by mutex_. The receiver is gone or called close(): sends are refused.
  bool closed_ = false;
  // Guarded by mutex_. The receiver's node while it is parked in recv().
  WaitNode* waiting_ = nullptr;
  // Guarded by mutex_. The receiver's inline consumer and the loop it runs on; `delivering_`
  // while a send runs it (a send from inside it queues instead).
  std::shared_ptr<std::function<void(T&)>> consumer_;
  std::size_t consumer_loop_ = 0;
  bool delivering_ = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A sender of no channel: closed, send() returns false.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard g(state_->mutex_);
      ++state_->senders_;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value` for the receiver; false (and the value dropped) when the receiver is gone or
  // closed the channel.
  bool send(T value) const {
    if (!state_) return false;
    detail::Parked* wake = nullptr;
    std::shared_ptr<std::function<void(T&)>> consumer;
    {
      std::lock_guard g(state_->mutex_);
      if (state_->closed_) return false;
      if (state_->consumer_ && state_->queue_.empty() && state_->waiting_ != nullptr && !state_->delivering_ &&
          on_loop_thread(state_->consumer_loop_)) {
        state_->delivering_ = true;
        consumer = state_->consumer_;
      } else {
        state_->queue_.push_back(std::move(value));
        wake = state_->take_receiver_locked();
      }
    }
    if (consumer) {
      (*consumer)(value);
      std::lock_guard g(state_->mutex_);
      state_->delivering_ = false;
      return true;
    }
    detail::post_ok(wake);
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex_);
    return state_->closed_;
  }

  // Drops this sender's share of the channel now (as destruction would).
  void reset() noexcept {
    if (!state_) return;
    detail::Parked* wake = nullptr;
    {
      std::lock_guard g(state_->mutex_);
      if (--state_->senders_ == 0) wake = state_->take_receiver_locked();
    }
    detail::post_ok(wake);
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // A receiver of no channel: recv() returns nullopt at once.
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or close() was called) and the queue is
  // drained.
  // Cancel safety: aborting the receiving task ends the wait promptly and loses no value: a value
  // is taken off the queue only by a recv() that returns it.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (std::optional<T> v = take()) co_return v;
      if (!state_) co_return std::nullopt;
      {
        std::lock_guard g(state_->mutex_);
        if (state_->queue_.empty() && (state_->senders_ == 0 || state_->closed_)) co_return std::nullopt;
      }
      detail::WaitNode node;
      co_await detail::park(*state_, node);
      // Woken and aborted in the same instant: the value stays queued for the next recv().
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
    }
  }

  // The next value if one is queued right now.
  std::optional<T> try_recv() { return take(); }

  // Names the consumer that sends made on loop `loop` run inline while this receiver is parked
  // in recv() (see the rules above). The receiving task must hand every value it receives to
  // the same consumer.
  void deliver_inline(std::size_t loop, std::function<void(T&)> consumer) {
    if (!state_) return;
    auto shared = std::make_shared<std::function<void(T&)>>(std::move(consumer));
    std::lock_guard g(state_->mutex_);
    state_->consumer_ = std::move(shared);
    state_->consumer_loop_ = loop;
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard g(state_->mutex_);
    state_->closed_ = true;
  }

  // True when no value can arrive any more (every sender gone or close() called); values may
  // still be queued.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex_);
    return state_->senders_ == 0 || state_->closed_;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard g(state_->mutex_);
    return state_->queue_.size();
  }

  // 1 while the receiving task is parked in recv(), else 0; for diagnostics and for tests that
  // must know the receiver is waiting before they act. Safe from any thread.
  std::size_t waiter_count() const {
    if (!state_) return 0;
    std::lock_guard g(state_->mutex_);
    return state_->waiting_ != nullptr ? 1 : 0;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take() {
    if (!state_) return std::nullopt;
    std::lock_guard g(state_->mutex_);
    if (state_->queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue_.front()));
    state_->queue_.pop_front();
    return v;
  }

  void drop() noexcept {
    if (!state_) return;
    std::deque<T> discarded;  // destroyed outside the lock: a value's destructor may do anything
    std::shared_ptr<std::function<void(T&)>> consumer;
    {
      std::lock_guard g(state_->mutex_);
      state_->closed_ = true;
      discarded.swap(state_->queue_);
      consumer.swap(state_->consumer_);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->senders_ = 1;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace emberlink::runtime
