// The JSON-RPC 2.0 messages exchanged with MCP servers, shared by every transport.
//
// Outgoing messages are written by hand so that their members keep the protocol's order
// (the Json type would sort them). Incoming ones are decoded leniently: unknown members are
// ignored, a missing required member or a member of the wrong type is a JSON error.
// Pure functions: no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/error.h"

namespace bw::mcp {

// The outcome of one request: the "result" value, or the error that ended it.
using Reply = std::expected<Json, McpError>;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "brasswick";
inline constexpr std::string_view kClientVersion = "0.2.5";

// {"jsonrpc":"2.0","id":<id>,"method":<method>[,"params":<params>]}; `params` is JSON text.
std::string encode_request(uint64_t id, std::string_view method,
                           const std::optional<std::string>& params);
// {"jsonrpc":"2.0","method":"notifications/initialized"}
std::string initialized_notification();
// {"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":<id>,
// "reason":"Cancelled by the client"}}
std::string cancelled_notification(uint64_t id);
// The params of "initialize": protocol version, empty capabilities, client info.
std::string initialize_params();

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

struct JsonRpcResponse {
  int64_t key = -1;  // the id as a pending-map key; -1 matches no request
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// A response, or nothing when `v` is not one (no "jsonrpc" string, no number or string
// "id", a malformed "error"): log lines, server requests and notifications.
std::optional<JsonRpcResponse> decode_response(const Json& v);
std::optional<JsonRpcResponse> parse_response(std::string_view text);

// A number id as it is; a string id read as a signed decimal integer ("+"/"-" then digits
// only, no overflow); anything else -1.
int64_t id_key(const Json& id);

// The error member as a server error, else the result (null when absent).
Reply reply_of(JsonRpcResponse response);

struct ServerInfo {
  std::string name;
  std::optional<std::string> version;
};

struct InitializeResult {
  std::string protocol_version;
  Json capabilities;  // checked for the members' types, kept as sent
  ServerInfo server_info;
};

std::expected<InitializeResult, McpError> decode_initialize_result(const Json& v);

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;  // any value; null accepted
};

// The "tools" array of a tools/list result.
std::expected<std::vector<McpTool>, McpError> decode_list_tools(const Json& v);

// The params of tools/call: {"arguments":<arguments or {}>,"name":<name>}.
std::string call_tool_params(std::string_view name, const std::optional<Json>& arguments);

// A tools/call result reduced to "content" (required array), "isError" (false when absent)
// and "structuredContent" (only when present).
std::expected<Json, McpError> decode_call_tool_result(const Json& v);

}  // namespace bw::mcp
