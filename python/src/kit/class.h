// Declaring Python classes that hold a C++ value.
//
// Recipe (see session.cpp): a `Class<T>` per wrapped C++ type; methods in a PyMethodDef
// table with METH_FASTCALL | METH_KEYWORDS, getters in a PyGetSetDef table, the docstrings
// starting with the text signature, then `Class<T>::make(...)` in the class's registrar
// factory. The C++ value lives inside the object and is destroyed in tp_dealloc.
#pragma once

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "kit/ref.h"

namespace bw::py {

template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

// Casts a fast-call method to the PyCFunction type a PyMethodDef wants.
template <class F>
PyCFunction fastcall(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

struct ClassSpec {
  const char* name;  // "brasswick.Session"
  const char* doc;   // text signature first for classes with a constructor
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  newfunc tp_new = nullptr;  // nullptr: no constructor
  reprfunc repr = nullptr;
  std::vector<PyType_Slot> extra_slots = {};
};

PyObject* make_type(const ClassSpec& spec, int basicsize, destructor dealloc);

template <class T>
struct Class {
  // Set once when the type is created at import; the module lives for the process.
  static inline PyTypeObject* type = nullptr;

  static T& get(PyObject* self) { return reinterpret_cast<Box<T>*>(self)->value; }
  static bool check(PyObject* o) { return type && PyObject_TypeCheck(o, type); }

  // A new instance holding `v` (nullptr with an exception set on allocation failure).
  template <class... A>
  static PyObject* create(A&&... args) {
    return create_in(type, std::forward<A>(args)...);
  }
  template <class... A>
  static PyObject* create_in(PyTypeObject* tp, A&&... args) {
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) return nullptr;
    try {
      new (&get(self)) T(std::forward<A>(args)...);
    } catch (...) {
      // The value was never constructed: free the raw object without running ~T.
      Py_TYPE(self)->tp_free(self);
      Py_DECREF(tp);
      set_panic(std::current_exception());
      return nullptr;
    }
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    get(self).~T();
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  static PyObject* make(const ClassSpec& spec) {
    PyObject* t = make_type(spec, sizeof(Box<T>), &dealloc);
    type = reinterpret_cast<PyTypeObject*>(t);
    if (t) Py_INCREF(t);  // the static pointer keeps its own reference
    return t;
  }

  // Argument converter for parameters that must be an instance of this class.
  static bool convert(PyObject* o, const char* arg, T** out) {
    if (!check(o)) {
      PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", arg,
                   type ? type->tp_name : "?", Py_TYPE(o)->tp_name);
      return false;
    }
    *out = &get(o);
    return true;
  }
};

}  // namespace bw::py
