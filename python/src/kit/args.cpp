/*
 * Implements the fast-call argument parser and the converters declared in the header. parse_args
 * places positional values, then keyword values found by name, into one borrowed slot per
 * parameter, with nullptr for any not given, and then checks the required ones. parse_tuple_args
 * first lays a tuple-and-dict call out in the same shape. Each slot is then handed to a converter,
 * which writes the C++ value or returns false with a TypeError or OverflowError naming the
 * argument. Narrower integers go through to_i64 or to_u64, and float32 goes through to_f64.
 */
#include "kit/args.h"

#include <algorithm>

#include "kit/convert.h"

namespace bw::py {

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const char* fname = sig.name.c_str();
  size_t n = sig.size();
  // The min caps positional slots at the parameter count, so nargs is never compared against more
  // slots than out has.
  size_t max_positional = std::min(n, sig.positional);
  if (static_cast<size_t>(nargs) > max_positional) {
    if (n == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, nargs);
    } else {
      // The wording follows the bound: with 1 required and 2 positional, three values give "takes
      // at most 2 positional arguments (3 given)"; with 2 required it says "exactly".
      PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)", fname,
                   sig.required == max_positional ? "exactly" : "at most", max_positional,
                   max_positional == 1 ? "" : "s", nargs);
    }
    return false;
  }
  // Every slot is reset first, so a keyword can tell whether position already filled its slot;
  // slots past nargs start as nullptr, meaning not given.
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // The search starts past the positional-only parameters, so naming one of them by keyword is
      // reported as unexpected.
      size_t i = sig.positional_only;
      for (; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.cparams[i]) == 0) break;
      }
      if (i == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      // The message gives the 1-based position: for f(a, b), the call f(1, a=2) reports position
      // 1.
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "argument for %s() given by name ('%s') and position (%zu)", fname,
                     sig.cparams[i], i + 1);
        return false;
      }
      // Keyword values follow the nargs positional values in the array, in kwnames order.
      out[i] = args[nargs + k];
    }
  }
  // Required parameters are the first sig.required slots; later slots may stay nullptr.
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname,
                   sig.cparams[i], i + 1);
      return false;
    }
  }
  return true;
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // Without keywords, the tuple's item array already has the fast-call layout and is passed as it
  // is.
  if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
    return parse_args(sig, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
  }
  // Lay the call out as a fast call: positional values, then keyword values with their names.
  std::vector<PyObject*> flat(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
  // The tuple needs its own references to the keys because PyTuple_SET_ITEM steals one, hence the
  // INCREF below; the values in flat stay borrowed, in the dict's order.
  Ref kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
  if (!kwnames) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *k, *v;
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    Py_INCREF(k);
    PyTuple_SET_ITEM(kwnames.get(), i++, k);
    flat.push_back(v);
  }
  // Slots are borrowed from the caller's tuple and dict, which outlive the call.
  return parse_args(sig, flat.data(), nargs, kwnames.get(), out);
}

bool wrong_type(PyObject* o, const char* arg, const char* wanted) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", arg, wanted,
               Py_TYPE(o)->tp_name);
  return false;
}

bool wrong_item_type(PyObject* item, const char* arg, Py_ssize_t i, const char* wanted) {
  PyErr_Format(PyExc_TypeError, "argument '%s': item %zd must be %s, not %.200s", arg, i, wanted,
               Py_TYPE(item)->tp_name);
  return false;
}

bool to_str_view(PyObject* o, const char* arg, std::string_view* out) {
  if (!PyUnicode_Check(o)) return wrong_type(o, arg, "str");
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(o, &len);
  if (!data) return false;  // lone surrogates: UnicodeEncodeError
  *out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool to_str(PyObject* o, const char* arg, std::string* out) {
  std::string_view v;
  if (!to_str_view(o, arg, &v)) return false;
  out->assign(v);
  return true;
}

bool to_bool(PyObject* o, const char* arg, bool* out) {
  // Only True and False pass; 0 or 1 raise TypeError.
  if (!PyBool_Check(o)) return wrong_type(o, arg, "bool");
  *out = o == Py_True;
  return true;
}

bool out_of_range(const char* arg, const char* what) {
  // Without an argument name (nullptr or empty), the message stands alone.
  if (arg && *arg) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %s", arg, what);
  } else {
    PyErr_SetString(PyExc_OverflowError, what);
  }
  return false;
}

bool to_i64(PyObject* o, const char* arg, int64_t* out) {
  // float is refused although it has __int__; other objects with __index__ are accepted through
  // PyNumber_Index.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) return wrong_type(o, arg, "int");
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  int overflow = 0;
  // overflow gives the sign of an out-of-range value with no exception set: 2**63 gives +1, and
  // -2**63-1 gives -1.
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow) {
    return out_of_range(arg, overflow > 0 ? "Python int too large to convert to C long"
                                          : "Python int too small to convert to C long");
  }
  // -1 is a legal result, so only a set exception marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool to_u64(PyObject* o, const char* arg, uint64_t* out) {
  if (PyFloat_Check(o) || !PyIndex_Check(o)) return wrong_type(o, arg, "int");
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  // Negatives are refused before conversion, so -1 gets this message under the argument's name.
  if (_PyLong_Sign(idx.get()) < 0) {
    return out_of_range(arg, "can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only an OverflowError (above 2**64-1) is reworded; any other exception passes through as it
    // is.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return out_of_range(arg, "int too big to convert");
  }
  *out = v;
  return true;
}

bool to_f64(PyObject* o, const char* arg, double* out) {
  // Exact floats skip the accepts_float check and the conversion call.
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!accepts_float(o)) return wrong_type(o, arg, "float");
  // Ints and objects with __index__ or __float__ are converted here; an int too large for a double
  // raises OverflowError.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool to_f32(PyObject* o, const char* arg, float* out) {
  double v;
  if (!to_f64(o, arg, &v)) return false;
  *out = static_cast<float>(v);
  return true;
}

bool to_str_list(PyObject* o, const char* arg, std::vector<std::string>* out) {
  // out is cleared first, so after a failure it holds only the items converted before the bad one.
  out->clear();
  // Only lists and tuples reserve, since their Py_SIZE is their length; other sequences grow item
  // by item.
  if (PyList_Check(o) || PyTuple_Check(o)) out->reserve(static_cast<size_t>(Py_SIZE(o)));
  return for_each_item(o, arg, "str", [&](PyObject* item, Py_ssize_t i) {
    if (!PyUnicode_Check(item)) return wrong_item_type(item, arg, i, "str");
    Py_ssize_t len;
    const char* data = PyUnicode_AsUTF8AndSize(item, &len);
    if (!data) return false;
    out->emplace_back(data, static_cast<size_t>(len));
    return true;
  });
}

bool to_dict(PyObject* o, const char* arg, PyObject** out) {
  // Subclasses pass too, and the result is borrowed from the caller's slot.
  if (!PyDict_Check(o)) return wrong_type(o, arg, "dict");
  *out = o;
  return true;
}

bool to_list(PyObject* o, const char* arg, PyObject** out) {
  if (!PyList_Check(o)) return wrong_type(o, arg, "list");
  *out = o;
  return true;
}

// The argument name is not used, so py_to_json's own errors, such as a non-str dict key, do not
// name it.
bool to_json(PyObject* o, const char*, Json* out) { return py_to_json(o, out); }

}  // namespace bw::py
