// Taking the GIL from runtime worker threads.
//
// CPython 3.12 kills a foreign thread that waits for the GIL while the interpreter finalizes
// (pthread_exit through C++ frames aborts the process). So every worker-side GIL acquisition
// goes through GilGuard: once the interpreter starts exiting (an atexit hook, which runs
// before finalization), new guards refuse, and the hook waits, with the GIL released, for the
// guards already inside to leave.
#pragma once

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

// Installs the atexit hook (once; called at module import).
bool install_exit_hook();

}  // namespace bw::py
