// A bounded multi-consumer broadcast channel: every receiver sees every value sent after it
// subscribed, in order. The channel keeps at most `capacity` values; a receiver that falls
// further behind loses the oldest ones and carries on from the oldest value still kept.
// A value is released as soon as every receiver that was subscribed when it was sent has
// taken it (or fallen past it), so idle channels hold nothing.
//
// Thread safety: every member may be called from any thread; one mutex guards the channel.
// recv() is a coroutine for the runtime: waiting suspends it, never a worker thread. Consumers
// outside the runtime (an event loop) wait with watch(). Either way a value leaves the channel
// only when a consumer takes it with the wait already over, so a wait that is abandoned
// (cancelled, timed out, its loop gone) loses nothing and holds nothing up.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "runtime/runtime.h"

namespace bw::events {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  class Receiver;
  // A registered wake-up (Receiver::watch).
  using Wake = std::move_only_function<void()>;
  struct Watch {
    explicit Watch(Wake w) : wake(std::move(w)) {}
    Wake wake;
  };

  // `capacity` must be at least 1.
  static std::shared_ptr<Broadcast> create(size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // Hands `value` to the current receivers; with none, it is dropped. Returns how many
  // receivers it went to.
  size_t send(T value) {
    std::vector<std::shared_ptr<Watch>> wake;
    size_t receivers;
    {
      std::lock_guard lock(mu_);
      receivers = receivers_;
      if (receivers == 0 || closed_) return 0;
      slots_.push_back(Slot{receivers, std::move(value)});
      ++tail_;
      if (slots_.size() > capacity_) slots_.pop_front();
      pop_taken_locked();
      wake.swap(watches_);
    }
    notify(wake);
    return receivers;
  }

  // No value will be sent any more: waiting receivers wake and find the channel closed once
  // they have taken what is left.
  void close() {
    std::vector<std::shared_ptr<Watch>> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake.swap(watches_);
    }
    notify(wake);
  }

  size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

  std::shared_ptr<Receiver> subscribe() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return std::shared_ptr<Receiver>(new Receiver(this->shared_from_this(), tail_));
  }

  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { channel_->unsubscribe(next_); }

    enum class State { kValue, kEmpty, kClosed };

    // The next value, or why there is none.
    std::pair<State, std::optional<T>> try_recv() {
      std::lock_guard lock(channel_->mu_);
      return take_locked();
    }

    // A wait that takes nothing: `wake` is called once, when a value is sent or the channel
    // closes, on the sending (or closing) thread after the channel's lock is released, so it
    // must return promptly. The woken consumer then calls try_recv(), and finding nothing
    // (another consumer of this receiver was quicker) it watches again. A consumer that
    // gives up therefore never holds a value back: there is nothing to give back.
    //
    // Returns nullptr, dropping `wake`, when a value or the end can be taken already.
    std::shared_ptr<Watch> watch(Wake wake) {
      std::lock_guard lock(channel_->mu_);
      if (ready_locked()) return nullptr;
      auto w = std::make_shared<Watch>(std::move(wake));
      channel_->watches_.push_back(w);
      return w;
    }

    // Withdraws a watch. A wake-up already on its way may still arrive.
    void unwatch(const std::shared_ptr<Watch>& w) {
      std::lock_guard lock(channel_->mu_);
      std::erase(channel_->watches_, w);
    }

    // Waits for the next value and takes it as the wait completes; nullopt once the channel is
    // closed and drained. A cancelled wait ends with operation_aborted and takes nothing.
    static rt::Task<std::optional<T>> recv(std::shared_ptr<Receiver> self) {
      for (;;) {
        auto [state, value] = self->try_recv();
        if (state == State::kValue) co_return std::move(value);
        if (state == State::kClosed) co_return std::nullopt;
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        // One message fits, so the send lands whether or not the waiter is suspended yet.
        auto w = self->watch([signal] { signal->try_send(std::error_code{}, true); });
        if (!w) continue;
        auto [ec, woken] =
            co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)woken;
        if (ec) {
          self->unwatch(w);
          throw std::system_error(asio::error::operation_aborted);
        }
      }
    }

    // Values this receiver lost by falling more than the capacity behind.
    uint64_t missed() const {
      std::lock_guard lock(channel_->mu_);
      return missed_;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast> channel, uint64_t next)
        : channel_(std::move(channel)), next_(next) {}

    // try_recv() would find a value or the end.
    bool ready_locked() const {
      const Broadcast& ch = *channel_;
      return std::max(next_, ch.head_locked()) < ch.tail_ || ch.closed_;
    }

    std::pair<State, std::optional<T>> take_locked() {
      Broadcast& ch = *channel_;
      uint64_t head = ch.head_locked();
      if (next_ < head) {
        missed_ += head - next_;
        next_ = head;
      }
      if (next_ == ch.tail_) return {ch.closed_ ? State::kClosed : State::kEmpty, std::nullopt};
      Slot& slot = ch.slots_[static_cast<size_t>(next_ - head)];
      ++next_;
      std::optional<T> out;
      if (--slot.remaining == 0) {
        out.emplace(std::move(slot.value));  // nobody else wants it
        ch.pop_taken_locked();
      } else {
        out.emplace(slot.value);
      }
      return {State::kValue, std::move(out)};
    }

    std::shared_ptr<Broadcast> channel_;
    uint64_t next_;        // sequence number of the next value to take; guarded by channel mu_
    uint64_t missed_ = 0;  // guarded by channel mu_
  };

 private:
  using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Slot {
    size_t remaining;  // receivers that have yet to take the value
    T value;
  };

  explicit Broadcast(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  uint64_t head_locked() const { return tail_ - slots_.size(); }

  void pop_taken_locked() {
    while (!slots_.empty() && slots_.front().remaining == 0) slots_.pop_front();
  }

  // A receiver goes: the values it had yet to take no longer wait for it.
  void unsubscribe(uint64_t next) {
    std::lock_guard lock(mu_);
    --receivers_;
    uint64_t head = head_locked();
    for (uint64_t seq = next < head ? head : next; seq < tail_; ++seq) {
      --slots_[static_cast<size_t>(seq - head)].remaining;
    }
    pop_taken_locked();
  }

  static void notify(std::vector<std::shared_ptr<Watch>>& wake) {
    for (auto& w : wake) w->wake();
  }

  mutable std::mutex mu_;
  const size_t capacity_;
  std::deque<Slot> slots_;  // the values with sequence numbers [tail_ - size, tail_)
  uint64_t tail_ = 0;       // sequence number of the next value sent
  size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Watch>> watches_;  // consumers waiting for a value
};

}  // namespace bw::events
