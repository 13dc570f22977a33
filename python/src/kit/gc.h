// What the cycle collector may see behind a shared handle.
//
// Native state that Python objects hold is often shared with work in flight: an agent run
// holds its cell, a runtime callback holds a stream's state, an executor holds tool clones.
// A Python object reports the references behind such a handle (tp_traverse) and drops them
// (tp_clear) only while it is the handle's sole owner, apart from `others` holders it knows
// report the same references themselves. While work holds the handle too, that work keeps the
// references alive: they are then no edges of the object, and the collector must not free
// them under it.
#pragma once

#include <memory>

namespace bw::py {

template <class T>
bool sole_owner(const std::shared_ptr<T>& handle, long others = 0) {
  return handle && handle.use_count() == 1 + others;
}

}  // namespace bw::py
