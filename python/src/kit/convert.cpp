/*
 * Converts between Python objects and the Json and string-map types. py_to_json maps None, bool,
 * int, float, str, list and dict directly, under CPython's recursion guard. For any other object
 * it falls back on __index__, then __float__, then str(). json_to_py goes the other way. The dict
 * readers share key_view and DictWalk, which turn a non-str key into TypeError and a dict whose
 * size changes during the walk into RuntimeError, since converting a value can run Python code.
 */
#include "kit/convert.h"

#include <cmath>

#include "kit/errors.h"

namespace bw::py {
namespace {

// The view borrows the str's UTF-8 buffer and is valid while the str lives; a str that cannot be
// encoded fails with an exception set.
bool utf8_view(PyObject* s, std::string_view* out) {
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(s, &len);
  if (!data) return false;
  *out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool key_view(PyObject* key, std::string_view* out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "dict keys must be str, not %.200s", Py_TYPE(key)->tp_name);
    return false;
  }
  return utf8_view(key, out);
}

bool key_to_string(PyObject* key, std::string* out) {
  std::string_view v;
  if (!key_view(key, &v)) return false;
  out->assign(v);
  return true;
}

bool str_to_json(PyObject* o, Json* out) {
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(o, &len);
  if (!data) return false;
  *out = Json(std::string(data, static_cast<size_t>(len)));
  return true;
}

bool long_to_json(PyObject* o, Json* out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // Only the int64 range stays exact: 2**63 already takes the double route below.
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) return false;
    *out = Json(static_cast<int64_t>(v));
    return true;
  }
  double d = PyLong_AsDouble(o);
  // An int too large for a double is kept as its decimal string instead.
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    Ref s = Ref::steal(PyObject_Str(o));
    return s && str_to_json(s.get(), out);
  }
  *out = Json(d);
  return true;
}

// Tells the caller whether the dict changed under the walk (a value's __str__ may mutate it).
struct DictWalk {
  PyObject* dict;
  Py_ssize_t size;
  // size is the length recorded when the walk began, and it is compared after each entry.
  bool changed() const { return PyDict_GET_SIZE(dict) != size; }
  bool fail_changed() const {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
  }
};

}  // namespace

bool py_to_json(PyObject* o, Json* out) {
  if (o == Py_None) {
    *out = Json();
    return true;
  }
  // bool is tested before int because bool subclasses int; otherwise True would become the integer
  // 1.
  if (PyBool_Check(o)) {
    *out = Json(o == Py_True);
    return true;
  }
  if (PyLong_Check(o)) return long_to_json(o, out);
  if (PyFloat_Check(o)) {
    *out = Json(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyUnicode_Check(o)) return str_to_json(o, out);
  if (PyList_Check(o)) {
    // Nested lists and dicts count against the interpreter's recursion limit, so a list that
    // contains itself raises RecursionError.
    if (Py_EnterRecursiveCall(" while converting to JSON")) return false;
    JsonArray arr;
    arr.reserve(static_cast<size_t>(PyList_GET_SIZE(o)));
    bool ok = true;
    // The list may shrink while an element's __str__ runs: re-check the size each time.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      // The item holds its own reference, since converting it may run code that removes it from
      // the list.
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      Json v;
      if (!py_to_json(item.get(), &v)) {
        ok = false;
        break;
      }
      arr.push_back(std::move(v));
    }
    Py_LeaveRecursiveCall();
    if (!ok) return false;
    *out = Json(std::move(arr));
    return true;
  }
  if (PyDict_Check(o)) {
    if (Py_EnterRecursiveCall(" while converting to JSON")) return false;
    JsonObject obj;
    DictWalk walk{o, PyDict_GET_SIZE(o)};
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool ok = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Ref key = Ref::borrow(k), value = Ref::borrow(v);
      std::string ks;
      Json jv;
      // The key is checked first, so a non-str key fails with TypeError even when its value would
      // convert.
      if (!key_to_string(key.get(), &ks) || !py_to_json(value.get(), &jv)) {
        ok = false;
        break;
      }
      // The check comes after the value's conversion, the step that can run Python code, and
      // before the entry is stored.
      if (walk.changed()) {
        ok = walk.fail_changed();
        break;
      }
      obj.insert_or_assign(std::move(ks), std::move(jv));
    }
    Py_LeaveRecursiveCall();
    if (!ok) return false;
    *out = Json(std::move(obj));
    return true;
  }
  // Objects with an integer index, then with a float conversion; if those conversions fail
  // the object still has a string form.
  if (PyIndex_Check(o)) {
    // A failing __index__ is not fatal: the error is cleared and the float and str routes are
    // tried next.
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (idx) return long_to_json(idx.get(), out);
    PyErr_Clear();
  }
  PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
  if (nm && nm->nb_float) {
    double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
      *out = Json(d);
      return true;
    }
    PyErr_Clear();
  }
  // As a last resort any object becomes its str(), so only a failing __str__ makes the conversion
  // fail here.
  Ref s = Ref::steal(PyObject_Str(o));
  return s && str_to_json(s.get(), out);
}

