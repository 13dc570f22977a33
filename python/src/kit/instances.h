// A parameter that takes a sequence of instances of one bound class, copied out
// (`Instances<Document>` in a signature; its values in `.items`). A str is refused although
// it is a sequence.
#pragma once

#include <cstring>
#include <vector>

#include "kit/values.h"

namespace bw::py {

template <class T>
struct Instances {
  std::vector<T> items;
};

namespace detail {
// "Document" for "brasswick.Document".
inline const char* short_type_name(PyTypeObject* tp) {
  const char* dot = std::strrchr(tp->tp_name, '.');
  return dot ? dot + 1 : tp->tp_name;
}
}  // namespace detail

template <class T>
bool to_instances(PyObject* o, const char* arg, Instances<T>* out) {
  const char* wanted = detail::short_type_name(Class<T>::type);
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of %s, not %.200s", arg,
                 wanted, Py_TYPE(o)->tp_name);
    return false;
  }
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out->items.clear();
  out->items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Class<T>::check(items[i])) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd must be %s, not %.200s", arg, i,
                   wanted, Py_TYPE(items[i])->tp_name);
      return false;
    }
    out->items.push_back(Class<T>::get(items[i]));
  }
  return true;
}

template <class T>
struct Arg<Instances<T>> : ValueArg<Instances<T>, to_instances<T>> {};

}  // namespace bw::py
