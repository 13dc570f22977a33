// Self-registration of the module's classes and functions.
//
// Each subsystem file declares, at namespace scope,
//   static bw::py::Registrar reg_session_store("SessionStore", &make_session_store_type);
// where the factory returns a new reference to the type or function object. The module entry
// adds the registered objects in its own fixed order, so files need not know that order; it
// also checks that every registered name is in that order, exactly once (see
// registration_fault), so a misspelt or forgotten name cannot vanish from the module unseen.
#pragma once

#include <span>
#include <string>

#include "kit/ref.h"

namespace bw::py {

using Factory = PyObject* (*)();

// Runs during static initialisation, before main and before any import: it only records.
struct Registrar {
  Registrar(const char* name, Factory factory);
};

// nullptr when nothing registered `name`.
Factory find_factory(const char* name);

// Empty when every registered name appears in `order` and was registered once; otherwise a
// message naming the first offending name.
std::string registration_fault(std::span<const char* const> order);

}  // namespace bw::py
