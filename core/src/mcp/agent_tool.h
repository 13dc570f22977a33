// An MCP server's tool as a tool of a registry, so that an agent can call it like any other.
//
// Calling it sends tools/call on the runtime (tools::AsyncTool): no thread waits for the
// answer. The call holds the connection's lock for the request, as every operation of a
// connection does, so it never overlaps a connect or disconnect of the same connection.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "mcp/server.h"
#include "runtime/async_rwlock.h"
#include "tools/async_tool.h"

namespace bw::mcp {

// A connection as its embedding layer keeps it: the server and the lock that serialises its
// operations. Shared: the tools keep the connection alive.
struct LockedServer {
  std::shared_ptr<rt::AsyncRwLock> lock;
  std::shared_ptr<McpServer> server;
};

class McpAgentTool final : public tools::AsyncTool {
 public:
  // `name` is the registry name (the server's name for the tool, perhaps prefixed);
  // `remote_name` the name sent in tools/call.
  McpAgentTool(std::string name, const McpTool& tool, std::string server_name,
               LockedServer connection);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  const Json& parameters() const override { return schema_; }
  std::string_view server_name() const override { return server_name_; }

  // A failed request becomes "MCP server '<name>': <error>"; a result with isError the
  // failure with the server's text.
  rt::Task<std::expected<Json, std::string>> execute_async(Json args) const override;

 private:
  std::string name_;
  std::string remote_name_;
  std::string description_;
  Json schema_;
  std::string server_name_;
  LockedServer connection_;
};

// The tool's outcome from a tools/call result as decode_call_tool_result gives it. The text
// of text items is joined with line feeds; with only text items that string is the value,
// otherwise the value is the list of items in order, a text item as its string and any other
// kind (image, audio, resource, ...) as the JSON the server sent. With isError the joined
// text (other kinds as their JSON text) is the failure message.
std::expected<Json, std::string> call_outcome(const Json& result);

}  // namespace bw::mcp
