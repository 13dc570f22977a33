// Tools whose work is a remote call (an MCP server's tool): the call is a request and a wait
// on the runtime, so a caller that can await it does, and no thread blocks for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "tools/executor.h"
#include "tools/tool.h"

namespace bw::tools {

class AsyncTool : public Tool {
 public:
  // Runs the call on the runtime. The task may outlive the call that made it but not the
  // tool: callers keep the tool (through its registry) until the task ends. Cancelling the
  // task abandons the call.
  virtual rt::Task<std::expected<Json, std::string>> execute_async(Json args) const = 0;
  // The server the tool runs on, for the caller's records; empty when there is none.
  virtual std::string_view server_name() const { return {}; }

  const AsyncTool* as_async() const final { return this; }
  // For callers that cannot await: runs execute_async and blocks the calling thread until it
  // ends. Never call it on a runtime I/O thread (it fails there instead of waiting).
  std::expected<Json, std::string> execute(Json args) const final;
};

// ToolExecutor::execute_with_id for an AsyncTool, awaited (same checks, timing and result).
rt::Task<ToolResult> execute_async(const ToolExecutor& executor, std::string call_id,
                                   std::string name, Json args);

// ToolExecutor::execute_call for a call of an AsyncTool: the same checks, timing and result,
// with the call awaited. A blocking tool is refused (it would block an I/O thread); callers
// check as_async() first. `executor` must outlive the task.
rt::Task<ToolResult> execute_call_async(const ToolExecutor& executor, ToolCall call);

}  // namespace bw::tools
