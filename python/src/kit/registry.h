// Self-registration of the module's classes and functions.
//
// Each subsystem file declares, at namespace scope,
//   static bw::py::Registrar reg_session_store("SessionStore", &make_session_store_type);
// where the factory returns a new reference to the type or function object. The module entry
// adds the registered objects in its own fixed order, so files need not know that order.
#pragma once

#include "kit/ref.h"

namespace bw::py {

using Factory = PyObject* (*)();

struct Registrar {
  Registrar(const char* name, Factory factory);
};

// nullptr when nothing registered `name`.
Factory find_factory(const char* name);

// A module-level function object from a PyMethodDef with static storage.
PyObject* make_function(PyMethodDef* def);

}  // namespace bw::py
