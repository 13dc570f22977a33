/*
 * Converts a JSON object into a new Python dict one member at a time, returning nullptr with the
 * exception set when any step fails.
 */
#include "retrieval.h"

#include "kit/convert.h"
#include "kit/values.h"

namespace bw::py {

PyObject* json_object_to_dict(const JsonObject& o) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : o) {
    Ref k = str(key);
    if (!k || !put(dict.get(), k.get(), json_to_py(value))) return nullptr;
  }
  return dict.release();
}

}  // namespace bw::py
