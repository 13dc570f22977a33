/*
 * Builds outgoing JSON-RPC text by appending escaped pieces to a string, and checks incoming JSON
 * values member by member before copying them into plain structs. The private helpers give uniform
 * errors: members that are absent or null count as missing, and the type name that was found is
 * reported next to the type that was expected. For each response, decode_response turns the id
 * into an int64 key for the pending map, and reply_of turns the response into a Reply. The
 * decode_* functions report only the first problem they find.
 */
#include "mcp/types.h"

#include <charconv>

namespace bw::mcp {
namespace {

// All three numeric kinds are named "number". "value" covers any type the switch does not list.
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull: return "null";
    case Json::Type::kBool: return "boolean";
    case Json::Type::kUint:
    case Json::Type::kInt:
    case Json::Type::kFloat: return "number";
    case Json::Type::kString: return "string";
    case Json::Type::kArray: return "array";
    case Json::Type::kObject: return "object";
  }
  return "value";
}

// Example: a string where a boolean belongs gives "invalid type: string, expected a boolean".
McpError invalid_type(const Json& v, std::string_view expected) {
  return McpError::json("invalid type: " + std::string(type_name(v)) + ", expected " +
                        std::string(expected));
}

McpError missing(std::string_view field) {
  return McpError::json("missing field `" + std::string(field) + "`");
}

// The member `key` of object `obj` when present and not null.
const Json* member(const Json& obj, std::string_view key) {
  // A null member counts as absent, so optional fields may be sent as null.
  const Json* m = obj.find(key);
  return m && !m->is_null() ? m : nullptr;
}

std::optional<McpError> check_optional(const Json& obj, std::string_view key, Json::Type type,
                                       std::string_view expected) {
  const Json* m = member(obj, key);
  if (m && m->type() != type) return invalid_type(*m, expected);
  return std::nullopt;
}

// Optional boolean members of an optional object member.
std::optional<McpError> check_flags(const Json& caps, std::string_view key,
                                    std::initializer_list<std::string_view> flags) {
  // Example: "tools":{"listChanged":1} gives "invalid type: number, expected a boolean"; a null or
  // absent "tools" passes.
  const Json* m = member(caps, key);
  if (!m) return std::nullopt;
  if (!m->is_object()) return invalid_type(*m, "an object");
  for (auto f : flags) {
    if (auto e = check_optional(*m, f, Json::Type::kBool, "a boolean")) return e;
  }
  return std::nullopt;
}

}  // namespace

// Example: id 7, method "tools/list" and no params give
// {"jsonrpc":"2.0","id":7,"method":"tools/list"}. params is inserted verbatim, so it must already
// be valid JSON.
std::string encode_request(uint64_t id, std::string_view method,
                           const std::optional<std::string>& params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  json_escape_to(out, method);
  if (params) {
    out += R"(,"params":)";
    out += *params;
  }
  out += '}';
  return out;
}

std::string initialized_notification() {
  return R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
}

std::string initialize_params() {
  std::string out = R"({"protocolVersion":)";
  json_escape_to(out, kProtocolVersion);
  out += R"(,"capabilities":{},"clientInfo":{"name":)";
  json_escape_to(out, kClientName);
  out += R"(,"version":)";
  json_escape_to(out, kClientVersion);
  out += "}}";
  return out;
}

// An integer that to_i64 cannot represent gives -1.
int64_t id_key(const Json& id) {
  if (id.is_integer()) return id.to_i64().value_or(-1);
  if (id.is_float()) {
    double d = id.as_f64();
    // The range check keeps the cast within int64. Only whole values pass: 3.0 gives 3, and 3.5
    // gives -1.
    if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d) {
      return static_cast<int64_t>(d);
    }
    return -1;
  }
  if (!id.is_string()) return -1;
  std::string_view s = id.as_string();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return -1;
  for (char c : s) {
    // Digits only, so " 7", "7.0" or "1e3" give -1.
    if (c < '0' || c > '9') return -1;
  }
  // Read the magnitude as unsigned so that INT64_MIN is accepted.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  if (negative) {
    // Example: "-9223372036854775808" gives a magnitude of 2^63, which is allowed. 0 - mag wraps
    // in unsigned arithmetic, and the cast yields INT64_MIN.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return -1;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(mag);
}

// Neither "result" nor "error" is required, and a response with neither decodes to an empty
// result. An unconvertible id keeps key -1.
std::optional<JsonRpcResponse> decode_response(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* version = v.find("jsonrpc");
  const Json* id = v.find("id");
  if (!version || !version->is_string() || !id) return std::nullopt;
  if (!id->is_number() && !id->is_string()) return std::nullopt;
  // A request from the server carries an id too; it must not answer one of ours.
  if (v.find("method")) return std::nullopt;
  JsonRpcResponse r;
  r.key = id_key(*id);
  if (const Json* result = member(v, "result")) r.result = *result;
  if (const Json* error = member(v, "error")) {
    const Json* code = error->find("code");
    const Json* message = error->find("message");
    // A malformed error makes the whole line a non-response instead of a partly filled one.
    if (!error->is_object() || !code || !message || !message->is_string()) return std::nullopt;
    auto c = code->to_i64();
    if (!c) return std::nullopt;
    JsonRpcError e;
    e.code = *c;
    e.message = message->as_string();
    // "data" is kept even when it is null, because find is used here and not member.
    if (const Json* data = error->find("data")) e.data = *data;
    r.error = std::move(e);
  }
  return r;
}

