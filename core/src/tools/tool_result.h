// The outcome of running one tool call, as reported to the model and to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace bw::tools {

struct ToolResult {
  std::string tool_call_id;  // "" when run without an identifier
  std::string name;          // as requested, also when no such tool exists
  bool success = false;
  std::optional<Json> result;                    // only on success
  std::optional<std::string> error;              // only on failure
  std::optional<uint64_t> execution_time_ms;     // set once the tool itself was called

  // A failure detected before the tool ran (no timing).
  static ToolResult failure(std::string tool_call_id, std::string name, std::string message);

  // The content of the tool message answering the call: the result as compact JSON, "{}" for
  // a success without a value, and for a failure {"error": "<message>"} with the message
  // inserted as it is (not JSON-escaped; models read it as text).
  std::string to_message_content() const;
};

}  // namespace bw::tools
