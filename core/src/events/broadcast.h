// A bounded multi-consumer broadcast channel: every receiver sees every value sent after it
// subscribed, in order. The channel keeps at most `capacity` values; a receiver that falls
// further behind loses the oldest ones and carries on from the oldest value still kept.
// A value is released as soon as every receiver that was subscribed when it was sent has
// taken it (or fallen past it), so idle channels hold nothing.
//
// Thread safety: every member may be called from any thread; one mutex guards the channel.
// recv() is a coroutine for the runtime: waiting suspends it, never a worker thread.
#pragma once

#include <cstdint>
#include <deque>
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

  // `capacity` must be at least 1.
  static std::shared_ptr<Broadcast> create(size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  // Hands `value` to the current receivers; with none, it is dropped. Returns how many
  // receivers it went to.
  size_t send(T value) {
    std::vector<std::shared_ptr<Signal>> wake;
    size_t receivers;
    {
      std::lock_guard lock(mu_);
      receivers = receivers_;
      if (receivers == 0 || closed_) return 0;
      slots_.push_back(Slot{receivers, std::move(value)});
      ++tail_;
      if (slots_.size() > capacity_) slots_.pop_front();
      pop_taken_locked();
      wake.swap(waiters_);
    }
    notify(wake);
    return receivers;
  }

  // No value will be sent any more: waiting receivers wake and find the channel closed once
  // they have taken what is left.
  void close() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake.swap(waiters_);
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

    // A value handed to a consumer that may still turn it down (a waiter whose caller went
    // away while the value was on its way). Until it is settled, the receiver hands out
    // nothing else, so values keep their order; settling without consume() gives the value
    // back as the next one to take.
    class Held {
     public:
      Held(std::shared_ptr<Receiver> rx, T value) : rx_(std::move(rx)), value_(std::move(value)) {}
      Held(Held&& o) noexcept : rx_(std::move(o.rx_)), value_(std::move(o.value_)) {
        o.value_.reset();
      }
      Held& operator=(Held&&) = delete;
      ~Held() {
        if (rx_) rx_->settle(std::move(value_));
      }
      T consume() {
        T out = std::move(*value_);
        value_.reset();
        rx_->settle(std::nullopt);
        rx_.reset();
        return out;
      }

     private:
      std::shared_ptr<Receiver> rx_;
      std::optional<T> value_;
    };

    // The next value, or why there is none (kEmpty also while a Held value is unsettled).
    std::pair<State, std::optional<T>> try_recv() {
      std::lock_guard lock(channel_->mu_);
      return take_locked();
    }

    // Waits for the next value; nullopt once the channel is closed and drained. A cancelled
    // wait ends with operation_aborted and takes nothing.
    static rt::Task<std::optional<Held>> recv(std::shared_ptr<Receiver> self) {
      Broadcast& ch = *self->channel_;
      for (;;) {
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        {
          std::lock_guard lock(ch.mu_);
          auto [state, value] = self->take_locked();
          if (state == State::kValue) {
            self->held_ = true;
            co_return Held(self, std::move(*value));
          }
          if (state == State::kClosed) co_return std::nullopt;
          ch.waiters_.push_back(signal);
        }
        auto [ec, woken] =
            co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)woken;
        if (ec) {
          std::lock_guard lock(ch.mu_);
          std::erase(ch.waiters_, signal);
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

    void settle(std::optional<T> unused) {
      std::vector<std::shared_ptr<Signal>> wake;
      {
        std::lock_guard lock(channel_->mu_);
        held_ = false;
        if (unused) returned_.push_front(std::move(*unused));
        wake.swap(channel_->waiters_);
      }
      notify(wake);
    }

    std::pair<State, std::optional<T>> take_locked() {
      if (held_) return {State::kEmpty, std::nullopt};
      if (!returned_.empty()) {
        std::optional<T> out(std::move(returned_.front()));
        returned_.pop_front();
        return {State::kValue, std::move(out)};
      }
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
    bool held_ = false;       // a Held value is unsettled; guarded by channel mu_
    std::deque<T> returned_;  // given back by a Held; guarded by channel mu_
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

  static void notify(std::vector<std::shared_ptr<Signal>>& wake) {
    // One message fits, so the send lands whether or not the waiter is suspended yet.
    for (auto& s : wake) s->try_send(std::error_code{}, true);
  }

  mutable std::mutex mu_;
  const size_t capacity_;
  std::deque<Slot> slots_;  // the values with sequence numbers [tail_ - size, tail_)
  uint64_t tail_ = 0;       // sequence number of the next value sent
  size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;  // recv() calls waiting for a value
};

}  // namespace bw::events
