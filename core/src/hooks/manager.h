// The hook manager: hooks sorted by priority, run in order, answers folded into one.
//
// Sharing. Agents and the Python object hold one manager through std::shared_ptr, so every
// holder sees the same list, including hooks registered later.
//
// Locks.
// - mu_ (reader-writer, see pass_lock.h) guards hooks_. A pass (run) holds it shared for its
//   whole length, callbacks included, so several passes may run at once and a hook removed by
//   unregister() or clear() is never called again once that call has returned (unless the
//   call was queued, see Re-entry).
//   register_hook, unregister and clear hold it exclusively for the list edit only; the hooks
//   they remove are destroyed after the lock is released, because destroying a hook may take
//   another lock (a Python callback is released under the interpreter lock).
// - pending_mu_ guards pending_ (see re-entry). Order: mu_ before pending_mu_; nothing waits
//   for mu_ while holding pending_mu_.
//
// The interpreter lock (GIL). A Python hook takes the GIL inside on_event, that is while its
// pass holds mu_ shared. If a thread holding the GIL could then block on mu_, this would
// deadlock: a Python thread registering a hook waits for the exclusive lock while holding the
// GIL, and the worker thread whose pass holds the shared lock waits for the GIL to call its
// hook. Since writers are preferred, a Python thread starting a pass could likewise wait
// behind that queued writer while holding the GIL. Rule for callers, therefore: never call
// into a manager while holding a lock a hook may take. The binding layer releases the GIL
// around every call into the manager, and each Python hook takes the GIL for its own call
// only; destroying a Python hook takes the GIL itself, which is why removed hooks are only
// dropped outside mu_. So nothing ever waits for mu_ while holding the GIL.
//
// Re-entry. A hook may call back into its own manager, or into another one, on the thread
// that runs it. Every thread keeps the list of managers whose pass is on its stack:
// - run, hook_names, len and is_empty on a manager whose pass this thread is already in do
//   not lock again (the outer shared hold covers them; a recursive shared acquisition would
//   block behind a waiting writer);
// - register_hook, unregister and clear on a manager whose pass is on this thread's stack are
//   queued instead of applied: taking mu_ exclusively while this thread holds it shared
//   would deadlock. The queue is applied, in order, by the next call on the manager (a pass
//   included) from a thread that is not inside one of its passes and may wait for it (see
//   below), always before that call's own edit: a queued edit takes effect once the passes
//   that forced it have returned, and the list a pass walks never changes under it. A
//   queued unregister answers whether the name would be present with the earlier queued
//   edits applied.
// - register_hook, unregister and clear on any other manager are applied at once, waiting
//   for that manager's running passes like any writer. Waiting for mu_ exclusively while
//   holding other managers' locks shared is safe as long as no chain of such waits closes a
//   cycle, and that is the only way it can deadlock:
//     * an exclusive holder only edits the list (calling name() and priority(), which must
//       not block) and waits for nothing, since removed hooks are dropped after the unlock;
//     * a nested reader (a thread already inside a pass) does not queue behind waiting
//       writers (pass_lock.h), so it only waits, briefly, for an exclusive holder;
//     * a thread outside any pass holds no manager lock, so nobody waits for it;
//   which leaves threads inside passes waiting for another manager's exclusive lock (to edit
//   it or to apply its queue), each blocked by the passes of that manager. Example: a pass
//   of A on one thread runs a hook that edits B while a pass of B on another thread runs a
//   hook that edits A. Such waits are recorded, with the managers each waiting thread holds,
//   in one process-wide table (pass_waits.h). An edit whose wait would close a cycle is
//   queued as for the own manager, and a read leaves the queue for later, which lets the
//   other passes finish. The rule sees only the managers' locks: a hook that blocks on
//   something a hook on another thread holds is a deadlock of the application's making.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/pass_lock.h"
#include "hooks/types.h"

namespace bw::hooks {

class HookManager {
 public:
  HookManager() = default;
  HookManager(const HookManager&) = delete;
  HookManager& operator=(const HookManager&) = delete;

  // Adds `hook` after every hook whose priority is lower or equal (a stable sort by priority).
  // Duplicate names are allowed.
  void register_hook(std::unique_ptr<Hook> hook);
  // Removes every hook named `name` (byte equality), keeping the order of the rest. True if
  // at least one was removed.
  bool unregister(std::string_view name);
  void clear();

  // Calls each hook in order; Skip, SkipWith and Abort end the pass with that answer.
  // Continue and ContinueWith (its data dropped) go on; the pass then answers Continue.
  HookResult run(const HookContext& ctx);

  // Calls `f` for every hook the manager owns, queued registrations included, unless the list
  // is being edited at this moment (then answers false having called nothing). Never waits
  // for a pass: it serves a cycle collector, which runs while passes may be paused.
  bool try_for_each(const std::function<void(const Hook&)>& f);

  std::vector<std::string> hook_names();
  size_t len();
  bool is_empty() { return len() == 0; }

 private:
  using HookList = std::vector<std::unique_ptr<Hook>>;
  struct Edit {
    enum class Op : uint8_t { kRegister, kUnregister, kClear };
    Op op;
    std::unique_ptr<Hook> hook;  // kRegister
    std::string name;            // kUnregister
  };

  bool in_own_pass() const;
  // Runs `f` on the list under a shared hold (or under the one this thread already has).
  template <class F>
  auto read(F&& f);
  // Applies `edit` now, or queues it when this thread is inside a pass of this manager or
  // waiting would close a cycle (see Re-entry). Returns whether an unregister removed (or,
  // queued, would remove) something.
  bool edit(Edit edit);
  bool queue(Edit edit);
  // Applies the queued edits, when this thread may wait for the exclusive lock; called from
  // outside this manager's passes.
  void apply_pending();
  // Applies the queued edits, then `edit` when given. Called from outside any pass, or from
  // inside passes of other managers once the wait is recorded (PassWait).
  bool apply_now(Edit* edit);
  static bool apply(HookList& hooks, Edit& edit, HookList& removed);

  PassLock mu_;
  HookList hooks_;  // guarded by mu_

  std::mutex pending_mu_;
  std::vector<Edit> pending_;  // guarded by pending_mu_
  std::atomic<bool> has_pending_{false};
};

}  // namespace bw::hooks
