// The fast-call argument parser and the argument converters.
//
// Methods are METH_FASTCALL | METH_KEYWORDS. The parser fills one borrowed slot per parameter
// of the method's text signature; converters then turn slots into C++ values and raise
// TypeError / OverflowError naming the argument, as CPython's own parsers do.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"
#include "kit/errors.h"
#include "kit/ref.h"
#include "kit/signature.h"

namespace bw::py {

// Fills `out` (one borrowed slot per parameter of `sig`, nullptr when not given) from a fast
// call; false with TypeError set, worded as CPython's own parsers word it.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for tp_new style calls (args tuple, kwargs dict or nullptr).
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- converters: return false with a Python exception set on failure ----
bool to_str(PyObject* o, const char* arg, std::string* out);
// A view of the str's cached UTF-8 buffer; valid while `o` lives.
bool to_str_view(PyObject* o, const char* arg, std::string_view* out);
bool to_bool(PyObject* o, const char* arg, bool* out);
bool to_i64(PyObject* o, const char* arg, int64_t* out);
bool to_u64(PyObject* o, const char* arg, uint64_t* out);
bool to_f64(PyObject* o, const char* arg, double* out);
bool to_f32(PyObject* o, const char* arg, float* out);
// A list/tuple/sequence of str; a bare str is refused.
bool to_str_list(PyObject* o, const char* arg, std::vector<std::string>* out);
// Must be a dict (or subclass); gives the borrowed object back.
bool to_dict(PyObject* o, const char* arg, PyObject** out);
bool to_list(PyObject* o, const char* arg, PyObject** out);
bool to_json(PyObject* o, const char* arg, Json* out);

// An OverflowError naming the argument, as TypeErrors do.
bool out_of_range(const char* arg, const char* what);
// TypeError "argument '<arg>' must be <wanted>, not <type of o>"; returns false.
bool wrong_type(PyObject* o, const char* arg, const char* wanted);
// TypeError "argument '<arg>': item <i> must be <wanted>, not <type of item>"; returns false.
bool wrong_item_type(PyObject* item, const char* arg, Py_ssize_t i, const char* wanted);

// What to_f64 takes: a float, an int, an index or anything with __float__.
inline bool accepts_float(PyObject* o) {
  return PyFloat_Check(o) || PyLong_Check(o) || PyIndex_Check(o) ||
         (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float);
}

// Calls `each(item, i)` for every item of the sequence `o`, in order, until it returns false;
// a str is refused although it is a sequence. The item is borrowed: an `each` that runs
// Python code (__float__, __index__, a tool) holds its own reference first, since that code
// may change the sequence; the length is read again at every step for the same reason.
// `wanted` names an item's type for the message ("argument 'values' must be a sequence of
// float, not str").
template <class Each>
bool for_each_item(PyObject* o, const char* arg, const char* wanted, Each&& each) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    return wrong_type(o, arg, ("a sequence of " + std::string(wanted)).c_str());
  }
  if (PyList_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      if (!each(PyList_GET_ITEM(o, i), i)) return false;
    }
    return true;
  }
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  PyObject* s = seq.get();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i) {
    if (!each(PySequence_Fast_GET_ITEM(s, i), i)) return false;
  }
  return true;
}

// Narrower integers, with CPython's OverflowError texts.
template <class Int>
bool to_int(PyObject* o, const char* arg, Int* out) {
  if constexpr (std::is_signed_v<Int>) {
    int64_t v;
    if (!to_i64(o, arg, &v)) return false;
    if (v < std::numeric_limits<Int>::min()) {
      return out_of_range(arg, "signed integer is less than minimum");
      return false;
    }
    if (v > std::numeric_limits<Int>::max()) {
      return out_of_range(arg, "signed integer is greater than maximum");
      return false;
    }
    *out = static_cast<Int>(v);
  } else {
    uint64_t v;
    if (!to_u64(o, arg, &v)) return false;
    if (v > std::numeric_limits<Int>::max()) {
      return out_of_range(arg, "unsigned integer is greater than maximum");
      return false;
    }
    *out = static_cast<Int>(v);
  }
  return true;
}

}  // namespace bw::py
