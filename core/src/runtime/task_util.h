// Small helpers for coroutines on the runtime.
#pragma once

#include <exception>

namespace bw::rt {

// Runs `f` when the scope ends, however it ends (a co_return, an exception, the coroutine
// frame destroyed by a cancellation).
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// The completion of a spawned task whose outcome nobody needs: spawn<T>(task, &ignore<T>).
template <class T>
void ignore(std::exception_ptr, T) {}

}  // namespace bw::rt
