/*
 * Runs tools by name from the owned registry and turns every outcome into a ToolResult. When
 * validation is on, the constructor compiles each tool's schema once. prepare does the lookup and
 * argument check, and finish builds the timed result. execute_call parses the arguments and then
 * goes through execute_with_id, which calls prepare, the tool's execute and finish in that order.
 * The awaited path reuses prepare and finish around its own call.
 */
#include "tools/executor.h"

#include <chrono>

#include "tools/schema.h"

namespace bw::tools {

ToolExecutor::ToolExecutor(ToolRegistry registry, bool validate_args)
    : registry_(std::move(registry)), validate_args_(validate_args) {
  // With validation off, schemas_ stays empty and valid_args is never reached.
  if (!validate_args_) return;
  registry_.for_each([this](const std::shared_ptr<Tool>& tool) {
    // Keyed by raw pointer; registry_ holds the tools, so the keys stay valid.
    schemas_.emplace(tool.get(), std::make_shared<const CompiledSchema>(tool->parameters()));
  });
}

bool ToolExecutor::valid_args(const Tool& tool, const Json& args) const {
  auto it = schemas_.find(&tool);
  // A tool without a compiled entry is checked against its uncompiled schema.
  if (it == schemas_.end()) return is_valid(args, tool.parameters());
  return it->second->is_valid(args);
}

std::expected<const Tool*, ToolResult> ToolExecutor::prepare(std::string_view call_id,
                                                              std::string_view name,
                                                              const Json& args) const {
  const Tool* tool = registry_.find(name);
  if (!tool) {
    return std::unexpected(ToolResult::failure(std::string(call_id), std::string(name),
                                               "Tool '" + std::string(name) + "' not found"));
  }
  // The cheap yes/no check runs first; the detailed error list is built only when it fails.
  if (validate_args_ && !valid_args(*tool, args)) {
    std::vector<SchemaValidationError> errors;
    validate_value(args, tool->parameters(), "", errors);
    // Only a non-empty error list stops the call; otherwise the tool is returned and runs.
    if (!errors.empty()) {
      return std::unexpected(ToolResult::failure(std::string(call_id), std::string(name),
                                                 "Invalid arguments: " + join_errors(errors)));
    }
  }
  return tool;
}

ToolResult ToolExecutor::finish(std::string_view call_id, std::string_view name,
                                std::expected<Json, std::string> outcome,
                                std::chrono::steady_clock::duration elapsed) {
  ToolResult r;
  r.tool_call_id = std::string(call_id);
  r.name = std::string(name);
  // Truncated to whole milliseconds: 1.9 ms of elapsed time is recorded as 1.
  r.execution_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (outcome) {
    r.success = true;
    r.result = std::move(*outcome);
  } else {
    r.error = std::move(outcome.error());
  }
  return r;
}

ToolResult ToolExecutor::execute_with_id(std::string_view call_id, std::string_view name,
                                         Json args) const {
  const auto start = std::chrono::steady_clock::now();
  auto tool = prepare(call_id, name, args);
  // A failure from prepare is returned as it stands, with no execution time recorded.
  if (!tool) return std::move(tool.error());
  auto outcome = (*tool)->execute(std::move(args));
  return finish(call_id, name, std::move(outcome), std::chrono::steady_clock::now() - start);
}

ToolResult ToolExecutor::execute_call(std::string_view call_id, std::string_view name,
                                      std::string_view arguments) const {
  auto args = Json::parse(arguments);
  // Unparsable text never reaches lookup, so even an unknown tool name reports the parse failure.
  if (!args) {
    return ToolResult::failure(std::string(call_id), std::string(name),
                               "Failed to parse arguments: " + args.error());
  }
  return execute_with_id(call_id, name, std::move(*args));
}

}  // namespace bw::tools
