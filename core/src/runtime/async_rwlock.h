// A reader-writer lock for coroutines on the runtime: waiting suspends the coroutine, never a
// worker thread. Waiters are served first come, first served (a writer queued behind readers
// is not starved by later readers). A waiter whose coroutine is cancelled leaves the queue.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "runtime/runtime.h"

namespace bw::rt {

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<AsyncRwLock> lock, bool exclusive)
        : lock_(std::move(lock)), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      release();
      lock_ = std::move(o.lock_);
      exclusive_ = o.exclusive_;
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    std::shared_ptr<AsyncRwLock> lock_;
    bool exclusive_ = false;
  };

  static std::shared_ptr<AsyncRwLock> create() { return std::shared_ptr<AsyncRwLock>(new AsyncRwLock); }

  // Suspends until the lock is held; the guard releases it.
  static Task<Guard> read(std::shared_ptr<AsyncRwLock> lock) { return acquire(std::move(lock), false); }
  static Task<Guard> write(std::shared_ptr<AsyncRwLock> lock) { return acquire(std::move(lock), true); }

  // Non-suspending attempts, for callers outside coroutines.
  bool try_lock(bool exclusive);
  void unlock(bool exclusive);

 private:
  AsyncRwLock() = default;
  static Task<Guard> acquire(std::shared_ptr<AsyncRwLock> lock, bool exclusive);

  using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Waiter {
    uint64_t id;
    bool exclusive;
    std::shared_ptr<Signal> signal;  // receives one message when the lock is granted
  };
  bool can_take_locked(bool exclusive) const;
  void grant_waiters_locked(std::vector<std::shared_ptr<Signal>>& granted);
  static void notify(std::vector<std::shared_ptr<Signal>>& granted);

  std::mutex mu_;
  int readers_ = 0;     // guarded by mu_
  bool writer_ = false;  // guarded by mu_
  uint64_t next_id_ = 0;
  std::list<Waiter> queue_;  // guarded by mu_
};

}  // namespace bw::rt
