// Awaitable and blocking methods whose work yields a plain core value.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <utility>
#include <variant>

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

// The blocking form of a call that can often be made on the calling thread: `make(interrupt)`
// runs with the GIL released and returns either the call's value (to_py'd here) or the task
// that makes the call on the runtime (waited for as block_value does). Ctrl-C while `make`
// waits stops it and raises KeyboardInterrupt.
template <class V, class Make>
PyObject* block_here(Make make) {
  std::optional<CallingThreadWait> wait = CallingThreadWait::begin();
  if (!wait) return nullptr;
  std::optional<std::variant<V, rt::Task<V>>> made;
  try {
    made.emplace(make(wait->interrupt()));
  } catch (abi::__forced_unwind&) {
    throw;  // the thread ends inside a signal check, without the GIL
  } catch (...) {
    wait->end();
    throw;
  }
  wait->end();
  if (wait->raised()) return nullptr;
  if (made->index() == 1) return block_value(std::get<1>(std::move(*made)));
  return to_py(std::get<0>(std::move(*made)));
}

}  // namespace bw::py
