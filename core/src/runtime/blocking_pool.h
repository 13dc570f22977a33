// A thread pool for work that may block: callbacks into foreign code (Python tools and hooks)
// and anything else that must stay off the runtime's I/O workers.
//
// Threads are started on demand, up to a bound, and leave after an idle period. A pool thread
// that waits for other work (a blocking call made from a callback, see WaitScope) does not
// count against the bound, so callbacks that wait on each other cannot starve the pool.
//
// Lifetime: a pool is never destroyed (its threads are detached and refer to it); the
// process-wide pool is created on first use and leaked, like the runtime.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace bw::rt {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    size_t max_threads = 64;
    std::chrono::milliseconds idle_timeout{5000};
  };

  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs on a pool thread, possibly after earlier jobs. An exception escaping
  // the job is swallowed (wrap the job to report it). Throws std::system_error only when no
  // thread exists and none can be started, so the job would never run.
  void submit(Job job);

  // Marks the calling thread, if it is a thread of some pool, as waiting rather than working
  // for the scope's lifetime: its pool may then run one more thread beyond the bound. Does
  // nothing on other threads.
  class WaitScope {
   public:
    WaitScope();
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    BlockingPool* pool_;
  };

  // Snapshots, for tests and diagnostics.
  size_t threads() const;
  size_t queued() const;

 private:
  void worker();
  // Starts a thread when queued work has no idle thread to take it and the bound allows one.
  // Returns false when starting a thread failed. mu_ held.
  bool grow_locked();
  size_t limit_locked() const { return options_.max_threads + waiting_; }

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;  // guarded by mu_
  size_t threads_ = 0;     // guarded by mu_; started and not yet left
  size_t idle_ = 0;        // guarded by mu_; threads waiting for a job
  size_t waiting_ = 0;     // guarded by mu_; threads inside a WaitScope
};

// The process-wide pool: at most 64 working threads, idle threads leave after 5 s.
BlockingPool& blocking_pool();

// True on a thread of any BlockingPool.
bool on_blocking_thread();

}  // namespace bw::rt
