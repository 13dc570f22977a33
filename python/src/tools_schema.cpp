// validate_json_schema.
//
// The common case, a plain dict of JSON-like values checked against a plain schema dict, is
// validated in place, errors included: converting both to JSON trees on every call would cost
// far more than the check itself. Anything else (values that convert through str(), ints
// beyond 64 bits, very deep nesting) takes the reference path: convert both with py_to_json
// and check the JSON trees.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kit/def.h"
#include "kit/registry.h"
#include "tools/json_debug.h"
#include "tools/schema.h"
#include "tools/schema_engine.h"

namespace bw::py {
namespace {

using tools::engine::Kind;

// Deeper values take the reference path, which reports recursion limits properly.
constexpr int kMaxPlainDepth = 64;

// The UTF-8 of a str that plain() accepted. ASCII strs (almost every key) are read inline.
std::string_view utf8_view(PyObject* s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return {static_cast<const char*>(PyUnicode_DATA(s)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
  }
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(s, &len);  // cached in the str object
  return {data, static_cast<size_t>(len)};
}

// True when `o` is built only from None, bool, exact int (64-bit), exact float, exact str
// (encodable as UTF-8), exact list and exact dict with exact str keys. For such objects
// py_to_json cannot fail, runs no Python code, and gives what PyModel reads in place.
bool plain(PyObject* o, int depth) {
  if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o)) return true;
  if (PyLong_CheckExact(o)) {
    if (_PyLong_IsCompact(reinterpret_cast<PyLongObject*>(o))) return true;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
  }
  if (PyUnicode_CheckExact(o)) {
    if (PyUnicode_IS_COMPACT_ASCII(o)) return true;
    if (PyUnicode_AsUTF8AndSize(o, nullptr)) return true;
    PyErr_Clear();  // lone surrogates: the reference path raises the encoding error
    return false;
  }
  if (depth >= kMaxPlainDepth) return false;
  if (PyList_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      if (!plain(PyList_GET_ITEM(o, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(o)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !plain(k, depth + 1) || !plain(v, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// Plain objects (see plain()) read as JSON values, with the kinds py_to_json would give.
// Iterates dicts in insertion order, so it is used only for the yes/no check.
struct PyModel {
  using Value = PyObject*;
  using Key = PyObject*;

  static Kind kind(Value v) {
    if (v == Py_None) return Kind::kNull;
    if (PyBool_Check(v)) return Kind::kBool;
    if (PyLong_CheckExact(v)) return Kind::kInteger;
    if (PyFloat_CheckExact(v)) {
      return std::isfinite(PyFloat_AS_DOUBLE(v)) ? Kind::kFloat : Kind::kNull;
    }
    if (PyUnicode_CheckExact(v)) return Kind::kString;
    if (PyList_CheckExact(v)) return Kind::kArray;
    return Kind::kObject;
  }
  static bool boolean(Value v) { return v == Py_True; }
  static double number(Value v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    return static_cast<double>(PyLong_AsLongLong(v));
  }
  static std::optional<uint64_t> non_negative_integer(Value v) {
    if (!PyLong_CheckExact(v)) return std::nullopt;
    long long n = PyLong_AsLongLong(v);
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  static std::string_view string(Value v) { return utf8_view(v); }
  static size_t code_points(Value v) { return static_cast<size_t>(PyUnicode_GET_LENGTH(v)); }
  static size_t array_size(Value v) { return static_cast<size_t>(PyList_GET_SIZE(v)); }
  static Value array_at(Value v, size_t i) {
    return PyList_GET_ITEM(v, static_cast<Py_ssize_t>(i));  // borrowed
  }
  template <class F>
  static bool each_member(Value v, F&& f) {
    Py_ssize_t pos = 0;
    PyObject *k, *member;
    while (PyDict_Next(v, &pos, &k, &member)) {
      if (!f(utf8_view(k), k, member)) return false;
    }
    return true;
  }
  // The JSON object type's order, which the error list follows. Only invalid values get here.
  template <class F>
  static bool each_member_sorted(Value v, F&& f) {
    struct Entry {
      std::string_view key;
      PyObject* handle;
      PyObject* member;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(v)));
    Py_ssize_t pos = 0;
    PyObject *k, *member;
    while (PyDict_Next(v, &pos, &k, &member)) entries.push_back({utf8_view(k), k, member});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const Entry& e : entries) {
      if (!f(e.key, e.handle, e.member)) return false;
    }
    return true;
  }
  // Borrowed. Exact str keys hash and compare without running Python code or failing.
  static Value member(Value v, Key key) { return PyDict_GetItemWithError(v, key); }
  static Key key_of(Value s) { return s; }

  static bool equal(Value a, Value b) {
    Kind k = kind(a);
    if (k != kind(b)) return false;
    switch (k) {
      case Kind::kNull: return true;
      case Kind::kBool: return a == b;
      case Kind::kInteger: return PyLong_AsLongLong(a) == PyLong_AsLongLong(b);
      case Kind::kFloat: return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
      case Kind::kString: return utf8_view(a) == utf8_view(b);
      case Kind::kArray: {
        Py_ssize_t n = PyList_GET_SIZE(a);
        if (n != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
          if (!equal(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        }
        return true;
      }
      case Kind::kObject: {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(a, &pos, &key, &value)) {
          PyObject* other = PyDict_GetItemWithError(b, key);
          if (!other || !equal(value, other)) return false;
        }
        return true;
      }
    }
    return false;
  }

  static void debug_to(std::string& out, Value v) {
    Json j;
    if (py_to_json(v, &j)) {
      tools::debug_json_to(out, j);
    } else {
      PyErr_Clear();
    }
  }
};

PyObject* invalid(const std::vector<tools::SchemaValidationError>& errors) {
  return raise_error(InvalidValue{"Schema validation failed: " + tools::join_errors(errors)});
}

PyObject* validate(Dict value_dict, Dict schema_dict) {
  PyObject* value_obj = value_dict.obj;
  PyObject* schema_obj = schema_dict.obj;
  if (plain(value_obj, 0) && plain(schema_obj, 0)) {
    tools::engine::PathNode root;
    if (tools::engine::Validator<PyModel>(nullptr).check(value_obj, schema_obj, root, 0)) {
      Py_RETURN_TRUE;
    }
    // The errors, in place as well: converting both trees would cost several times more.
    std::vector<tools::SchemaValidationError> errors;
    tools::engine::Validator<PyModel>(&errors).check(value_obj, schema_obj, root, 0);
    if (!errors.empty()) return invalid(errors);
  }
  Json value, schema;
  if (!py_to_json(value_dict.obj, &value) || !py_to_json(schema_dict.obj, &schema)) return nullptr;
  auto r = tools::validate_json_schema(value, schema);
  if (!r) return invalid(r.error());
  Py_RETURN_TRUE;
}

PyObject* make_validate_json_schema() {
  return function<&validate>(
    "validate_json_schema(value, schema)\n--\n\n"
    "Validate a JSON value against a JSON schema.\n\n"
    "Args:\n"
    "    value: The value to check, as a dict\n"
    "    schema: The JSON Schema, as a dict\n\n"
    "Returns:\n"
    "    True if the value is valid\n\n"
    "Raises:\n"
    "    ValueError: If validation fails; the message lists every violation found\n\n"
    "Example:\n"
    "    >>> validate_json_schema({\"name\": \"Ada\"},\n"
    "    ...     {\"type\": \"object\", \"required\": [\"name\"]})\n"
    "    True");
}

Registrar reg_validate("validate_json_schema", make_validate_json_schema);

}  // namespace
}  // namespace bw::py
