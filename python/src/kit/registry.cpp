/*
 * Keeps a name-sorted table of factories that Registrar constructors fill during static
 * initialisation. find_factory looks a name up, and registration_fault checks the table against
 * the module's order. Registering a name again replaces its factory and raises its count.
 */
#include "kit/registry.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace bw::py {
namespace {

struct Entry {
  Factory factory;
  int registrations;
};

// Keyed by name, so faults are reported in a stable (alphabetical) order.
std::map<std::string, Entry, std::less<>>& table() {
  // A function-local static is built on its first call, so registrars in other files can use it
  // whatever order those files are initialised in.
  static std::map<std::string, Entry, std::less<>> t;
  return t;
}

}  // namespace

Registrar::Registrar(const char* name, Factory factory) {
  Entry& e = table()[name];
  e.factory = factory;
  ++e.registrations;
}

Factory find_factory(const char* name) {
  auto it = table().find(std::string_view(name));
  return it == table().end() ? nullptr : it->second.factory;
}

std::string registration_fault(std::span<const char* const> order) {
  for (const auto& [name, entry] : table()) {
    if (entry.registrations > 1) {
      return "brasswick: '" + name + "' is registered " + std::to_string(entry.registrations) +
             " times";
    }
    bool listed = std::any_of(order.begin(), order.end(),
                              [&](const char* o) { return name == o; });
    if (!listed) return "brasswick: '" + name + "' is registered but not in the registration order";
  }
  return {};
}

}  // namespace bw::py
