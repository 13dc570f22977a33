// The error rule at the Python boundary.
//
// Core errors reach Python as RuntimeError carrying the error's display text; invalid values
// as ValueError; wrong argument types as TypeError. A C++ exception never unwinds into
// CPython: `guard` turns a stray one into the panic exception (a BaseException subclass, so
// `except Exception` does not swallow an internal fault).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/ref.h"

namespace bw::py {

// brasswick.PanicException (BaseException): internal faults in calls made directly from Python.
PyObject* panic_exception();
// brasswick.BridgePanic (Exception): internal faults in background work delivered to a future.
PyObject* bridge_panic_exception();

// Sets `type(message)` and returns nullptr so call sites can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);
inline std::nullptr_t raise_runtime(std::string_view m) { return raise(PyExc_RuntimeError, m); }
inline std::nullptr_t raise_value(std::string_view m) { return raise(PyExc_ValueError, m); }
inline std::nullptr_t raise_type(std::string_view m) { return raise(PyExc_TypeError, m); }
// KeyError with `m` as its argument.
std::nullptr_t raise_key(std::string_view m);
// Raises what an awaitable's throw(typ, val) was given, as generators do.
std::nullptr_t raise_thrown_in(PyObject* typ, PyObject* val);

// Sets the panic exception from a caught C++ exception.
void set_panic(std::exception_ptr e);
std::string describe(std::exception_ptr e);

// The value a slot function returns to signal "exception set".
template <class R>
R error_return() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Runs `f` and converts any escaping C++ exception into the panic exception.
//
// Except one: CPython 3.12 ends a daemon thread that tries to take the GIL back while the
// interpreter finalizes with pthread_exit, which unwinds the thread's stack with
// abi::__forced_unwind. That unwinding must reach the thread's start: caught and not rethrown,
// the process aborts; kept in an exception_ptr and rethrown later, it crashes. So `guard` (and
// every function between it and CPython) is not noexcept, and every catch-all that may see a
// call into Python rethrows it first.
template <class F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_panic(std::current_exception());
    return error_return<decltype(f())>();
  }
}

// Name of an object's type, for error messages.
std::string type_name(PyObject* o);

}  // namespace bw::py
