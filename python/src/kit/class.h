// Declaring Python classes that hold a C++ value.
//
// `Class<T>` is the type that holds a T inside each instance (destroyed in tp_dealloc); classes
// are declared with `Define<T>` (def.h), which fills a ClassSpec and calls make().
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
  bool gc = false;  // Py_TPFLAGS_HAVE_GC; tp_traverse / tp_clear come in extra_slots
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
    // The collector must not traverse the value before it exists.
    bool is_gc = PyType_IS_GC(tp);
    if (is_gc) PyObject_GC_UnTrack(self);
    try {
      new (&get(self)) T(std::forward<A>(args)...);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is ending without the GIL (errors.h): the raw object is leaked
    } catch (...) {
      // The value was never constructed: free the raw object without running ~T.
      Py_TYPE(self)->tp_free(self);
      Py_DECREF(tp);
      set_panic(std::current_exception());
      return nullptr;
    }
    if (is_gc) PyObject_GC_Track(self);
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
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
