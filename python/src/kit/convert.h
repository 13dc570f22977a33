// Conversions between Python values and JSON values / string maps.
#pragma once

#include <string_view>

#include "json/json.h"
#include "kit/ref.h"

namespace bw::py {

// Python -> JSON: None, bool (before int), 64-bit ints, floats (non-finite become null, ints
// beyond 64 bits become floats, or their str() when even that overflows), str, list and dict
// (and their subclasses); anything else becomes str(obj). Dict keys must be str.
// Returns false with a Python exception set.
bool py_to_json(PyObject* o, Json* out);
// JSON -> new Python object (nullptr with an exception set on interpreter errors only).
PyObject* json_to_py(const Json& v);

// A dict entry that must be str -> str: UTF-8 views of both (valid while the dict holds
// them), or false with TypeError ("dict keys must be str, not int" / "value for key 'k' must
// be a string").
bool str_entry(PyObject* key, PyObject* value, std::string_view* k, std::string_view* v);

bool pydict_to_string_map(PyObject* dict, StringMap* out);
bool pydict_to_metadata_map(PyObject* dict, MetadataMap* out);
PyObject* string_map_to_py(const StringMap& m);

}  // namespace bw::py
