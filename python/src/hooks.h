// The Python side of the hook manager, shared with the agent binding: a Python HookManager
// holds the core manager through a shared handle that agents constructed with it keep too.
//
// Cycle collection. A hook's callback may refer back to its HookManager, or to an agent built
// with it. The manager object reports its hooks' callbacks to the collector only while every
// other holder of the core manager is an agent object that reports the manager in turn (an
// agent counts itself in `agent_holders` through HookManagerRef); anything else holding the
// core (a pass in flight from HookManager.run) keeps the callbacks out of the collector's view.
#pragma once

#include <cstddef>
#include <memory>

#include "hooks/manager.h"
#include "kit/class.h"
#include "kit/ref.h"

namespace bw::py {

struct HookManagerBox {
  std::shared_ptr<hooks::HookManager> core;
  size_t agent_holders = 0;  // guarded by the GIL
};
using HookManagerClass = Class<HookManagerBox>;

// An agent object's reference to a Python HookManager whose core manager the agent holds.
// Every member is called with the GIL held.
class HookManagerRef {
 public:
  HookManagerRef() = default;
  // `manager` (borrowed) must be a HookManager.
  explicit HookManagerRef(PyObject* manager) : ref_(Ref::borrow(manager)) {
    ++HookManagerClass::get(manager).agent_holders;
  }
  HookManagerRef(HookManagerRef&& o) noexcept : ref_(std::move(o.ref_)) {}
  HookManagerRef& operator=(HookManagerRef&& o) noexcept {
    if (this != &o) {
      reset();
      ref_ = std::move(o.ref_);
    }
    return *this;
  }
  ~HookManagerRef() { reset(); }

  PyObject* get() const { return ref_.get(); }
  void reset() {
    if (ref_) --HookManagerClass::get(ref_.get()).agent_holders;
    ref_ = Ref();
  }

 private:
  Ref ref_;
};

}  // namespace bw::py
