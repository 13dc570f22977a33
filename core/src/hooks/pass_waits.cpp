#include "hooks/pass_waits.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace bw::hooks {

struct PassWaitTable {
  std::mutex mu;
  std::vector<const PassWait*> waits;  // guarded by mu

  static PassWaitTable& get() {
    // Never destroyed: threads may still edit managers while static destructors run.
    static PassWaitTable* t = new PassWaitTable;
    return *t;
  }

  // Whether waiting for `w.wanted_` would close a cycle through the recorded waits. The
  // managers reached are those whose lock is transitively needed before `w` can go on.
  bool closes_cycle(const PassWait& w) const {
    auto holds = [](std::span<const HookManager* const> held, const HookManager* m) {
      return std::find(held.begin(), held.end(), m) != held.end();
    };
    std::vector<const HookManager*> reached{w.wanted_};
    for (size_t i = 0; i < reached.size(); ++i) {
      const HookManager* m = reached[i];
      if (holds(w.held_, m)) return true;
      for (const PassWait* other : waits) {
        // `other` holds m shared, so whoever waits for m waits for `other` too.
        if (holds(other->held_, m) && !holds(reached, other->wanted_)) {
          reached.push_back(other->wanted_);
        }
      }
    }
    return false;
  }
};

PassWait::PassWait(const HookManager* wanted, std::span<const HookManager* const> held)
    : wanted_(wanted), held_(held) {
  auto& t = PassWaitTable::get();
  std::lock_guard lock(t.mu);
  if (t.closes_cycle(*this)) return;
  t.waits.push_back(this);
  ok_ = true;
}

PassWait::~PassWait() {
  if (!ok_) return;
  auto& t = PassWaitTable::get();
  std::lock_guard lock(t.mu);
  std::erase(t.waits, this);
}

}  // namespace bw::hooks
