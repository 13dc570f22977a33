// The Python side of the tools subsystem, shared with other bindings (the agent copies the
// tool map of a Python ToolRegistry through ToolRegistryClass).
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
  // Borrowed; valid while the tool lives.
  PyObject* func() const { return func_.get(); }

  std::expected<Json, std::string> execute(Json args) const override;

 private:
  std::string name_;
  std::string description_;
  Json parameters_;
  SharedRef func_;
  bool requires_confirmation_;
};

// "<TypeName>: <str(exc)>" of the raised exception, which is cleared. GIL held.
std::string take_exception_display();

// The Python object of PyTool holds the tool itself; registering shares the handle.
using PyToolClass = Class<std::shared_ptr<PyCallableTool>>;
using ToolRegistryClass = Class<tools::ToolRegistry>;
using ToolExecutorClass = Class<tools::ToolExecutor>;

// A new Python ToolResult; raises (nullptr) when the result value does not convert.
PyObject* tool_result_to_py(tools::ToolResult r);

}  // namespace bw::py
