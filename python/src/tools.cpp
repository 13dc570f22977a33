// PyTool and create_tool.
#include "tools.h"

#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

const PyCallableTool& tool_of(PyObject* self) { return *PyToolClass::get(self); }

PyObject* pytool_name(PyObject* self, void*) { return str(tool_of(self).name()).release(); }
PyObject* pytool_description(PyObject* self, void*) {
  return str(tool_of(self).description()).release();
}
PyObject* pytool_parameters(PyObject* self, void*) {
  return guard([&] { return json_to_py(tool_of(self).parameters()); });
}
PyObject* pytool_requires_confirmation(PyObject* self, void*) {
  return boolean(tool_of(self).requires_confirmation());
}

// Calls the function directly: no conversion, no schema check, exceptions propagate.
PyObject* pytool_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"execute", {"args"}};
    std::array<PyObject*, 1> a;
    PyObject* dict;
    if (!sig.parse(args, nargs, kw, a) || !to_dict(a[0], "args", &dict)) return nullptr;
    return PyObject_CallOneArg(tool_of(self).func(), dict);
  });
}

PyObject* pytool_repr(PyObject* self) {
  const auto& t = tool_of(self);
  std::string out = "PyTool(name='";
  out.append(t.name());
  out += "', description='";
  out.append(t.description());
  out += "')";
  return str(out).release();
}

PyMethodDef g_pytool_methods[] = {
    {"execute", fastcall(pytool_execute), kCall,
     "execute($self, args)\n--\n\nExecute the tool with the given arguments."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_pytool_getset[] = {
    {"name", pytool_name, nullptr, "Get the tool name.", nullptr},
    {"description", pytool_description, nullptr, "Get the tool description.", nullptr},
    {"parameters", pytool_parameters, nullptr, "Get the parameters schema as a dict.", nullptr},
    {"requires_confirmation", pytool_requires_confirmation, nullptr,
     "Get whether the tool requires confirmation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_pytool_type() {
  return PyToolClass::make(
      {.name = "brasswick.PyTool",
       .doc = "A tool definition that can be registered with a ToolRegistry.\n\n"
              "Create with create_tool() function.",
       .methods = g_pytool_methods,
       .getset = g_pytool_getset,
       .repr = pytool_repr});
}

PyObject* create_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<5> sig{
        "create_tool", {"name", "description", "parameters", "func", "requires_confirmation"}, 4};
    std::array<PyObject*, 5> a;
    std::string name, description;
    Json parameters;
    bool requires_confirmation = false;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "name", &name) ||
        !to_str(a[1], "description", &description) || !py_to_json(a[2], &parameters) ||
        (a[4] && !to_bool(a[4], "requires_confirmation", &requires_confirmation))) {
      return nullptr;
    }
    return PyToolClass::create(std::make_shared<PyCallableTool>(
        std::move(name), std::move(description), std::move(parameters), Ref::borrow(a[3]),
        requires_confirmation));
  });
}

PyMethodDef g_create_tool_def = {
    "create_tool", fastcall(create_tool), kCall,
    "create_tool(name, description, parameters, func, requires_confirmation=False)\n--\n\n"
    "Create a tool from a Python callable.\n\n"
    "Args:\n"
    "    name: The tool name the model calls it by\n"
    "    description: What the tool does, for the model\n"
    "    parameters: The JSON Schema of the arguments, as a dict\n"
    "    func: A callable taking the arguments dict and returning a JSON-compatible value\n"
    "    requires_confirmation: Whether a human should confirm each call\n\n"
    "Returns:\n"
    "    A PyTool to register with a ToolRegistry\n\n"
    "Example:\n"
    "    >>> tool = create_tool(\"add\", \"Add two numbers\",\n"
    "    ...     {\"type\": \"object\", \"properties\": {\"a\": {\"type\": \"number\"},\n"
    "    ...      \"b\": {\"type\": \"number\"}}, \"required\": [\"a\", \"b\"]},\n"
    "    ...     lambda args: args[\"a\"] + args[\"b\"])"};

PyObject* make_create_tool() { return make_function(&g_create_tool_def); }

Registrar reg_pytool("PyTool", make_pytool_type);
Registrar reg_create_tool("create_tool", make_create_tool);

}  // namespace
}  // namespace bw::py
