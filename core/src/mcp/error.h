// The error of every MCP operation: nine kinds, each with its display text.
#pragma once

#include <cstdint>
#include <string>

namespace bw::mcp {

class McpError {
 public:
  enum class Kind : uint8_t {
    kConnectionFailed,
    kServerDisconnected,
    kTimeout,
    kInvalidResponse,
    kProtocol,
    kTool,
    kServer,
    kIo,
    kJson,
  };

  static McpError connection_failed(std::string m) { return {Kind::kConnectionFailed, std::move(m)}; }
  static McpError server_disconnected() { return {Kind::kServerDisconnected, {}}; }
  static McpError timeout() { return {Kind::kTimeout, {}}; }
  static McpError invalid_response(std::string m) { return {Kind::kInvalidResponse, std::move(m)}; }
  static McpError protocol(std::string m) { return {Kind::kProtocol, std::move(m)}; }
  static McpError tool(std::string m) { return {Kind::kTool, std::move(m)}; }
  static McpError server(int64_t code, std::string m) { return {Kind::kServer, std::move(m), code}; }
  // `m` is the operating system's text for the failure.
  static McpError io(std::string m) { return {Kind::kIo, std::move(m)}; }
  static McpError json(std::string m) { return {Kind::kJson, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int64_t code() const { return code_; }
  // What Python users see, e.g. "Server error [-32601]: Method not found".
  std::string display() const;

 private:
  McpError(Kind k, std::string m, int64_t code = 0) : kind_(k), message_(std::move(m)), code_(code) {}
  Kind kind_;
  std::string message_;
  int64_t code_ = 0;
};

}  // namespace bw::mcp
