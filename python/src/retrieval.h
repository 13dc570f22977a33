// Helpers shared by the retrieval bindings (knowledge store, vector index, chunking).
#pragma once

#include <utility>

#include "json/json.h"
#include "kit/ref.h"

namespace bw::py {

// A new dict with the members of `o` in key order (nullptr with an exception set).
PyObject* json_object_to_dict(const JsonObject& o);

// Runs `f` with the GIL released. `f` must not touch Python objects; the values it reads must
// be owned by objects the caller keeps alive and that no other thread can change (immutable
// records, or state guarded by its own lock).
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return std::forward<F>(f)();
}

}  // namespace bw::py
