// A value shared by a Python object and the work it started on the runtime, with the
// asynchronous reader-writer lock that serialises access to it (the agent, an MCP server).
//
// Work on the runtime takes the lock with co_await (rt::AsyncRwLock::write / read). A method
// called from Python takes it with with_locked: at once when it is free, else by waiting on the
// runtime with the GIL released, so that work holding the lock and needing the GIL for a
// Python callback can still finish and let it in.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/bridge.h"
#include "kit/values.h"
#include "runtime/async_rwlock.h"

namespace bw::py {

template <class T>
struct LockedCell {
  template <class... A>
  explicit LockedCell(A&&... args)
      : lock(rt::AsyncRwLock::create()), value(std::forward<A>(args)...) {}

  std::shared_ptr<rt::AsyncRwLock> lock;
  T value;  // guarded by lock
};

// The result of an operation that returns nothing; converts to None.
struct Nothing {};

// The default conversion of a with_locked result.
struct ToPy {
  template <class R>
  PyObject* operator()(R&& r) const {
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, Nothing>) {
      return none();
    } else {
      return to_py(std::forward<R>(r));
    }
  }
};

namespace detail {

template <class F, class T>
auto apply_locked(F& f, T& value) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
    f(value);
    return Nothing{};
  } else {
    return f(value);
  }
}

template <class T, class F, class Convert>
rt::Task<Deliver> locked_task(std::shared_ptr<LockedCell<T>> cell, bool exclusive, F f,
                              Convert convert) {
  std::optional<decltype(apply_locked(f, cell->value))> out;
  {
    // Two co_await statements, not one on a conditional expression (see docs/architecture.md,
    // toolchain).
    rt::AsyncRwLock::Guard guard;
    if (exclusive) {
      guard = co_await rt::AsyncRwLock::write(cell->lock);
    } else {
      guard = co_await rt::AsyncRwLock::read(cell->lock);
    }
    out.emplace(apply_locked(f, cell->value));
  }
  co_return [out = std::move(out), convert]() mutable { return convert(std::move(*out)); };
}

}  // namespace detail

// Runs `f(value)` (plain C++: it must not touch Python objects) under the lock, exclusive or
// shared, then converts its result with `convert` after the lock is released, with the GIL
// held.
template <class T, class F, class Convert = ToPy>
PyObject* with_locked(const std::shared_ptr<LockedCell<T>>& cell, bool exclusive, F f,
                      Convert convert = {}) {
  if (!cell->lock->try_lock(exclusive)) {
    return block_on(detail::locked_task(cell, exclusive, std::move(f), std::move(convert)));
  }
  std::optional<decltype(detail::apply_locked(f, cell->value))> out;
  {
    struct Unlock {
      rt::AsyncRwLock& lock;
      bool exclusive;
      ~Unlock() { lock.unlock(exclusive); }
    } unlock{*cell->lock, exclusive};
    out.emplace(detail::apply_locked(f, cell->value));
  }
  return convert(std::move(*out));
}

}  // namespace bw::py
