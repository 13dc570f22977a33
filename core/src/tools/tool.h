// The interface of a tool: a named operation a model may ask the application to run.
//
// Tools are shared through std::shared_ptr between registries, executors and agents, and
// execute() may be called from any thread, also concurrently: implementations must be
// thread-safe (the Python-callable tool takes the interpreter lock itself).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "types/tools.h"

namespace bw::tools {

class AsyncTool;

class Tool {
 public:
  virtual ~Tool() = default;

  // The registry key.
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // The JSON Schema of the arguments, as stored; lives as long as the tool.
  virtual const Json& parameters() const = 0;
  // Runs the tool on `args`; an error is a message for the model, not an exception.
  virtual std::expected<Json, std::string> execute(Json args) const = 0;
  // Carried for callers that want a human to confirm the call; nothing here acts on it.
  virtual bool requires_confirmation() const { return false; }
  // The same tool when its work can be awaited on the runtime (async_tool.h), else null.
  virtual const AsyncTool* as_async() const { return nullptr; }

  // A fresh copy of parameters().
  Json parameters_schema() const { return parameters(); }

  // The function-tool definition offered to the model: name, description and parameters,
  // whose type is always "object". "properties" is copied from the schema when it is an
  // object there (else empty), "required" keeps only the string entries of the schema's array
  // (absent when the schema has none), "$defs" and "definitions" are copied when they are
  // objects there, and every other schema keyword is dropped.
  ToolDefinition to_definition() const;
};

}  // namespace bw::tools
