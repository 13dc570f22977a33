/*
 * Gives the enums their text names and builds server configurations: a factory sets the name, the
 * transport and its command or URL, then each rvalue-qualified with_ method changes one field and
 * moves the configuration on, so calls chain on a temporary. McpConfig keeps servers in the order
 * added and looks them up by name.
 */
#include "mcp/config.h"

#include <algorithm>

namespace bw::mcp {

std::string_view name_of(TransportType t) {
  switch (t) {
    case TransportType::kStdio: return "stdio";
    case TransportType::kSse: return "sse";
    case TransportType::kHttp: return "http";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray integer, which
  // is then named as stdio; name_of(ServerState) does the same with disconnected.
  return "stdio";
}

std::string_view name_of(ServerState s) {
  switch (s) {
    case ServerState::kDisconnected: return "disconnected";
    case ServerState::kConnecting: return "connecting";
    case ServerState::kConnected: return "connected";
    case ServerState::kFailed: return "failed";
    case ServerState::kShuttingDown: return "shutting_down";
  }
  return "disconnected";
}

McpServerConfig McpServerConfig::stdio(std::string name, std::string command) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = TransportType::kStdio;
  c.command = std::move(command);
  return c;
}

McpServerConfig McpServerConfig::sse(std::string name, std::string url) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = TransportType::kSse;
  c.url = std::move(url);
  return c;
}

McpServerConfig McpServerConfig::http(std::string name, std::string url) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport = TransportType::kHttp;
  c.url = std::move(url);
  return c;
}

// Being &&-qualified, a named configuration must go through std::move to chain.
McpServerConfig McpServerConfig::with_arg(std::string arg) && {
  args.push_back(std::move(arg));
  return std::move(*this);
}

McpServerConfig McpServerConfig::with_args(std::vector<std::string> more) && {
  for (auto& a : more) args.push_back(std::move(a));
  return std::move(*this);
}

McpServerConfig McpServerConfig::with_env_var(std::string key, std::string value) && {
  // A key given twice keeps its last value.
  env[std::move(key)] = std::move(value);
  return std::move(*this);
}

McpServerConfig McpServerConfig::with_bearer_token(std::string token) && {
  bearer_token = std::move(token);
  return std::move(*this);
}

McpServerConfig McpServerConfig::with_timeout_secs(uint64_t secs) && {
  // A timer deadline is now + timeout on a signed 64-bit nanosecond clock.
  constexpr uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  timeout = std::chrono::seconds(std::min(secs, kMaxSecs));
  return std::move(*this);
}

McpConfig McpConfig::with_server(McpServerConfig config) && {
  servers_.push_back(std::move(config));
  return std::move(*this);
}

// With two servers of one name, the first added wins; the pointer stays valid only while servers_
// does not grow.
const McpServerConfig* McpConfig::get_server(std::string_view name) const {
  for (const auto& s : servers_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> McpConfig::server_names() const {
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& s : servers_) names.push_back(s.name);
  return names;
}

}  // namespace bw::mcp
