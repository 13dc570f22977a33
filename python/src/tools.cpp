// PyTool and create_tool.
#include "tools.h"

#include "kit/def.h"
#include "kit/gc.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using ToolHandle = std::shared_ptr<PyCallableTool>;

// Calls the function directly: no conversion, no schema check, exceptions propagate.
PyObject* execute(const ToolHandle& tool, Dict args) {
  // A PyTool whose callable was dropped by clear (below) raises here instead of calling a null
  // object.
  if (!tool->func()) return raise_runtime("Tool execution failed: tool released");
  // Unlike PyCallableTool::execute, the result is the callable's own return value as a new
  // reference, not converted to Json, and a null return leaves the callable's exception set.
  return PyObject_CallOneArg(tool->func(), args.obj);
}

// For name "add" and description "Add two numbers" this gives PyTool(name='add', description='Add
// two numbers'); both strings are inserted as they are.
std::string repr(const ToolHandle& t) {
  std::string out = "PyTool(name='";
  out.append(t->name());
  out += "', description='";
  out.append(t->description());
  out += "')";
  return out;
}

// The callable is an edge of this object only while no other holder shares the PyCallableTool;
// otherwise visiting it would report a reference this object does not hold alone.
int traverse(ToolHandle& t, visitproc visit, void* arg) {
  return sole_owner(t) ? t->visit(visit, arg) : 0;
}
// Only the sole owner drops the callable, so clearing this object cannot leave another holder of
// the same tool with a null callable.
void clear(ToolHandle& t) {
  if (sole_owner(t)) t->clear();
}

PyObject* make_pytool_type() {
  return Define<ToolHandle>("PyTool",
                            "A tool definition that can be registered with a ToolRegistry.\n\n"
                            "Create with create_tool() function.")
      .method<&execute>("execute($self, args)\n--\n\nExecute the tool with the given arguments.")
      .prop<[](const ToolHandle& t) { return t->name(); }>("name", "Get the tool name.")
      .prop<[](const ToolHandle& t) { return t->description(); }>("description",
                                                                  "Get the tool description.")
      .prop<[](const ToolHandle& t) { return t->parameters(); }>(
          "parameters", "Get the parameters schema as a dict.")
      .prop<[](const ToolHandle& t) { return t->requires_confirmation(); }>(
          "requires_confirmation", "Get whether the tool requires confirmation.")
      .repr<&repr>()
      .gc<&traverse, &clear>()
      .make();
}

// Ref::borrow gives the tool a reference of its own to func, leaving the caller's reference
// untouched; parameters has already become Json on the way in.
ToolHandle create_tool(std::string name, std::string description, Json parameters,
                       PyObject* func, bool requires_confirmation) {
  return std::make_shared<PyCallableTool>(std::move(name), std::move(description),
                                          std::move(parameters), Ref::borrow(func),
                                          requires_confirmation);
}

// The text before "--" is the signature Python shows for the function; the rest is its docstring.
PyObject* make_create_tool() {
  return function<&create_tool>(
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
      "    ...     lambda args: args[\"a\"] + args[\"b\"])");
}

Registrar reg_pytool("PyTool", make_pytool_type);
Registrar reg_create_tool("create_tool", make_create_tool);

}  // namespace
}  // namespace bw::py
