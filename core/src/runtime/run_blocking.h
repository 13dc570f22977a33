// Running a function that may block (a callback into foreign code) from a runtime coroutine:
//
//   std::string text = co_await rt::run_blocking([call] { return tool.execute(call); });
//
// The function runs on the process-wide blocking pool; the coroutine is suspended meanwhile
// (its I/O worker is free for other work) and resumes on its own executor (its strand) with
// the function's result. An exception thrown by the function is rethrown in the coroutine.
//
// Pass a function that owns anything (a shared_ptr capture) as a named local, moved in, never
// as a temporary lambda (co_await temporaries: docs/architecture.md, toolchain).
//
// The awaiting coroutine must run on a strand, as every task of rt::spawn does: the completion
// and a cancellation must not run at the same time.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

namespace bw::rt {

// What the awaiting coroutine does when it is cancelled while the function runs. The function
// itself cannot be interrupted and always runs to its end.
enum class OnCancel {
  // Resume at once with operation_aborted; the function's result is dropped when it ends.
  // The function may outlive the coroutine, so it must own everything it uses.
  kDetach,
  // Stay suspended until the function returns, then end with operation_aborted, dropping the
  // result. The function may use the coroutine's locals and anything the coroutine keeps
  // alive (its locks included) until it returns.
  kFinish,
};

namespace detail {

// One run: whichever of completion and cancellation takes the handler first resumes the
// coroutine; the other finds nothing and does nothing.
template <class Handler>
struct BlockingOp {
  using ExecutorType = asio::associated_executor_t<Handler, Executor>;

  explicit BlockingOp(Handler h)
      : executor(asio::get_associated_executor(h, io().get_executor())), handler(std::move(h)) {}

  std::optional<Handler> take() {
    std::lock_guard lock(mu);
    std::optional<Handler> h = std::move(handler);
    handler.reset();
    return h;
  }

  ExecutorType executor;
  std::mutex mu;
  std::optional<Handler> handler;  // guarded by mu
};

// Resumes the coroutine with `args` on its executor, unless it was resumed already.
template <class Handler, class... Args>
void resume(const std::shared_ptr<BlockingOp<Handler>>& op, bool clear_slot, Args... args) {
  asio::post(op->executor, [op, clear_slot, ... args = std::move(args)]() mutable {
    std::optional<Handler> h = op->take();
    if (!h) return;
    // Completed normally: the cancellation handler installed for this run must go. (The
    // cancellation path runs inside that handler and leaves the slot to the next operation.)
    if (clear_slot) asio::get_associated_cancellation_slot(*h).clear();
    std::move (*h)(std::move(args)...);
  });
}

template <class R>
using Outcome = std::optional<R>;

template <class Handler, class F>
void start_blocking(Handler handler, F f, OnCancel on_cancel) {
  using R = std::invoke_result_t<F&>;
  auto op = std::make_shared<BlockingOp<Handler>>(std::move(handler));
  auto aborted = [] {
    return std::make_exception_ptr(
        std::system_error(asio::error::operation_aborted, "blocking call abandoned"));
  };
  auto fail = [op](std::exception_ptr e) {
    if constexpr (std::is_void_v<R>) {
      resume(op, true, e);
    } else {
      resume(op, true, e, Outcome<R>());
    }
  };

  if (on_cancel == OnCancel::kDetach) {
    auto slot = asio::get_associated_cancellation_slot(*op->handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(op), aborted](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto held = weak.lock();
        if (!held) return;
        if constexpr (std::is_void_v<R>) {
          resume(held, false, aborted());
        } else {
          resume(held, false, aborted(), Outcome<R>());
        }
      });
    }
  }

  try {
    blocking_pool().submit([op, fail, f = std::move(f)]() mutable {
      std::exception_ptr error;
      Outcome<std::conditional_t<std::is_void_v<R>, bool, R>> out;
      try {
        // Released before the coroutine can resume: whatever `f` captured goes here.
        F fn = std::move(f);
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace(true);
        } else {
          out.emplace(fn());
        }
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        fail(error);
      } else if constexpr (std::is_void_v<R>) {
        resume(op, true, std::exception_ptr());
      } else {
        resume(op, true, std::exception_ptr(), std::move(out));
      }
    });
  } catch (...) {
    fail(std::current_exception());
  }
}

}  // namespace detail

// Runs `f()` on the blocking pool and returns its result to the awaiting coroutine.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f, OnCancel on_cancel = OnCancel::kDetach) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [on_cancel](auto handler, F fn) {
    detail::start_blocking(std::move(handler), std::move(fn), on_cancel);
  };
  auto check_cancelled = [](asio::cancellation_state state) {
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "blocking call abandoned");
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    if (on_cancel == OnCancel::kFinish) check_cancelled(co_await asio::this_coro::cancellation_state);
  } else {
    detail::Outcome<R> out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, detail::Outcome<R>)>(
            std::move(initiate), asio::use_awaitable, std::move(f));
    if (on_cancel == OnCancel::kFinish) check_cancelled(co_await asio::this_coro::cancellation_state);
    co_return std::move(*out);
  }
}

}  // namespace bw::rt
