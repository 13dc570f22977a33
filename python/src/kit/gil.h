// Taking the GIL from threads that Python did not start.
//
// The runtime's I/O workers never take the GIL: they must not run Python code or wait for the
// interpreter. Python callables run on the blocking pool (or on the caller's own thread), which
// takes the GIL through GilGuard; call_with_gil moves work that needs the GIL off an I/O
// worker.
//
// CPython 3.12 kills a foreign thread that waits for the GIL while the interpreter finalizes
// (pthread_exit through C++ frames aborts the process). So every such GIL acquisition goes
// through GilGuard: once the interpreter starts exiting (an atexit hook, which runs before
// finalization), new guards refuse, and the hook waits, with the GIL released, for the guards
// already inside to leave.
#pragma once

#include <cxxabi.h>

#include <functional>
#include <utility>

#include "kit/ref.h"

namespace bw::py {

// Runs `f` with the GIL released; `f` must not touch Python objects. The GIL is taken back
// here, outside any destructor: at interpreter exit CPython ends a daemon thread that tries to
// take it with a forced unwind (see guard in errors.h), which a noexcept destructor would turn
// into an abort. A C++ exception from `f` propagates with the GIL held again.
template <class F>
decltype(auto) without_gil(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(std::forward<F>(f)())>) {
      std::forward<F>(f)();
      PyEval_RestoreThread(state);
    } else {
      decltype(std::forward<F>(f)()) result = std::forward<F>(f)();
      PyEval_RestoreThread(state);
      return result;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // from PyEval_RestoreThread: the thread is ending without the GIL
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
  // False when the interpreter is exiting: the caller must not touch Python objects.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  PyGILState_STATE state_{};
};

// Runs `f` with the GIL held: at once on a thread that may wait for the GIL, or later on the
// blocking pool when called on an I/O worker. Skipped (and `f` dropped without the GIL) once
// the interpreter is exiting, so `f` may hold Python objects through SharedRef only.
void call_with_gil(std::move_only_function<void()> f);

// Installs the atexit hook (once; called at module import).
bool install_exit_hook();

// Registers the function of `def` (METH_NOARGS, called with the GIL held) with Python's
// atexit; hooks run last-registered first. False with an exception set on failure.
bool register_at_exit(PyMethodDef& def);

}  // namespace bw::py
