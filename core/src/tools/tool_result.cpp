/*
 * Builds tool-call outcomes and renders them as the text of the tool message sent back to the
 * model.
 */
#include "tools/tool_result.h"

namespace bw::tools {

ToolResult ToolResult::failure(std::string tool_call_id, std::string name, std::string message) {
  ToolResult r;
  r.tool_call_id = std::move(tool_call_id);
  r.name = std::move(name);
  r.error = std::move(message);
  return r;
}

std::string ToolResult::to_message_content() const {
  if (!success) {
    std::string out = "{\"error\": \"";
    // A failure without a message still renders, as "Unknown error".
    out += error ? std::string_view(*error) : std::string_view("Unknown error");
    out += "\"}";
    return out;
  }
  if (!result) return "{}";
  return result->dump();
}

}  // namespace bw::tools
