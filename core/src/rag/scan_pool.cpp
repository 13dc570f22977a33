#include "rag/scan_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

namespace bw::rag {
namespace {

using Clock = std::chrono::steady_clock;

// How long a kept thread polls for the next scan before it sleeps. Queries tend to come in
// bursts; this is of the order numerical libraries use for the same reason.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr size_t kMaxKept = 7;

struct Job {
  ScanFn fn;
  void* ctx;
  size_t count;
  size_t piece;
  std::atomic<size_t> next{0};

  void work() noexcept {
    for (size_t b; (b = next.fetch_add(piece, std::memory_order_relaxed)) < count;) {
      fn(ctx, b, std::min(count, b + piece));
    }
  }
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class Pool {
 public:
  void run(size_t count, size_t piece, size_t threads, ScanFn fn, void* ctx) noexcept {
    std::unique_lock lock(run_, std::try_to_lock);
    if (!lock) {
      fn(ctx, 0, count);
      return;
    }
    start(std::min(threads - 1, kMaxKept));
    Job job{fn, ctx, count, piece};
    // A kept thread announces itself in `inside_` before it reads `job_`, and this thread
    // clears `job_` before it reads `inside_` (all sequentially consistent): a thread either
    // sees no job or is waited for, so none touches the job after it has gone.
    job_.store(&job);
    generation_.fetch_add(1, std::memory_order_release);
    if (sleeping_.load()) generation_.notify_all();
    job.work();
    job_.store(nullptr);
    while (inside_.load() != 0) cpu_relax();
  }

 private:
  void start(size_t want) noexcept {
    while (kept_ < want) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;  // no thread to be had: the caller and the others share its pieces
      }
      ++kept_;
    }
  }

  void serve() noexcept {
    pthread_setname_np(pthread_self(), "bw-scan");
    uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      auto until = Clock::now() + kPoll;
      uint32_t now;
      for (unsigned spins = 0; (now = generation_.load(std::memory_order_acquire)) == seen;) {
        if (++spins % 64) {
          cpu_relax();
        } else if (Clock::now() < until) {
          sched_yield();
        } else {
          sleeping_.fetch_add(1);
          generation_.wait(seen);
          sleeping_.fetch_sub(1);
        }
      }
      seen = now;
      inside_.fetch_add(1);
      if (Job* job = job_.load()) job->work();
      inside_.fetch_sub(1);
    }
  }

  std::mutex run_;
  size_t kept_ = 0;  // guarded by run_
  std::atomic<Job*> job_{nullptr};
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> inside_{0};
  std::atomic<uint32_t> sleeping_{0};
};

// Kept threads do not survive fork(): a child starts with a pool of its own. The parent's
// object is left behind on purpose (its mutex may be held by a thread that no longer exists).
// Pools are never freed: kept threads may still poll theirs while the process exits.
std::atomic<Pool*> g_pool{nullptr};
std::once_flag g_fork_handler;

Pool& pool() {
  std::call_once(g_fork_handler, [] {
    pthread_atfork(nullptr, nullptr, [] { g_pool.store(nullptr, std::memory_order_relaxed); });
  });
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  auto* fresh = new Pool();
  if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;
}

}  // namespace

void parallel_scan(size_t count, size_t piece, size_t threads, ScanFn fn, void* ctx) noexcept {
  if (count == 0) return;
  if (threads <= 1 || count <= piece) {
    fn(ctx, 0, count);
    return;
  }
  pool().run(count, std::max<size_t>(piece, 1), threads, fn, ctx);
}

}  // namespace bw::rag
