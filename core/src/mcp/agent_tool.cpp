/*
 * Adapts an MCP server's tool to the asynchronous tool interface: execute_async sends tools/call
 * while holding the connection's lock for writing, and call_outcome turns the result JSON into the
 * tool's value or its failure text. Both sort items with text_of, which accepts only an item whose
 * type is the string "text" and whose text is a string.
 */
#include "mcp/agent_tool.h"

namespace bw::mcp {
namespace {

const Json* text_of(const Json& item) {
  const Json* type = item.find("type");
  const Json* text = item.find("text");
  if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) {
    return text;
  }
  return nullptr;
}

}  // namespace

McpAgentTool::McpAgentTool(std::string name, const McpTool& tool, std::string server_name,
                           LockedServer connection)
    : name_(std::move(name)),
      remote_name_(tool.name),
      description_(tool.description.value_or("")),
      schema_(tool.input_schema),
      server_name_(std::move(server_name)),
      connection_(std::move(connection)) {}

rt::Task<std::expected<Json, std::string>> McpAgentTool::execute_async(Json args) const {
  // Copied before the first suspension: the task owns what it uses.
  LockedServer c = connection_;
  std::string remote = remote_name_;
  std::string server = server_name_;
  std::optional<Json> arguments = std::move(args);
  Result<Json> reply = std::unexpected(McpError::server_disconnected());
  {
    // The guard lives only in this block, so the lock is released before the result is decoded.
    rt::AsyncRwLock::Guard guard = co_await rt::AsyncRwLock::write(c.lock);
    reply = co_await c.server->call_tool(std::move(remote), std::move(arguments));
  }
  // A failed request becomes "MCP server '<server>': " followed by the error's display text.
  if (!reply) co_return std::unexpected("MCP server '" + server + "': " + reply.error().display());
  co_return call_outcome(*reply);
}

std::expected<Json, std::string> call_outcome(const Json& result) {
  const Json* content = result.find("content");
  const Json* is_error = result.find("isError");
  // Only a boolean true counts as an error; a missing flag or any other type is success.
  const bool failed = is_error && is_error->is_bool() && is_error->as_bool();
  static const JsonArray kNone;
  // Missing or non-array content is treated as no items: success with an empty string, or failure
  // with "The tool reported an error".
  const JsonArray& items = content && content->is_array() ? content->as_array() : kNone;

  std::string text;
  bool only_text = true;
  bool first = true;
  for (const Json& item : items) {
    const Json* t = text_of(item);
    if (!t) {
      only_text = false;
      // On success a non-text item is left out of the joined text, which is then not used; on
      // failure it is written as JSON into the message.
      if (!failed) continue;
    }
    if (!first) text += '\n';
    first = false;
    if (t) {
      text += t->as_string();
    } else {
      item.dump_to(text);
    }
  }
  if (failed) return std::unexpected(text.empty() ? "The tool reported an error" : text);
  // Example: a text item "a" and an image item give the array ["a", {the image item}].
  if (only_text) return Json(std::move(text));
  JsonArray out;
  out.reserve(items.size());
  for (const Json& item : items) {
    const Json* t = text_of(item);
    out.push_back(t ? *t : item);
  }
  return Json(std::move(out));
}

}  // namespace bw::mcp
