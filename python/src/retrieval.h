// Helpers shared by the retrieval bindings (knowledge store, vector index, chunking).
//
// These bindings call the core with the GIL released (without_gil, kit/gil.h): what the core
// reads then must be owned by objects the caller keeps alive and that no other thread can
// change (immutable records, or state guarded by its own lock).
#pragma once

#include <utility>

#include "json/json.h"
#include "kit/gil.h"
#include "kit/ref.h"

namespace bw::py {

// A new dict with the members of `o` in key order (nullptr with an exception set).
PyObject* json_object_to_dict(const JsonObject& o);

}  // namespace bw::py
