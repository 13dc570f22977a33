// Threads inside hook passes that wait for another manager's exclusive lock.
//
// Such a thread holds the shared locks of the managers whose pass is on its stack while it
// waits, and the manager it waits for may be held by passes on other threads that wait in
// turn. A wait that would close a cycle of these is refused, so the caller can defer its
// edit instead of deadlocking (the reasoning is in manager.h). Waits that cannot be part of
// a cycle (outside any pass, or for a lock that is only held briefly) are not recorded.
//
// Thread safety: any thread; one process-wide mutex guards the table, held only to check and
// record, never while waiting.
#pragma once

#include <span>

namespace bw::hooks {

class HookManager;

class PassWait {
 public:
  // Records, until destruction, that this thread is about to wait for `wanted` while holding
  // `held`, which must stay unchanged (and alive) meanwhile. Refused (ok() false, nothing
  // recorded) when a chain of recorded waits leads from `wanted` to a manager in `held`:
  // each of those threads is blocked by the next, and the last by this thread.
  PassWait(const HookManager* wanted, std::span<const HookManager* const> held);
  ~PassWait();
  PassWait(const PassWait&) = delete;
  PassWait& operator=(const PassWait&) = delete;

  bool ok() const { return ok_; }

 private:
  friend struct PassWaitTable;
  const HookManager* wanted_;
  std::span<const HookManager* const> held_;
  bool ok_ = false;
};

}  // namespace bw::hooks
