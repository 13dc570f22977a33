#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "runtime/memory.h"
#include "runtime/per_process.h"

namespace bw::rt {
namespace {
// Set once on each worker. Read through an out-of-line function (thread_local across a
// suspension: docs/architecture.md, toolchain).
thread_local bool t_io_worker = false;
[[gnu::noinline]] bool io_worker_flag() { return t_io_worker; }

// The work guard keeps run() from returning when the queue is empty.
struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<Executor> guard{context.get_executor()};
};

// Intentionally leaked: see the header. A child process gets a runtime of its own
// (per_process.h): the parent's reactor shares its epoll set and eventfd with the parent.
PerProcess<Runtime> g_runtime;

Runtime* start_runtime() {
  auto* r = new Runtime();
  asio::io_context* c = &r->context;
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    std::thread([c] {
      t_io_worker = true;
      pthread_setname_np(pthread_self(), "bw-io");
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception&) {
          // A handler threw: keep the pool alive; the task's own completion reports it.
          // (Anything else, such as a thread-exit unwind, must pass through.)
        }
      }
    }).detach();
  }
  return r;
}
}  // namespace

asio::io_context& io() {
  return g_runtime.get([](Runtime*) { return start_runtime(); }).context;
}

bool started() { return g_runtime.peek() != nullptr; }

bool on_io_thread() { return io_worker_flag(); }

void CancelToken::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // Keep the token alive until the emit has run on the strand.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished_) self->signal_.emit(asio::cancellation_type::all);
  });
}

Task<void> sleep_ms(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace bw::rt
