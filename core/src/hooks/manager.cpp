/*
 * Implements the manager's locking. Passes and reads hold mu_ shared, edits hold it exclusively,
 * and edits that could deadlock go into pending_ for a later call to apply. A thread-local stack
 * of managers whose pass runs on this thread tells re-entry from an outside call, and PassWait
 * decides whether a thread inside other managers' passes may wait. apply_now drains the queue
 * before its own edit, so edits take effect in the order they were issued.
 */
#include "hooks/manager.h"

#include <algorithm>
#include <utility>

#include "hooks/pass_waits.h"

namespace bw::hooks {

namespace {

// The managers whose pass is on this thread's stack, innermost last.
thread_local std::vector<const HookManager*> t_passes;

class SharedHold {
 public:
  // Tells the lock whether this thread is already inside some pass, so a nested reader does not
  // queue behind a waiting writer.
  explicit SharedHold(PassLock& lock) : lock_(lock) { lock_.lock_shared(!t_passes.empty()); }
  ~SharedHold() { lock_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  PassLock& lock_;
};

class PassGuard {
 public:
  explicit PassGuard(const HookManager* m) { t_passes.push_back(m); }
  ~PassGuard() { t_passes.pop_back(); }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
};

}  // namespace

bool HookManager::in_own_pass() const {
  return std::find(t_passes.begin(), t_passes.end(), this) != t_passes.end();
}

template <class F>
auto HookManager::read(F&& f) {
  // Inside its own pass the outer hold covers the list, and the queue is left alone so the list
  // that pass walks does not change.
  if (in_own_pass()) return f(std::as_const(hooks_));
  // The atomic flag lets a read skip pending_mu_ when nothing is queued.
  if (has_pending_.load(std::memory_order_acquire)) apply_pending();
  SharedHold hold(mu_);
  return f(std::as_const(hooks_));
}

void HookManager::register_hook(std::unique_ptr<Hook> hook) {
  if (hook) edit({Edit::Op::kRegister, std::move(hook), {}});
}

bool HookManager::unregister(std::string_view name) {
  return edit({Edit::Op::kUnregister, nullptr, std::string(name)});
}

void HookManager::clear() { edit({Edit::Op::kClear, nullptr, {}}); }

HookResult HookManager::run(const HookContext& ctx) {
  return read([&](const HookList& hooks) {
    PassGuard guard(this);
    for (const auto& hook : hooks) {
      HookResult answer = hook->on_event(ctx);
      // Continue answers, ContinueWith data included, are dropped; the first Skip, SkipWith or
      // Abort ends the walk.
      if (answer.should_skip() || answer.is_abort()) return answer;
    }
    return HookResult::continue_();
  });
}

bool HookManager::try_for_each(const std::function<void(const Hook&)>& f) {
  // Both locks are only tried; pending_mu_ is taken before mu_, against the usual order, but
  // neither is waited for, so this never blocks. Holding pending_mu_ throughout keeps the queue
  // fixed during the walk.
  std::unique_lock pending(pending_mu_, std::try_to_lock);
  if (!pending.owns_lock() || !mu_.try_lock_shared()) return false;
  for (const auto& hook : hooks_) f(*hook);
  mu_.unlock_shared();
  for (const Edit& e : pending_) {
    // Only queued registrations carry a hook.
    if (e.hook) f(*e.hook);
  }
  return true;
}

std::vector<std::string> HookManager::hook_names() {
  return read([](const HookList& hooks) {
    std::vector<std::string> names;
    names.reserve(hooks.size());
    for (const auto& hook : hooks) names.emplace_back(hook->name());
    return names;
  });
}

size_t HookManager::len() {
  return read([](const HookList& hooks) { return hooks.size(); });
}

bool HookManager::edit(Edit e) {
  // Inside this manager's pass the edit is queued, outside any pass it is applied at once, and
  // inside other passes PassWait records the wait and ok() says whether it may proceed.
  if (in_own_pass()) return queue(std::move(e));
  if (t_passes.empty()) return apply_now(&e);
  PassWait wait(this, t_passes);
  return wait.ok() ? apply_now(&e) : queue(std::move(e));
}

void HookManager::apply_pending() {
  if (t_passes.empty()) {
    apply_now(nullptr);
    return;
  }
  PassWait wait(this, t_passes);
  // When waiting is refused, the queue stays for a later call.
  if (wait.ok()) apply_now(nullptr);
}

bool HookManager::apply_now(Edit* e) {
  // Declared before the lock: everything removed, and every queued edit, is destroyed after
  // the lock is released.
  HookList removed;
  std::vector<Edit> queued;
  std::unique_lock lock(mu_);
  {
    // Taken inside mu_, in the documented order; clearing the flag here keeps it in step with the
    // emptied queue.
    std::lock_guard pending_lock(pending_mu_);
    queued.swap(pending_);
    has_pending_.store(false, std::memory_order_release);
  }
  // Queued edits go first, so a direct edit never overtakes an earlier queued one.
  for (Edit& q : queued) apply(hooks_, q, removed);
  return e != nullptr && apply(hooks_, *e, removed);
}

bool HookManager::queue(Edit e) {
  // Register and clear always answer false, so they are queued without looking at the list.
  if (e.op != Edit::Op::kUnregister) {
    std::lock_guard pending_lock(pending_mu_);
    pending_.push_back(std::move(e));
    has_pending_.store(true, std::memory_order_release);
    return false;
  }
  // Replays the queued edits over the current names to answer: with list {a} and a queued clear,
  // unregistering "a" answers false.
  return read([&](const HookList& hooks) {
    std::lock_guard pending_lock(pending_mu_);
    std::vector<std::string_view> names;
    for (const auto& hook : hooks) names.push_back(hook->name());
    for (const Edit& q : pending_) {
      switch (q.op) {
        case Edit::Op::kRegister: names.push_back(q.hook->name()); break;
        case Edit::Op::kUnregister: std::erase(names, std::string_view(q.name)); break;
        case Edit::Op::kClear: names.clear(); break;
      }
    }
    bool hit = std::find(names.begin(), names.end(), e.name) != names.end();
    pending_.push_back(std::move(e));
    has_pending_.store(true, std::memory_order_release);
    return hit;
  });
}

bool HookManager::apply(HookList& hooks, Edit& e, HookList& removed) {
  switch (e.op) {
    case Edit::Op::kRegister: {
      int32_t priority = e.hook->priority();
      // upper_bound puts the new hook after every hook of equal priority, so equal priorities keep
      // registration order.
      auto pos = std::upper_bound(
          hooks.begin(), hooks.end(), priority,
          [](int32_t p, const std::unique_ptr<Hook>& h) { return p < h->priority(); });
      hooks.insert(pos, std::move(e.hook));
      return false;
    }
    case Edit::Op::kUnregister: {
      HookList kept;
      kept.reserve(hooks.size());
      for (auto& hook : hooks) {
        (hook->name() == e.name ? removed : kept).push_back(std::move(hook));
      }
      // Removed hooks go to `removed`, so they are destroyed by apply_now after mu_ is released.
      bool hit = kept.size() != hooks.size();
      hooks.swap(kept);
      return hit;
    }
    case Edit::Op::kClear:
      for (auto& hook : hooks) removed.push_back(std::move(hook));
      hooks.clear();
      return false;
  }
  // Reached only for an Op value outside the enum.
  return false;
}

}  // namespace bw::hooks
