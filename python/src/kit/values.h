// Values across the boundary: `Arg<T>` turns an argument into a C++ value, `to_py` turns a
// C++ value into a new Python object. The method declarations of def.h pick both from the
// C++ signature of the implementing function, so a binding states types once.
//
// In:  str -> std::string / std::string_view (valid for the call), bool, every integer type
//      (CPython's OverflowError texts), double, float, Json (any object), a list of str,
//      std::optional<T> (None -> nullopt), PyObject* (any object, borrowed), Dict / List
//      (a dict / list, borrowed), StringMap / MetadataMap (from a dict), and an instance of a
//      bound class (a reference to its value).
// Out: the same types back, plus Ref and PyObject* (new references, passed through),
//      std::vector<T> -> list, std::expected<T, E> -> the value or the error rule of
//      error_map.h, a type with an Out<T> conversion, and any bound class value -> a new
//      instance of its class.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"
#include "kit/args.h"
#include "kit/class.h"
#include "kit/convert.h"
#include "kit/error_map.h"

namespace bw::py {

// Borrowed views of container arguments.
struct Dict {
  PyObject* obj = nullptr;
};
struct List {
  PyObject* obj = nullptr;
};

// ---- in ----

// Primary template: an instance of a bound class, passed by reference to its value.
template <class T>
struct Arg {
  using Stored = T*;
  static constexpr bool kOwned = false;
  static bool from(PyObject* o, const char* n, Stored* out) { return Class<T>::convert(o, n, out); }
  static T& get(Stored& s) { return *s; }
};

template <class T, bool (*Conv)(PyObject*, const char*, T*)>
struct ValueArg {
  using Stored = T;
  static constexpr bool kOwned = true;
  static bool from(PyObject* o, const char* n, T* out) { return Conv(o, n, out); }
  static T& get(T& s) { return s; }
};

template <>
struct Arg<std::string> : ValueArg<std::string, to_str> {};
template <>
struct Arg<std::string_view> : ValueArg<std::string_view, to_str_view> {};
template <>
struct Arg<bool> : ValueArg<bool, to_bool> {};
template <>
struct Arg<double> : ValueArg<double, to_f64> {};
template <>
struct Arg<float> : ValueArg<float, to_f32> {};
template <>
struct Arg<Json> : ValueArg<Json, to_json> {};
template <>
struct Arg<std::vector<std::string>> : ValueArg<std::vector<std::string>, to_str_list> {};
template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Arg<I> : ValueArg<I, to_int<I>> {};

bool to_any(PyObject* o, const char*, PyObject** out);
bool to_dict_view(PyObject* o, const char* n, Dict* out);
bool to_list_view(PyObject* o, const char* n, List* out);
bool to_string_map(PyObject* o, const char* n, StringMap* out);
bool to_metadata_map(PyObject* o, const char* n, MetadataMap* out);

template <>
struct Arg<PyObject*> : ValueArg<PyObject*, to_any> {};
template <>
struct Arg<Dict> : ValueArg<Dict, to_dict_view> {};
template <>
struct Arg<List> : ValueArg<List, to_list_view> {};
template <>
struct Arg<StringMap> : ValueArg<StringMap, to_string_map> {};
template <>
struct Arg<MetadataMap> : ValueArg<MetadataMap, to_metadata_map> {};

template <class T>
struct Arg<std::optional<T>> {
  using Stored = std::optional<T>;
  static constexpr bool kOwned = true;
  static bool from(PyObject* o, const char* n, Stored* out) {
    if (o == nullptr || o == Py_None) {
      out->reset();
      return true;
    }
    typename Arg<T>::Stored v{};
    if (!Arg<T>::from(o, n, &v)) return false;
    if constexpr (Arg<T>::kOwned) {
      out->emplace(std::move(v));
    } else {
      out->emplace(*v);  // a copy of the instance's value
    }
    return true;
  }
  static Stored& get(Stored& s) { return s; }
};

// ---- out ----

// A result type with a conversion of its own (a core record that becomes a dict, say):
//   template <> struct Out<Usage> { static PyObject* convert(const Usage& u); };
// declared next to the binding that owns the type, before any use of to_py on it.
template <class T>
struct Out {};

template <class T>
PyObject* to_py(T&& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

template <class T>
PyObject* to_py(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (requires { Out<D>::convert(v); }) {
    return Out<D>::convert(v);
  } else if constexpr (std::is_same_v<D, PyObject*>) {
    return v;
  } else if constexpr (std::is_same_v<D, Ref>) {
    return Ref(std::forward<T>(v)).release();
  } else if constexpr (std::is_same_v<D, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return PyLong_FromLongLong(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return PyFloat_FromDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Json>) {
    return json_to_py(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return str(std::string_view(v)).release();
  } else if constexpr (std::is_same_v<D, StringMap>) {
    return string_map_to_py(v);
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v) return none();
    return to_py(*std::forward<T>(v));
  } else if constexpr (detail::IsExpected<D>::value) {
    if (!v) return raise_error(v.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      return none();
    } else {
      return to_py(*std::forward<T>(v));
    }
  } else if constexpr (detail::IsVector<D>::value) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* item;
      if constexpr (std::is_rvalue_reference_v<T&&>) {
        item = to_py(std::move(v[i]));
      } else {
        item = to_py(v[i]);
      }
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  } else {
    // A bound class value becomes a new instance of its class.
    if (!Class<D>::type) {
      PyErr_SetString(PyExc_SystemError, "brasswick: value of a class that is not registered");
      return nullptr;
    }
    return Class<D>::create(std::forward<T>(v));
  }
}

// Stores `value` (a new reference, may be null) under `key`; false with an exception set.
bool put(PyObject* dict, PyObject* key, PyObject* value);

}  // namespace bw::py