PyObject* json_to_py(const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull: Py_RETURN_NONE;
    case Json::Type::kBool: return boolean(v.as_bool());
    case Json::Type::kUint:
      // Unsigned values above INT64_MAX come back as a float: 2**64-1 becomes
      // 1.8446744073709552e19.
      if (v.as_u64() > static_cast<uint64_t>(INT64_MAX))
        return PyFloat_FromDouble(static_cast<double>(v.as_u64()));
      return PyLong_FromUnsignedLongLong(v.as_u64());
    case Json::Type::kInt: return PyLong_FromLongLong(v.as_i64());
    case Json::Type::kFloat: return PyFloat_FromDouble(v.as_f64());
    case Json::Type::kString: {
      const std::string& s = v.as_string();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case Json::Type::kArray: {
      const JsonArray& a = v.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < a.size(); ++i) {
        PyObject* item = json_to_py(a[i]);
        // On failure the partly filled list is released through Ref; its unset slots are still
        // NULL.
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case Json::Type::kObject: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, child] : v.as_object()) {
        Ref key = str(k);
        Ref value = Ref::steal(json_to_py(child));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
          return nullptr;
      }
      return dict.release();
    }
  }
  Py_RETURN_NONE;
}

bool str_entry(PyObject* key, PyObject* value, std::string_view* k, std::string_view* v) {
  if (!key_view(key, k)) return false;
  if (!PyUnicode_Check(value)) {
    // Only the value is checked here; key_view above has already raised for a non-str key.
    raise_type("value for key '" + std::string(*k) + "' must be a string");
    return false;
  }
  return utf8_view(value, v);
}

bool pydict_to_string_map(PyObject* dict, StringMap* out) {
  out->clear();
  // out is cleared first, so a failure partway through leaves only the entries read so far.
  out->reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  DictWalk walk{dict, PyDict_GET_SIZE(dict)};
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string_view key, value;
    if (!str_entry(k, v, &key, &value)) return false;
    if (walk.changed()) return walk.fail_changed();
    out->insert_or_assign(std::string(key), std::string(value));
  }
  return true;
}

bool pydict_to_metadata_map(PyObject* dict, MetadataMap* out) {
  out->clear();
  out->reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  DictWalk walk{dict, PyDict_GET_SIZE(dict)};
  while (PyDict_Next(dict, &pos, &k, &v)) {
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    std::string ks;
    Json jv;
    // Values go through py_to_json, so any object is accepted (falling back on str()); only the
    // keys must be str.
    if (!key_to_string(key.get(), &ks) || !py_to_json(value.get(), &jv)) return false;
    if (walk.changed()) return walk.fail_changed();
    out->insert_or_assign(std::move(ks), std::move(jv));
  }
  return true;
}

PyObject* string_map_to_py(const StringMap& m) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : m) {
    Ref key = str(k), value = str(v);
    // A failed key, value or insert drops the partial dict and returns nullptr with the exception
    // set.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace bw::py
