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

void AsyncRwLock::grant_waiters_locked(std::vector<std::function<void()>>& ready) {
  while (!queue_.empty() && can_take_locked(queue_.front().exclusive)) {
    Waiter w = std::move(queue_.front());
    queue_.pop_front();
    if (w.exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back([wake = std::move(w.wake)] { wake({}); });
    if (w.exclusive) break;
  }
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_waiters_locked(ready);
  }
  for (auto& r : ready) r();
}

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(std::shared_ptr<AsyncRwLock> self, bool exclusive) {
  if (self->try_lock(exclusive)) co_return Guard(self, exclusive);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [self, exclusive](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto wake = [h](std::error_code ec) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, ec]() mutable { std::move(*h)(ec); });
        };
        std::unique_lock lock(self->mu_);
        // Re-check under the mutex: the lock may have been released since try_lock.
        if (self->queue_.empty() && self->can_take_locked(exclusive)) {
          if (exclusive) {
            self->writer_ = true;
          } else {
            ++self->readers_;
          }
          lock.unlock();
          wake({});
          return;
        }
        uint64_t id = self->next_id_++;
        self->queue_.push_back(Waiter{id, exclusive, wake});
        if (slot.is_connected()) {
          std::weak_ptr<AsyncRwLock> weak = self;
          slot.assign([weak, id](asio::cancellation_type) {
            auto me = weak.lock();
            if (!me) return;
            std::function<void(std::error_code)> wake_cancelled;
            std::vector<std::function<void()>> ready;
            {
              std::lock_guard l(me->mu_);
              for (auto it = me->queue_.begin(); it != me->queue_.end(); ++it) {
                if (it->id == id) {
                  wake_cancelled = std::move(it->wake);
                  me->queue_.erase(it);
                  // A writer leaving the head of the queue may unblock readers behind it.
                  me->grant_waiters_locked(ready);
                  break;
                }
              }
            }
            for (auto& r : ready) r();
            if (wake_cancelled) wake_cancelled(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
  co_return Guard(self, exclusive);
}

}  // namespace bw::rt
