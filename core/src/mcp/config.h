// How to reach an MCP server, and the state of a connection to one.
//
// Value types: copied freely, no shared state. Builders take the configuration by value and
// return it, so `McpServerConfig::stdio("a", "cmd").with_arg("x")` leaves nothing shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::mcp {

enum class TransportType : uint8_t { kStdio, kSse, kHttp };
std::string_view name_of(TransportType t);

enum class ServerState : uint8_t { kDisconnected, kConnecting, kConnected, kFailed, kShuttingDown };
std::string_view name_of(ServerState s);

struct McpServerConfig {
  std::string name;
  TransportType transport = TransportType::kStdio;
  std::optional<std::string> command;  // stdio only
  std::vector<std::string> args;
  std::optional<std::string> url;           // sse and http only
  std::optional<std::string> bearer_token;  // none: no authentication
  std::chrono::milliseconds timeout{30000};
  // Added to (or replacing in) the inherited environment of a stdio child. Ordered so that
  // the child's environment does not depend on hashing.
  std::map<std::string, std::string> env;

  static McpServerConfig stdio(std::string name, std::string command);
  static McpServerConfig sse(std::string name, std::string url);
  static McpServerConfig http(std::string name, std::string url);

  McpServerConfig with_arg(std::string arg) &&;
  McpServerConfig with_args(std::vector<std::string> args) &&;
  McpServerConfig with_env_var(std::string key, std::string value) &&;
  McpServerConfig with_bearer_token(std::string token) &&;
  // Whole seconds; values beyond what a steady clock can add are capped (about a century).
  McpServerConfig with_timeout_secs(uint64_t secs) &&;
};

class McpConfig {
 public:
  McpConfig with_server(McpServerConfig config) &&;
  const McpServerConfig* get_server(std::string_view name) const;
  std::vector<std::string> server_names() const;

 private:
  std::vector<McpServerConfig> servers_;
};

}  // namespace bw::mcp
