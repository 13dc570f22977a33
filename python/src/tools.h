// The Python side of the tools subsystem, shared with other bindings (the agent takes its
// tools from a Python ToolRegistry).
//
// Cycle collection. A Python tool holds its callable, and the callable may refer back to the
// PyTool, the registry, the executor or the agent that holds the tool. So that the collector
// can free such cycles, every Python object that holds tools owns its own PyCallableTool
// objects: registering a PyTool, or building an executor or an agent from a registry, clones
// the Python tools (same callable, a reference of their own). An owner then visits a tool's
// callable only while it is the tool's sole owner (kit/gc.h).
#pragma once

#include <memory>
#include <string>

#include "kit/class.h"
#include "kit/ref.h"
#include "tools/executor.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "tools/tool_result.h"

namespace bw::py {

// A tool backed by a Python callable. execute() may run on any thread: it takes the GIL
// itself (re-entrantly), and the callable is released with the GIL taken as well.
class PyCallableTool final : public tools::Tool {
 public:
  // Call with the GIL held.
  PyCallableTool(std::string name, std::string description, Json parameters, Ref func,
                 bool requires_confirmation)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        func_(std::move(func)),
        requires_confirmation_(requires_confirmation) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  const Json& parameters() const override { return parameters_; }
  bool requires_confirmation() const override { return requires_confirmation_; }
  // Borrowed; null once the collector has cleared the tool. GIL held.
  PyObject* func() const { return func_.get(); }

  std::expected<Json, std::string> execute(Json args) const override;

  // A new tool with the same fields and its own reference to the callable. GIL held.
  std::shared_ptr<PyCallableTool> clone() const;
  // For the owner's tp_traverse / tp_clear, GIL held.
  int visit(visitproc visit, void* arg) const;
  void clear() const;

 private:
  std::string name_;
  std::string description_;
  Json parameters_;
  mutable SharedRef func_;  // guarded by the GIL
  bool requires_confirmation_;
};

// "<TypeName>: <str(exc)>" of the raised exception, which is cleared. GIL held.
std::string take_exception_display();

// A copy of `registry` whose Python tools are clones owned by the copy (see above). GIL held.
tools::ToolRegistry owned_copy(const tools::ToolRegistry& registry);
// Visits / clears the callables of the Python tools that `registry` alone owns. GIL held.
int visit_tools(const tools::ToolRegistry& registry, visitproc visit, void* arg);
void clear_tools(const tools::ToolRegistry& registry);

using PyToolClass = Class<std::shared_ptr<PyCallableTool>>;
using ToolRegistryClass = Class<tools::ToolRegistry>;
using ToolExecutorClass = Class<tools::ToolExecutor>;

// A new Python ToolResult; raises (nullptr) when the result value does not convert.
PyObject* tool_result_to_py(tools::ToolResult r);

}  // namespace bw::py
