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
