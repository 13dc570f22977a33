// The fast-call argument parser and the argument converters.
//
// Methods are METH_FASTCALL | METH_KEYWORDS. `parse` fills one borrowed slot per parameter
// (nullptr when the argument was not given); converters then turn slots into C++ values and
// raise TypeError / OverflowError naming the argument, as CPython's own parsers do.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "kit/errors.h"
#include "kit/ref.h"

namespace bw::py {

bool parse_args(const char* fname, const char* const* names, size_t n, size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for tp_new / tp_init style calls (args tuple, kwargs dict or nullptr).
bool parse_tuple_args(const char* fname, const char* const* names, size_t n, size_t required,
                      PyObject* args, PyObject* kwargs, PyObject** out);

// A function's parameter list: its name (for messages), the parameter names in order and
// how many of them are required. Slots are borrowed references valid for the call.
template <size_t N>
struct Sig {
  const char* fname;
  std::array<const char*, N> names;
  size_t required = N;

  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             std::array<PyObject*, N>& out) const {
    return parse_args(fname, names.data(), N, required, args, nargs, kwnames, out.data());
  }
  bool parse_new(PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& out) const {
    return parse_tuple_args(fname, names.data(), N, required, args, kwargs, out.data());
  }
};

// Refuses any argument (for methods without parameters that still use fast-call).
bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames);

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

// Narrower integers, with CPython's OverflowError texts.
template <class Int>
bool to_int(PyObject* o, const char* arg, Int* out) {
  if constexpr (std::is_signed_v<Int>) {
    int64_t v;
    if (!to_i64(o, arg, &v)) return false;
    if (v < std::numeric_limits<Int>::min()) {
      PyErr_Format(PyExc_OverflowError, "signed integer is less than minimum");
      return false;
    }
    if (v > std::numeric_limits<Int>::max()) {
      PyErr_Format(PyExc_OverflowError, "signed integer is greater than maximum");
      return false;
    }
    *out = static_cast<Int>(v);
  } else {
    uint64_t v;
    if (!to_u64(o, arg, &v)) return false;
    if (v > std::numeric_limits<Int>::max()) {
      PyErr_Format(PyExc_OverflowError, "unsigned integer is greater than maximum");
      return false;
    }
    *out = static_cast<Int>(v);
  }
  return true;
}

// None (or an absent slot) gives nullopt; anything else goes through `conv`.
template <class T, class Conv>
bool to_opt(PyObject* o, const char* arg, std::optional<T>* out, Conv conv) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  T v{};
  if (!conv(o, arg, &v)) return false;
  *out = std::move(v);
  return true;
}

}  // namespace bw::py
