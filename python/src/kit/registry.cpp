#include "kit/registry.h"

#include <cstring>
#include <map>
#include <string>

namespace bw::py {
namespace {
std::map<std::string, Factory>& table() {
  static std::map<std::string, Factory> t;
  return t;
}
}  // namespace

Registrar::Registrar(const char* name, Factory factory) { table()[name] = factory; }

Factory find_factory(const char* name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second;
}

PyObject* make_function(PyMethodDef* def) {
  Ref modname = str("brasswick");
  return PyCFunction_NewEx(def, nullptr, modname.get());
}

}  // namespace bw::py
