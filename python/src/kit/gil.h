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

#include <functional>

#include "kit/ref.h"

namespace bw::py {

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

}  // namespace bw::py
