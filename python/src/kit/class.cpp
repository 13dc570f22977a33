/*
 * Builds heap types from a ClassSpec for Class<T>::make, and holds two process-wide stores for
 * method and getset tables.
 */
#include "kit/class.h"

#include <deque>

namespace bw::py {

namespace detail {
std::deque<std::vector<PyMethodDef>>& method_tables() {
  // A deque keeps earlier tables at fixed addresses as more are appended; the types made from them
  // point into these arrays.
  static std::deque<std::vector<PyMethodDef>> t;
  return t;
}
std::deque<std::vector<PyGetSetDef>>& getset_tables() {
  static std::deque<std::vector<PyGetSetDef>> t;
  return t;
}
}  // namespace detail

PyObject* make_type(const ClassSpec& spec, int basicsize, destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  for (const auto& s : spec.extra_slots) slots.push_back(s);
  // A zero slot ends the list that PyType_FromSpec reads.
  slots.push_back({0, nullptr});
  // Immutable types refuse attribute assignment on the class; a spec with no tp_new also refuses
  // construction from Python.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.gc) flags |= Py_TPFLAGS_HAVE_GC;
  if (!spec.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // itemsize is 0 because every instance is a fixed-size Box<T>.
  PyType_Spec ts{spec.name, basicsize, 0, flags, slots.data()};
  return PyType_FromSpec(&ts);
}

}  // namespace bw::py
