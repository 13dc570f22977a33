// Awaitable and blocking methods whose work yields a plain core value.
#pragma once

#include <utility>

#include "kit/bridge.h"
#include "kit/values.h"

namespace bw::py {

namespace detail {
template <class T>
rt::Task<Deliver> delivering(rt::Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return deliver_none();
  } else {
    T v = co_await std::move(t);
    co_return [v = std::move(v)]() mutable { return to_py(std::move(v)); };
  }
}
}  // namespace detail

// Returns a future (new reference) that resolves to to_py of the task's value, converted on the
// caller's loop. The task must own everything it uses (see bridge.h).
template <class T>
PyObject* await_value(rt::Task<T> task) {
  return spawn_awaitable(detail::delivering(std::move(task)));
}

// The blocking form: waits with the GIL released (see block_on) and returns to_py of the value.
template <class T>
PyObject* block_value(rt::Task<T> task) {
  return block_on(detail::delivering(std::move(task)));
}

}  // namespace bw::py
