// TransportType, McpServerConfig, McpConfig and McpServerState.
#include <fmt/format.h>

#include "kit/def.h"
#include "kit/registry.h"
#include "mcp/config.h"
#include "text/repr.h"

namespace bw::py {
namespace {

using mcp::McpConfig;
using mcp::McpServerConfig;
using mcp::ServerState;
using mcp::TransportType;

// Returns an owned copy of the transport's name, so `__str__` and `__repr__` below print the same
// text.
std::string transport_str(const TransportType& t) { return std::string(mcp::name_of(t)); }

// What reaches the child process goes to the system as C strings, where a NUL would cut it
// short and start something else than what was asked for; refused where it is given.
using Checked = std::expected<McpServerConfig, InvalidValue>;

// Returns an error that names `what` only when `s` holds a NUL byte anywhere; the string_view
// keeps embedded NULs, so a value like "ls" NUL "x" is caught instead of being cut short later.
std::optional<InvalidValue> nul_in(std::string_view s, std::string_view what) {
  if (s.find('\0') == std::string_view::npos) return std::nullopt;
  return InvalidValue{fmt::format("{} must not contain a NUL character", what)};
}

// Only the command is checked here; the name is passed on as given.
Checked stdio(std::string name, std::string command) {
  if (auto bad = nul_in(command, "command")) return std::unexpected(std::move(*bad));
  return McpServerConfig::stdio(std::move(name), std::move(command));
}

// Works on a copy of `c`, so the Python object it was called on keeps its old arguments and the
// caller gets a new config.
Checked with_arg(const McpServerConfig& c, std::string arg) {
  if (auto bad = nul_in(arg, "arg")) return std::unexpected(std::move(*bad));
  return McpServerConfig(c).with_arg(std::move(arg));
}

// Every argument is checked before any is added, so one bad entry leaves nothing appended. The
// message gives its index: a NUL in the third entry reports "args[2] must not contain a NUL
// character".
Checked with_args(const McpServerConfig& c, std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto bad = nul_in(args[i], fmt::format("args[{}]", i))) {
      return std::unexpected(std::move(*bad));
    }
  }
  return McpServerConfig(c).with_args(std::move(args));
}

// The key is checked before the value, so when both hold a NUL the error names the key.
Checked with_env_var(const McpServerConfig& c, std::string key, std::string value) {
  if (auto bad = nul_in(key, "key")) return std::unexpected(std::move(*bad));
  if (auto bad = nul_in(value, "value")) return std::unexpected(std::move(*bad));
  return McpServerConfig(c).with_env_var(std::move(key), std::move(value));
}

// Each value becomes a class-level constructor. The "stdio()\n--\n\n" prefix follows the CPython
// docstring convention that supplies its text signature.
PyObject* make_transport_type() {
  return Define<TransportType>("TransportType", "Transport type for MCP server communication.")
      .value<TransportType::kStdio>("stdio()\n--\n\nCreate a stdio transport type.")
      .value<TransportType::kSse>("sse()\n--\n\nCreate an SSE transport type.")
      .value<TransportType::kHttp>("http()\n--\n\nCreate an HTTP transport type.")
      .str<&transport_str>()
      .repr<[](const TransportType& t) { return "TransportType(" + transport_str(t) + ")"; }>()
      .make();
}

// The builder methods return new configs from copies, never changing the receiver; `C` is the
// read-only receiver they all take.
PyObject* make_server_config_type() {
  using C = const McpServerConfig&;
  return Define<McpServerConfig>("McpServerConfig", "MCP server configuration.")
      .method<&stdio>("stdio(name, command)\n--\n\nCreate a new stdio server configuration.")
      .method<[](std::string name, std::string url) {
        return McpServerConfig::sse(std::move(name), std::move(url));
      }>("sse(name, url)\n--\n\nCreate a new SSE server configuration.")
      .method<[](std::string name, std::string url) {
        return McpServerConfig::http(std::move(name), std::move(url));
      }>("http(name, url)\n--\n\nCreate a new HTTP server configuration.")
      .method<&with_arg>("with_arg($self, arg)\n--\n\nAdd a command argument.")
      .method<&with_args>("with_args($self, args)\n--\n\nAdd multiple command arguments.")
      .method<&with_env_var>("with_env_var($self, key, value)\n--\n\nSet an environment variable.")
      .method<[](C c, std::string token) {
        // Copies the receiver before setting the token, like every other builder method here.
        return McpServerConfig(c).with_bearer_token(std::move(token));
      }>("with_bearer_token($self, token)\n--\n\nSet bearer token authentication.")
      .method<[](C c, uint64_t secs) { return McpServerConfig(c).with_timeout_secs(secs); }>(
          "with_timeout_secs($self, secs)\n--\n\nSet timeout in seconds.")
      .prop<&McpServerConfig::name>("name", "Get the server name.")
      .prop<&McpServerConfig::transport>("transport", "Get the transport type.")
      .repr<[](C c) {
        // The repr shows only the name and transport; arguments, environment and token are left
        // out.
        return fmt::format("McpServerConfig(name='{}', transport={})", c.name,
                           mcp::name_of(c.transport));
      }>()
      .make();
}

PyObject* make_config_type() {
  using C = const McpConfig&;
  // The init slot makes an empty config with no servers, so `McpConfig()` takes no arguments.
  return Define<McpConfig>("McpConfig", "McpConfig()\n--\n\nMCP configuration for multiple servers.")
      .init<[] { return McpConfig(); }>()
      .method<[](C c, const McpServerConfig& s) { return McpConfig(c).with_server(s); }>(
          "with_server($self, config)\n--\n\nAdd a server configuration.")
      .method<[](C c) { return c.server_names(); }>(
          "server_names($self)\n--\n\nGet all server names.")
      .method<[](C c, std::string_view name) -> std::optional<McpServerConfig> {
        // A null pointer means no server by that name and becomes None. A found config is copied
        // out, so the Python result does not point into `c`.
        const McpServerConfig* s = c.get_server(name);
        if (!s) return std::nullopt;
        return *s;
      }>("get_server($self, name)\n--\n\nGet a server configuration by name.")
      .repr<[](C c) { return "McpConfig(servers=" + text::debug_list(c.server_names()) + ")"; }>()
      .make();
}

// One instantiation per state backs each boolean property below; each is true for exactly the
// state it was built for.
template <ServerState S>
bool is_state(const ServerState& s) {
  return s == S;
}

PyObject* make_state_type() {
  // Unlike the other types here, this one defines no init or constructor methods, only read-only
  // checks and text forms.
  return Define<ServerState>("McpServerState", "MCP server connection state.")
      .prop<&is_state<ServerState::kDisconnected>>("is_disconnected", "Check if disconnected.")
      .prop<&is_state<ServerState::kConnecting>>("is_connecting", "Check if connecting.")
      .prop<&is_state<ServerState::kConnected>>("is_connected", "Check if connected.")
      .prop<&is_state<ServerState::kFailed>>("is_failed", "Check if failed.")
      .str<[](const ServerState& s) { return std::string(mcp::name_of(s)); }>()
      .repr<[](const ServerState& s) {
        return "McpServerState(" + std::string(mcp::name_of(s)) + ")";
      }>()
      .make();
}

// Each name must match an entry in the module's kOrder list. A name registered but not listed
// there fails the import, as does a listed name with no factory.
Registrar reg_transport("TransportType", make_transport_type);
Registrar reg_server_config("McpServerConfig", make_server_config_type);
Registrar reg_config("McpConfig", make_config_type);
Registrar reg_state("McpServerState", make_state_type);

}  // namespace
}  // namespace bw::py