std::optional<JsonRpcResponse> parse_response(std::string_view text) {
  auto v = Json::parse(text);
  if (!v) return std::nullopt;
  return decode_response(*v);
}

// When both members are present, the error takes precedence over the result.
Reply reply_of(JsonRpcResponse response) {
  if (response.error) {
    return std::unexpected(McpError::server(response.error->code, std::move(response.error->message)));
  }
  if (response.result) return Reply(std::in_place, std::move(*response.result));
  return Reply(std::in_place);
}

// The checks run in a fixed order (protocol version, capabilities and their flags, serverInfo,
// name, version), and only the first failure is returned.
std::expected<InitializeResult, McpError> decode_initialize_result(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct InitializeResult"));
  const Json* version = v.find("protocolVersion");
  if (!version) return std::unexpected(missing("protocolVersion"));
  if (!version->is_string()) return std::unexpected(invalid_type(*version, "a string"));
  const Json* caps = v.find("capabilities");
  if (!caps) return std::unexpected(missing("capabilities"));
  if (!caps->is_object()) return std::unexpected(invalid_type(*caps, "struct ServerCapabilities"));
  if (auto e = check_flags(*caps, "tools", {"listChanged"})) return std::unexpected(*e);
  if (auto e = check_flags(*caps, "resources", {"subscribe", "listChanged"})) {
    return std::unexpected(*e);
  }
  if (auto e = check_flags(*caps, "prompts", {"listChanged"})) return std::unexpected(*e);
  if (auto e = check_flags(*caps, "logging", {})) return std::unexpected(*e);
  const Json* info = v.find("serverInfo");
  if (!info) return std::unexpected(missing("serverInfo"));
  if (!info->is_object()) return std::unexpected(invalid_type(*info, "struct ServerInfo"));
  const Json* name = info->find("name");
  if (!name) return std::unexpected(missing("name"));
  if (!name->is_string()) return std::unexpected(invalid_type(*name, "a string"));
  if (auto e = check_optional(*info, "version", Json::Type::kString, "a string")) {
    return std::unexpected(*e);
  }
  InitializeResult r;
  r.protocol_version = version->as_string();
  r.capabilities = *caps;
  r.server_info.name = name->as_string();
  if (const Json* ver = member(*info, "version")) r.server_info.version = ver->as_string();
  return r;
}

// One bad entry fails the whole list. inputSchema must be present but may have any type, null
// included.
std::expected<std::vector<McpTool>, McpError> decode_list_tools(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ListToolsResult"));
  const Json* tools = v.find("tools");
  if (!tools) return std::unexpected(missing("tools"));
  if (!tools->is_array()) return std::unexpected(invalid_type(*tools, "a sequence"));
  std::vector<McpTool> out;
  out.reserve(tools->as_array().size());
  for (const Json& t : tools->as_array()) {
    if (!t.is_object()) return std::unexpected(invalid_type(t, "struct McpTool"));
    const Json* name = t.find("name");
    if (!name) return std::unexpected(missing("name"));
    if (!name->is_string()) return std::unexpected(invalid_type(*name, "a string"));
    if (auto e = check_optional(t, "description", Json::Type::kString, "a string")) {
      return std::unexpected(*e);
    }
    const Json* schema = t.find("inputSchema");
    if (!schema) return std::unexpected(missing("inputSchema"));
    McpTool tool;
    tool.name = name->as_string();
    if (const Json* d = member(t, "description")) tool.description = d->as_string();
    tool.input_schema = *schema;
    out.push_back(std::move(tool));
  }
  return out;
}

// The id is written as a bare number, the same way encode_request writes it, so the server can
// match the cancellation to its request.
std::string cancelled_notification(uint64_t id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"Cancelled by the client"}})";
}

// Example: name "echo" with no arguments gives {"arguments":{},"name":"echo"}. The arguments come
// first, which keeps the protocol's member order.
std::string call_tool_params(std::string_view name, const std::optional<Json>& arguments) {
  std::string out = R"({"arguments":)";
  if (arguments) {
    arguments->dump_to(out);
  } else {
    out += "{}";
  }
  out += R"(,"name":)";
  json_escape_to(out, name);
  out += '}';
  return out;
}

// The result is rebuilt with only three members. isError is always present, and structuredContent
// is copied only when it is present and not null.
std::expected<Json, McpError> decode_call_tool_result(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct CallToolResult"));
  const Json* content = v.find("content");
  if (!content) return std::unexpected(missing("content"));
  if (!content->is_array()) return std::unexpected(invalid_type(*content, "a sequence"));
  if (auto e = check_optional(v, "isError", Json::Type::kBool, "a boolean")) {
    return std::unexpected(*e);
  }
  Json out = Json::object();
  out["content"] = *content;
  const Json* is_error = member(v, "isError");
  out["isError"] = is_error ? is_error->as_bool() : false;
  if (const Json* s = member(v, "structuredContent")) out["structuredContent"] = *s;
  return out;
}

}  // namespace bw::mcp
