/*
 * Creates the module's two exception types on first use, raises an exception with a text message,
 * re-raises what a throw() call passed in, and turns a caught C++ exception into MemoryError or
 * the panic exception. Other code reaches Python errors only through these helpers.
 */
#include "kit/errors.h"

#include <new>
#include <system_error>

namespace bw::py {
namespace {
// Null until first requested, then kept for the process; a failed creation leaves them null, so
// the next call tries again.
PyObject* g_panic = nullptr;
PyObject* g_bridge_panic = nullptr;
}  // namespace

PyObject* panic_exception() {
  if (!g_panic) {
    g_panic = PyErr_NewExceptionWithDoc("brasswick.PanicException",
                                        "An internal fault of the brasswick module.",
                                        PyExc_BaseException, nullptr);
  }
  return g_panic;
}

PyObject* bridge_panic_exception() {
  if (!g_bridge_panic) {
    g_bridge_panic = PyErr_NewExceptionWithDoc(
        "brasswick.BridgePanic", "An internal fault in background work of the brasswick module.",
        PyExc_Exception, nullptr);
  }
  return g_bridge_panic;
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  Ref msg = str(message);
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

std::nullptr_t raise_key(std::string_view m) { return raise(PyExc_KeyError, m); }

std::nullptr_t raise_thrown_in(PyObject* typ, PyObject* val) {
  // An instance is raised under its own type and `val` is ignored; for a class, a `val` of None
  // means no argument.
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val == Py_None ? nullptr : val);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, "
                 "not %.200s",
                 Py_TYPE(typ)->tp_name);
  }
  return nullptr;
}

std::string describe(std::exception_ptr e) {
  // Rethrowing is how the caught exception's type is told apart; a system_error gets a prefix.
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    return std::string("system error: ") + ex.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown C++ exception";
  }
}

void set_panic(std::exception_ptr e) {
  // Running out of memory is the caller's condition to handle, not a broken invariant.
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  } catch (...) {
  }
  std::string text = describe(e);
  PyObject* type = panic_exception();
  // If creating the panic type failed, that failure's exception is left set instead.
  if (!type) return;
  raise(type, text);
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace bw::py
