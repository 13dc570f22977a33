#include "runtime/blocking_pool.h"

#include <cxxabi.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "runtime/per_process.h"

namespace bw::rt {
namespace {

// The pool of the calling thread. Read through out-of-line functions (thread_local across a
// suspension: docs/architecture.md, toolchain).
thread_local BlockingPool* t_pool = nullptr;

[[gnu::noinline]] BlockingPool* current_pool() { return t_pool; }
[[gnu::noinline]] void set_current_pool(BlockingPool* pool) { t_pool = pool; }

}  // namespace

BlockingPool::BlockingPool(Options options) : options_(options) {}

void BlockingPool::submit(Job job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  if (queue_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (!grow_locked() && threads_ == 0) {
    queue_.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start a blocking-pool thread");
  }
}

bool BlockingPool::grow_locked() {
  if (queue_.size() <= idle_ || threads_ >= limit_locked()) return true;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // The new thread counts as idle from the start: it looks for a job before it first waits.
  ++threads_;
  ++idle_;
  return true;
}

void BlockingPool::worker() {
  set_current_pool(this);
  pthread_setname_np(pthread_self(), "bw-blocking");
  std::unique_lock lock(mu_);
  // Leaving by any path, a forced unwind at interpreter exit included, gives the slot back.
  struct Leave {
    BlockingPool* pool;
    bool idle = true;
    ~Leave() {
      --pool->threads_;
      if (idle) --pool->idle_;
    }
  } leave{this};
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
    while (queue_.empty()) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    leave.idle = false;
    lock.unlock();
    try {
      job();
    } catch (abi::__forced_unwind&) {
      // The interpreter ended this thread while it waited for the GIL at exit. Whatever the
      // job still holds may belong to work that other threads can reach: leak it.
      new Job(std::move(job));
      lock.lock();
      throw;
    } catch (...) {
      // Jobs report their own failures; the thread stays usable.
    }
    job = nullptr;  // whatever it captured is released outside the lock
    lock.lock();
    if (threads_ > limit_locked()) return;  // the pool grew past its bound for a waiter
    ++idle_;
    leave.idle = true;
  }
}

BlockingPool::WaitScope::WaitScope() : pool_(current_pool()) {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  ++pool_->waiting_;
  pool_->grow_locked();
}

BlockingPool::WaitScope::~WaitScope() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  --pool_->waiting_;
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

BlockingPool& blocking_pool() {
  // Intentionally leaked: its threads may still run at exit. A child process made by fork()
  // gets a pool of its own: the parent's threads are not there and its lock may be held.
  static constinit PerProcess<BlockingPool> pools;
  return pools.get([](BlockingPool*) { return new BlockingPool(BlockingPool::Options{}); });
}

bool on_blocking_thread() { return current_pool() != nullptr; }

}  // namespace bw::rt
