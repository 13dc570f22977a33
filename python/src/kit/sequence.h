// A parameter that takes a sequence of values of one kind, converted and copied out:
// `Seq<double>`, `Seq<std::string>`, or `Seq<Document>` for instances of a bound class; the
// values are in `.items`. A str is refused although it is a sequence. Faults name the
// argument and, for an item, its index (for_each_item, args.h, is the loop underneath):
//   argument 'values' must be a sequence of float, not str
//   argument 'documents': item 2 must be Document, not dict
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/values.h"

namespace bw::py {

template <class T>
struct Seq {
  std::vector<T> items;
};

namespace detail {

// "Document" for "brasswick.Document".
inline const char* short_type_name(PyTypeObject* tp) {
  const char* dot = std::strrchr(tp->tp_name, '.');
  return dot ? dot + 1 : tp->tp_name;
}

// An item's kind for the messages, and whether an item is of it (before converting, so that
// a conversion's own fault, an overflow or a failing __float__, is reported as it is).
template <class T>
struct SeqItem {
  static const char* name() { return short_type_name(Class<T>::type); }
  static bool accepts(PyObject* o) { return Class<T>::check(o); }
};
template <>
struct SeqItem<double> {
  static const char* name() { return "float"; }
  static bool accepts(PyObject* o) { return accepts_float(o); }
  // The common case, converted without running Python code.
  static bool exact(PyObject* o, double* out) {
    if (!PyFloat_CheckExact(o)) return false;
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
};
template <>
struct SeqItem<std::string> {
  static const char* name() { return "str"; }
  static bool accepts(PyObject* o) { return PyUnicode_Check(o); }
};

}  // namespace detail

template <class T>
bool to_seq(PyObject* o, const char* arg, Seq<T>* out) {
  using Item = detail::SeqItem<T>;
  out->items.clear();
  if (PyList_Check(o) || PyTuple_Check(o)) out->items.reserve(static_cast<size_t>(Py_SIZE(o)));
  return for_each_item(o, arg, Item::name(), [&](PyObject* item, Py_ssize_t i) {
    if constexpr (requires(T v) { Item::exact(item, &v); }) {
      T v;
      if (Item::exact(item, &v)) {
        out->items.push_back(v);
        return true;
      }
    }
    if (!Item::accepts(item)) return wrong_item_type(item, arg, i, Item::name());
    Ref keep = Ref::borrow(item);  // a conversion may run Python code
    typename Arg<T>::Stored stored{};
    if (!Arg<T>::from(item, arg, &stored)) return false;
    if constexpr (Arg<T>::kOwned) {
      out->items.push_back(std::move(Arg<T>::get(stored)));
    } else {
      out->items.push_back(Arg<T>::get(stored));  // a copy of the instance's value
    }
    return true;
  });
}

template <class T>
struct Arg<Seq<T>> : ValueArg<Seq<T>, to_seq<T>> {};

}  // namespace bw::py
