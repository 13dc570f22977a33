// Awaitable methods whose work yields a plain core value.
#pragma once

#include <utility>

#include "kit/bridge.h"
#include "kit/values.h"

namespace bw::py {

// Returns a future (new reference) that resolves to to_py of the task's value, converted on the
// caller's loop. The task must own everything it uses (see bridge.h).
template <class T>
PyObject* await_value(rt::Task<T> task) {
  return spawn_awaitable([](rt::Task<T> t) -> rt::Task<Deliver> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      co_return deliver_none();
    } else {
      T v = co_await std::move(t);
      co_return [v = std::move(v)]() mutable { return to_py(std::move(v)); };
    }
  }(std::move(task)));
}

}  // namespace bw::py
