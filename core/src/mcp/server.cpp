#include "mcp/server.h"

#include <system_error>

namespace bw::mcp {

rt::Task<Result<InitializeResult>> McpServer::initialize() {
  // Named locals (co_await temporaries: docs/architecture.md, toolchain).
  std::string method = "initialize";
  std::optional<std::string> params = initialize_params();
  Reply reply = co_await request(std::move(method), std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_initialize_result(*reply);
}

rt::Task<Result<std::vector<McpTool>>> McpServer::list_tools() {
  if (state() != ServerState::kConnected) {
    co_return std::unexpected(McpError::server_disconnected());
  }
  std::string method = "tools/list";
  std::optional<std::string> params;
  Reply reply = co_await request(std::move(method), std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_list_tools(*reply);
}

rt::Task<Result<Json>> McpServer::call_tool(std::string name, std::optional<Json> arguments) {
  if (state() != ServerState::kConnected) {
    co_return std::unexpected(McpError::server_disconnected());
  }
  std::string method = "tools/call";
  std::optional<std::string> params = call_tool_params(name, arguments);
  const uint64_t id = next_id();
  Reply reply = std::unexpected(McpError::server_disconnected());
  // A tool call may run for long on the server: when the call is cancelled, tell the server
  // that the answer is no longer wanted. A transport's wait ends either by throwing or by
  // returning its error; both count.
  try {
    reply = co_await request(std::move(method), std::move(params));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) notify_cancelled(id);
    throw;
  }
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) notify_cancelled(id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_call_tool_result(*reply);
}

}  // namespace bw::mcp
