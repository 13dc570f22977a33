// Runs tools by name, optionally checking arguments against each tool's schema first, and
// reports every outcome (unknown tool, invalid arguments, tool failure) as a ToolResult.
//
// The executor owns its own registry, fixed at construction, and all its operations are
// const: any number of threads may call them at once (tools must be thread-safe, see tool.h).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.h"
#include "tools/registry.h"
#include "tools/schema_compiled.h"
#include "tools/tool_result.h"
#include "types/tools.h"

namespace bw::tools {

class ToolExecutor {
 public:
  explicit ToolExecutor(ToolRegistry registry, bool validate_args = true);

  ToolResult execute(std::string_view name, Json args) const {
    return execute_with_id("", name, std::move(args));
  }
  ToolResult execute_with_id(std::string_view call_id, std::string_view name, Json args) const;

  // Parses `arguments` (JSON text from the model) and runs the tool; unparsable text gives
  // the failure "Failed to parse arguments: <reader error>".
  ToolResult execute_call(std::string_view call_id, std::string_view name,
                          std::string_view arguments) const;
  ToolResult execute_call(const ToolCall& call) const {
    return execute_call(call.id, call.function.name, call.function.arguments);
  }

  // The two halves of execute_with_id around the call itself, for callers that run the
  // call their own way (an awaited remote tool): the tool to call, or the failure found
  // before calling it (unknown tool, invalid arguments) ...
  std::expected<const Tool*, ToolResult> prepare(std::string_view call_id, std::string_view name,
                                                 const Json& args) const;
  // ... and the result of a call that took `elapsed`.
  static ToolResult finish(std::string_view call_id, std::string_view name,
                           std::expected<Json, std::string> outcome,
                           std::chrono::steady_clock::duration elapsed);

  bool has_tool(std::string_view name) const { return registry_.contains(name); }
  bool validate_args() const { return validate_args_; }
  const ToolRegistry& registry() const { return registry_; }

 private:
  // The yes/no check; the error list is built only for arguments that fail it.
  bool valid_args(const Tool& tool, const Json& args) const;

  ToolRegistry registry_;
  bool validate_args_;
  // Each tool's schema, prepared once: arguments are checked far more often than tools are
  // registered. Keyed by the tools registry_ holds, which stay put for its lifetime.
  std::unordered_map<const Tool*, std::shared_ptr<const CompiledSchema>> schemas_;
};

}  // namespace bw::tools
