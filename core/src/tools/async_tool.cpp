/*
 * Connects awaited tools to both kinds of caller. AsyncTool::execute spawns execute_async on the
 * runtime and blocks on a future for the outcome. The free execute_async functions wrap a co_await
 * in ToolExecutor::prepare and finish, so an awaited call gets the same lookup, validation, timing
 * and result shape as execute_with_id.
 */
#include "tools/async_tool.h"

#include <chrono>
#include <future>
#include <memory>

namespace bw::tools {

std::expected<Json, std::string> AsyncTool::execute(Json args) const {
  using Outcome = std::expected<Json, std::string>;
  // Refuses with an error instead of blocking one of the runtime's I/O threads.
  if (rt::on_io_thread()) {
    return std::unexpected("Tool '" + std::string(name()) +
                           "' cannot be waited for on a runtime I/O thread");
  }
  // Shared with the completion, which may still be running when the waiter returns.
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  // The completion captures its own shared_ptr copy of the promise, so setting the value is valid
  // even after this function has returned.
  rt::spawn<Outcome>(execute_async(std::move(args)), [done](std::exception_ptr e, Outcome v) {
    // Any exception from the task is reported as cancellation; otherwise the task's own value or
    // error is passed through.
    done->set_value(e ? Outcome(std::unexpected("Tool call was cancelled")) : std::move(v));
  });
  return result.get();
}

rt::Task<ToolResult> execute_async(const ToolExecutor& executor, std::string call_id,
                                   std::string name, Json args) {
  // Timing starts before lookup and validation, matching execute_with_id, so execution_time_ms
  // includes them.
  const auto start = std::chrono::steady_clock::now();
  auto tool = executor.prepare(call_id, name, args);
  if (!tool) co_return std::move(tool.error());
  const AsyncTool* remote = (*tool)->as_async();
  // When as_async gives null, the tool is refused rather than run here.
  if (!remote) {
    // A blocking tool must not run here, on an I/O thread.
    co_return ToolResult::failure(call_id, name, "Tool '" + name + "' cannot be awaited");
  }
  std::expected<Json, std::string> outcome = co_await remote->execute_async(std::move(args));
  co_return ToolExecutor::finish(call_id, name, std::move(outcome),
                                 std::chrono::steady_clock::now() - start);
}

rt::Task<ToolResult> execute_call_async(const ToolExecutor& executor, ToolCall call) {
  // A parse failure uses the same message as ToolExecutor::execute_call.
  auto args = Json::parse(call.function.arguments);
  if (!args) {
    co_return ToolResult::failure(call.id, call.function.name,
                                  "Failed to parse arguments: " + args.error());
  }
  co_return co_await execute_async(executor, std::move(call.id), std::move(call.function.name),
                                   std::move(*args));
}

}  // namespace bw::tools
