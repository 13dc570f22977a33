/*
 * Keeps the lock state, a reader count and a writer flag, under mu_, together with a first-come
 * queue of waiting coroutines. try_lock succeeds only while nobody is queued, so newcomers cannot
 * overtake waiters. unlock and a cancelled waiter both call grant_waiters_locked under the mutex
 * to hand the lock to the front of the queue. notify then wakes each granted waiter after the
 * mutex is released. acquire first tries the fast path, then queues itself and suspends on a
 * one-message channel.
 */
#include "runtime/async_rwlock.h"

#include <vector>

namespace bw::rt {

bool AsyncRwLock::can_take_locked(bool exclusive) const {
  if (exclusive) return !writer_ && readers_ == 0;
  return !writer_;
}

bool AsyncRwLock::try_lock(bool exclusive) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || !can_take_locked(exclusive)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void AsyncRwLock::grant_waiters_locked(std::vector<std::shared_ptr<Signal>>& granted) {
  // Grants the run of readers at the front and stops after a writer. With a queue of R, R, W, R
  // after a writer unlocks, both readers are granted, and W stays first because readers_ is then
  // 2.
  while (!queue_.empty() && can_take_locked(queue_.front().exclusive)) {
    Waiter& w = queue_.front();
    if (w.exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    bool exclusive = w.exclusive;
    granted.push_back(std::move(w.signal));
    queue_.pop_front();
    if (exclusive) break;
  }
}

void AsyncRwLock::notify(std::vector<std::shared_ptr<Signal>>& granted) {
  // The channel holds one message, so the send succeeds whether or not the waiter is
  // already suspended in its receive.
  for (auto& s : granted) s->try_send(std::error_code{}, true);
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::shared_ptr<Signal>> granted;
  {
    std::lock_guard lock(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_waiters_locked(granted);
  }
  notify(granted);
}

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(std::shared_ptr<AsyncRwLock> self, bool exclusive) {
  if (self->try_lock(exclusive)) co_return Guard(self, exclusive);
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  uint64_t id = 0;
  {
    std::lock_guard lock(self->mu_);
    // Rechecked under the mutex because the state may have changed since try_lock. Sending to our
    // own signal makes the receive below complete at once.
    if (self->queue_.empty() && self->can_take_locked(exclusive)) {
      if (exclusive) {
        self->writer_ = true;
      } else {
        ++self->readers_;
      }
      signal->try_send(std::error_code{}, true);
    } else {
      id = self->next_id_++;
      self->queue_.push_back(Waiter{id, exclusive, signal});
    }
  }
  auto [ec, granted_flag] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && granted_flag) co_return Guard(self, exclusive);

  // Cancelled while waiting. Either we are still queued (leave the queue, which may unblock
  // the waiters behind us) or the grant raced the cancellation (give the lock back).
  bool was_queued = false;
  std::vector<std::shared_ptr<Signal>> granted;
  {
    std::lock_guard lock(self->mu_);
    for (auto it = self->queue_.begin(); it != self->queue_.end(); ++it) {
      if (it->signal == signal) {
        self->queue_.erase(it);
        was_queued = true;
        self->grant_waiters_locked(granted);
        break;
      }
    }
  }
  notify(granted);
  // Not found in the queue means a grant already took us out of it, so we hold the lock and must
  // give it back.
  if (!was_queued) self->unlock(exclusive);
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace bw::rt
