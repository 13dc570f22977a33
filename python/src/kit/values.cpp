/*
 * These are the out-of-line converters behind the Arg specialisations; each returns false with the
 * exception left set. put stores a value into a dict.
 */
#include "kit/values.h"

namespace bw::py {

bool to_any(PyObject* o, const char*, PyObject** out) {
  *out = o;
  return true;
}

bool to_dict_view(PyObject* o, const char* n, Dict* out) { return to_dict(o, n, &out->obj); }
bool to_list_view(PyObject* o, const char* n, List* out) { return to_list(o, n, &out->obj); }

bool to_string_map(PyObject* o, const char* n, StringMap* out) {
  PyObject* d;
  return to_dict(o, n, &d) && pydict_to_string_map(d, out);
}

bool to_metadata_map(PyObject* o, const char* n, MetadataMap* out) {
  PyObject* d;
  return to_dict(o, n, &d) && pydict_to_metadata_map(d, out);
}

bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItem(dict, key, value);
  // The value's reference is dropped on both outcomes of the store, so the caller never releases
  // it afterwards.
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace bw::py
