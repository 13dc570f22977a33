#include "mcp/server.h"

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
  Reply reply = co_await request(std::move(method), std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_call_tool_result(*reply);
}

}  // namespace bw::mcp
