// The process-wide background runtime: one Asio io_context run by one thread per core.
//
// Created on first use and never destroyed (its threads are detached at exit), so work that
// is still running when the interpreter shuts down never races static destructors. A child
// process made by fork() gets a runtime of its own on first use (runtime/per_process.h); work
// that was in flight in the parent does not continue in the child.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace bw::rt {

using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;
template <class T>
using Task = asio::awaitable<T>;

asio::io_context& io();
// True once io() has been called; lets callers avoid creating the runtime needlessly.
bool started();
// True on one of the runtime's I/O worker threads. Those threads must never block: a wait
// for work that needs a worker could be a wait for the very thread that waits.
bool on_io_thread();

// Cancellation for one spawned task. cancel() may be called from any thread, any number of
// times; it is delivered on the task's strand so it never races the task itself.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  explicit CancelToken(Strand strand) : strand_(std::move(strand)) {}
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  asio::cancellation_slot slot() { return signal_.slot(); }
  const Strand& strand() const { return strand_; }
  // Called on the strand when the task has completed; later cancels are no-ops.
  void mark_finished() { finished_ = true; }

 private:
  bool finished_ = false;  // strand-confined
  Strand strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> cancelled_{false};
};

// Spawns `task` on a fresh strand of the runtime. `done` runs on a runtime thread with the
// task's result or the exception that escaped it (a cancelled task usually ends with an
// operation_aborted system_error). Returns the token that cancels the task.
template <class T>
std::shared_ptr<CancelToken> spawn(Task<T> task,
                                   std::function<void(std::exception_ptr, T)> done) {
  auto token = std::make_shared<CancelToken>(asio::make_strand(io()));
  asio::co_spawn(token->strand(), std::move(task),
                 asio::bind_cancellation_slot(
                     token->slot(),
                     asio::bind_executor(token->strand(), [token, done = std::move(done)](
                                                              std::exception_ptr e,
                                                              T value) mutable {
                       token->mark_finished();
                       done(e, std::move(value));
                     })));
  return token;
}

// Suspends the calling coroutine for `ms` milliseconds (cancellable).
Task<void> sleep_ms(uint64_t ms);

}  // namespace bw::rt
