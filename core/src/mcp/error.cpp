/*
 * Turns an error into the one line users see: a fixed prefix per kind and the message, with the
 * code in brackets for server errors.
 */
#include "mcp/error.h"

namespace bw::mcp {

std::string McpError::display() const {
  switch (kind_) {
    case Kind::kConnectionFailed: return "Connection failed: " + message_;
    case Kind::kServerDisconnected: return "Server disconnected";
    case Kind::kTimeout: return "Request timed out";
    case Kind::kInvalidResponse: return "Invalid response: " + message_;
    case Kind::kProtocol: return "Protocol error: " + message_;
    case Kind::kTool: return "Tool error: " + message_;
    case Kind::kServer: return "Server error [" + std::to_string(code_) + "]: " + message_;
    case Kind::kIo: return "I/O error: " + message_;
    case Kind::kJson: return "JSON error: " + message_;
  }
  // Only for a kind outside the enumerators: the bare message.
  return message_;
}

}  // namespace bw::mcp
