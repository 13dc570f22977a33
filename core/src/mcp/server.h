// What the three connection types share: configuration, state, the request-id counter, the
// kept initialize result, and the requests built on the transport's request().
//
// Thread safety: a connection is used by one operation at a time (the embedding layer holds
// a lock around each); state() may be read from any thread. Background tasks of a transport
// never refer to the connection object itself, so freeing it stops them.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mcp/config.h"
#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace bw::mcp {

template <class T>
using Result = std::expected<T, McpError>;

class McpServer {
 public:
  explicit McpServer(McpServerConfig config) : config_(std::move(config)) {}
  virtual ~McpServer() = default;
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  virtual rt::Task<Result<void>> connect() = 0;
  virtual rt::Task<Result<void>> disconnect() = 0;

  // These need a connected server, else "Server disconnected".
  rt::Task<Result<std::vector<McpTool>>> list_tools();
  // The tools/call result reduced as decode_call_tool_result does. Cancelling the task
  // abandons the request and tells the server (notifications/cancelled).
  rt::Task<Result<Json>> call_tool(std::string name, std::optional<Json> arguments);

  const McpServerConfig& config() const { return config_; }
  ServerState state() const { return state_.load(std::memory_order_acquire); }
  const std::optional<InitializeResult>& initialize_result() const { return init_; }

 protected:
  // One JSON-RPC request; `params` is JSON text (absent: no "params" member).
  virtual rt::Task<Reply> request(std::string method, std::optional<std::string> params) = 0;

  // Sends notifications/cancelled for request `id` without waiting for anything (the
  // cancelled operation is unwinding); nothing when the transport cannot send now.
  virtual void notify_cancelled(uint64_t id) { (void)id; }

  // The initialize request and the decoding of its result.
  rt::Task<Result<InitializeResult>> initialize();

  uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  // The id the next request takes: operations of a connection never overlap.
  uint64_t next_id() const { return next_id_.load(std::memory_order_relaxed); }
  void set_state(ServerState s) { state_.store(s, std::memory_order_release); }

  McpServerConfig config_;
  std::optional<InitializeResult> init_;

 private:
  std::atomic<ServerState> state_{ServerState::kDisconnected};
  std::atomic<uint64_t> next_id_{1};  // never reset
};

}  // namespace bw::mcp
