// PyCallableTool: running a Python callable as a tool from any thread.
#include "kit/convert.h"
#include "kit/gc.h"
#include "kit/gil.h"
#include "tools.h"

namespace bw::py {
namespace {

// Never raises: a str that cannot be encoded as UTF-8, such as one holding a lone surrogate,
// yields a placeholder with the error cleared, so building a message cannot fail.
std::string utf8_of(PyObject* s) {
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(s, &len);
  if (!data) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(data, static_cast<size_t>(len));
}

// Each stage turns the pending exception into text prefixed with the stage; a callable raising
// KeyError('a') gives "Tool execution failed: KeyError: 'a'".
std::expected<Json, std::string> call_tool(PyObject* func, const Json& args) {
  Ref py_args = Ref::steal(json_to_py(args));
  if (!py_args) return std::unexpected("Failed to convert args: " + take_exception_display());
  Ref out = Ref::steal(PyObject_CallOneArg(func, py_args.get()));
  if (!out) return std::unexpected("Tool execution failed: " + take_exception_display());
  Json result;
  if (!py_to_json(out.get(), &result)) {
    return std::unexpected("Failed to convert result: " + take_exception_display());
  }
  return result;
}

}  // namespace

// Takes and clears the raised exception, so Python may be called again; with none raised the text
// is "unknown error", and ValueError("bad") gives "ValueError: bad".
std::string take_exception_display() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "unknown error";
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
  std::string out = type_name ? utf8_of(type_name.get()) : (PyErr_Clear(), "Exception");
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (text) {
    out += utf8_of(text.get());
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

std::expected<Json, std::string> PyCallableTool::execute(Json args) const {
  auto call = [&]() -> std::expected<Json, std::string> {
    // Only a tool whose owners were all freed by the collector has no callable left.
    if (!func_.get()) return std::unexpected(std::string("Tool execution failed: tool released"));
    return call_tool(func_.get(), args);
  };
  // The common case from Python: the caller already holds the GIL.
  if (PyGILState_Check()) return call();
  // On a thread without the GIL the guard takes it; when the interpreter is exiting it cannot, and
  // the call becomes an error result.
  GilGuard gil;
  if (!gil.ok()) {
    return std::unexpected(std::string("Tool execution failed: the interpreter is exiting"));
  }
  return call();
}

std::shared_ptr<PyCallableTool> PyCallableTool::clone() const {
  return std::make_shared<PyCallableTool>(name_, description_, parameters_,
                                          Ref::borrow(func_.get()), requires_confirmation_);
}

int PyCallableTool::visit(visitproc visit, void* arg) const {
  Py_VISIT(func_.get());
  return 0;
}

// Moving out empties func_ before the reference is released at the end of the statement, so code
// run by that release already finds func() null.
void PyCallableTool::clear() const { SharedRef dropped = std::move(func_); }

// Python tools get a clone; any other tool is shared as the same object, since only Python tools
// hold references the collector must see.
tools::ToolRegistry owned_copy(const tools::ToolRegistry& registry) {
  tools::ToolRegistry out;
  registry.for_each([&](const std::shared_ptr<tools::Tool>& tool) {
    if (auto* py = dynamic_cast<const PyCallableTool*>(tool.get())) {
      out.register_shared(py->clone());
    } else {
      out.register_shared(tool);
    }
  });
  return out;
}

// Tools shared with another holder are skipped, as in PyTool's traverse; once a visit returns
// nonzero, the rest are skipped and that code is returned.
int visit_tools(const tools::ToolRegistry& registry, visitproc visit, void* arg) {
  int rc = 0;
  registry.for_each([&](const std::shared_ptr<tools::Tool>& tool) {
    if (rc != 0 || !sole_owner(tool)) return;
    if (auto* py = dynamic_cast<const PyCallableTool*>(tool.get())) rc = py->visit(visit, arg);
  });
  return rc;
}

void clear_tools(const tools::ToolRegistry& registry) {
  registry.for_each([&](const std::shared_ptr<tools::Tool>& tool) {
    if (!sole_owner(tool)) return;
    if (auto* py = dynamic_cast<const PyCallableTool*>(tool.get())) py->clear();
  });
}

}  // namespace bw::py
