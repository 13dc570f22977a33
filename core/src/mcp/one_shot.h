// A value delivered once, from any thread, to one coroutine that waits for it with a
// time-out: the reply slot of a request, or the "stream is open" signal of a listener.
//
// The waiter sleeps on a timer of its own executor (which must be a strand, as every task of
// rt::spawn runs on); set() and close() cancel that timer through the same executor, so the
// timer is only ever touched there. The first of set() and close() wins.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/runtime.h"

namespace bw::mcp {

template <class T>
class OneShot {
 public:
  enum class Kind { kValue, kClosed, kTimeout };
  struct Outcome {
    Kind kind;
    std::optional<T> value;
  };

  static std::shared_ptr<OneShot> create() { return std::make_shared<OneShot>(); }

  // Any thread.
  void set(T v) { finish(std::move(v)); }
  // Any thread. Wakes the waiter with kClosed (a dropped slot).
  void close() { finish(std::nullopt); }

  // Suspends until set(), close() or `timeout`. A cancelled coroutine ends with an
  // operation_aborted system_error. At most one waiter at a time.
  rt::Task<Outcome> wait(std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    {
      std::lock_guard lock(mu_);
      if (done_) co_return take_locked();
      timer->expires_after(timeout);
      timer_ = timer;
      executor_ = ex;
    }
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    timer_.reset();
    if (done_) co_return take_locked();
    if (!ec) co_return Outcome{Kind::kTimeout, std::nullopt};
    throw std::system_error(asio::error::operation_aborted, "wait cancelled");
  }

 private:
  void finish(std::optional<T> v) {
    std::shared_ptr<asio::steady_timer> timer;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      value_ = std::move(v);
      timer = timer_;
      ex = executor_;
    }
    if (timer) asio::post(ex, [timer] { timer->cancel(); });
  }

  Outcome take_locked() {
    if (value_) return Outcome{Kind::kValue, std::move(value_)};
    return Outcome{Kind::kClosed, std::nullopt};
  }

  std::mutex mu_;
  bool done_ = false;                          // guarded by mu_
  std::optional<T> value_;                     // guarded by mu_
  std::shared_ptr<asio::steady_timer> timer_;  // guarded by mu_; the waiter's, while it waits
  asio::any_io_executor executor_;             // guarded by mu_
};

}  // namespace bw::mcp
