// ToolRegistry.
#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"
#include "text/repr.h"
#include "tools.h"

namespace bw::py {
namespace {

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

PyObject* registry_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<0> sig{"ToolRegistry", {}};
    std::array<PyObject*, 0> a;
    if (!sig.parse_new(args, kwargs, a)) return nullptr;
    return ToolRegistryClass::create_in(tp);
  });
}

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"register", {"tool"}};
    std::array<PyObject*, 1> a;
    std::shared_ptr<PyCallableTool>* tool;
    if (!sig.parse(args, nargs, kw, a) || !PyToolClass::convert(a[0], "tool", &tool)) {
      return nullptr;
    }
    ToolRegistryClass::get(self).register_shared(*tool);
    return none();
  });
}

PyObject* registry_unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"unregister", {"name"}};
    std::array<PyObject*, 1> a;
    std::string_view name;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "name", &name)) return nullptr;
    return boolean(ToolRegistryClass::get(self).unregister(name));
  });
}

PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"contains", {"name"}};
    std::array<PyObject*, 1> a;
    std::string_view name;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "name", &name)) return nullptr;
    return boolean(ToolRegistryClass::get(self).contains(name));
  });
}

PyObject* registry_is_empty(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("is_empty", nargs, kw)) return nullptr;
  return boolean(ToolRegistryClass::get(self).empty());
}

PyObject* registry_names(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("names", nargs, kw)) return nullptr;
    std::vector<std::string> names = ToolRegistryClass::get(self).names();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* s = str(names[i]).release();
      if (!s) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
  });
}

bool set_item(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref optional_str(const std::optional<std::string>& s) { return s ? str(*s) : Ref::borrow(Py_None); }

Ref object_to_py(const JsonObject& object) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : object) {
    Ref k = str(key);  // keys may hold NUL characters: no C-string API here
    Ref v = Ref::steal(json_to_py(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict;
}

// {"type", "function": {"name", "description", "parameters": {"type", "properties",
// "required"?}}}, in that key order.
PyObject* definition_to_py(const ToolDefinition& def) {
  const FunctionDefinition& function = def.function;
  Ref py_function = Ref::steal(PyDict_New());
  if (!py_function || !set_item(py_function.get(), "name", str(function.name)) ||
      !set_item(py_function.get(), "description", optional_str(function.description))) {
    return nullptr;
  }
  if (const auto& params = function.parameters) {
    Ref py_params = Ref::steal(PyDict_New());
    if (!py_params || !set_item(py_params.get(), "type", str(params->type)) ||
        !set_item(py_params.get(), "properties", object_to_py(params->properties))) {
      return nullptr;
    }
    if (params->required) {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(params->required->size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < params->required->size(); ++i) {
        PyObject* s = str((*params->required)[i]).release();
        if (!s) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
      }
      if (!set_item(py_params.get(), "required", std::move(list))) return nullptr;
    }
    if (!set_item(py_function.get(), "parameters", std::move(py_params))) return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out || !set_item(out.get(), "type", str(def.type)) ||
      !set_item(out.get(), "function", std::move(py_function))) {
    return nullptr;
  }
  return out.release();
}

PyObject* registry_definitions(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                               PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("definitions", nargs, kw)) return nullptr;
    std::vector<ToolDefinition> defs = ToolRegistryClass::get(self).definitions();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(defs.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < defs.size(); ++i) {
      PyObject* d = definition_to_py(defs[i]);
      if (!d) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
  });
}

Py_ssize_t registry_len(PyObject* self) {
  return static_cast<Py_ssize_t>(ToolRegistryClass::get(self).size());
}

PyObject* registry_repr(PyObject* self) {
  return guard([&] {
    return str("ToolRegistry(tools=" + text::debug_list(ToolRegistryClass::get(self).names()) +
               ")")
        .release();
  });
}

PyMethodDef g_registry_methods[] = {
    {"register", fastcall(registry_register), kCall,
     "register($self, tool)\n--\n\nRegister a tool in the registry.\n\n"
     "Args:\n    tool: A tool created with create_tool()"},
    {"unregister", fastcall(registry_unregister), kCall,
     "unregister($self, name)\n--\n\nUnregister a tool by name.\n\n"
     "Returns True if the tool was found and removed."},
    {"contains", fastcall(registry_contains), kCall,
     "contains($self, name)\n--\n\nCheck if a tool exists in the registry."},
    {"is_empty", fastcall(registry_is_empty), kCall,
     "is_empty($self)\n--\n\nCheck if the registry is empty."},
    {"names", fastcall(registry_names), kCall, "names($self)\n--\n\nGet all tool names."},
    {"definitions", fastcall(registry_definitions), kCall,
     "definitions($self)\n--\n\nGet tool definitions for all registered tools.\n\n"
     "Returns definitions in the OpenAI API format."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_registry_type() {
  return ToolRegistryClass::make(
      {.name = "brasswick.ToolRegistry",
       .doc = "ToolRegistry()\n--\n\nRegistry for managing collections of tools.\n\n"
              "Tools are kept by name; registering a tool under a name already present "
              "replaces the earlier tool.",
       .methods = g_registry_methods,
       .tp_new = registry_new,
       .repr = registry_repr,
       .extra_slots = {{Py_sq_length, reinterpret_cast<void*>(registry_len)}}});
}

Registrar reg_registry("ToolRegistry", make_registry_type);

}  // namespace
}  // namespace bw::py
