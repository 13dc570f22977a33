// The stdio transport: the server is a child process spoken to with newline-delimited
// JSON-RPC over its standard input and output.
//
// Each connection attempt starts a session: the child, the bounded queue of outgoing lines
// read by a writer task, the pending requests matched by a reader task, and a task that
// drains the child's standard error into debug diagnostics (so a talkative child never
// blocks on a full pipe). Ending a session (reconnect, disconnect, or freeing the
// connection) kills and reaps the child and stops its tasks.
#pragma once

#include <memory>

#include "mcp/server.h"

namespace bw::mcp {

class StdioServer final : public McpServer {
 public:
  explicit StdioServer(McpServerConfig config) : McpServer(std::move(config)) {}
  ~StdioServer() override;

  rt::Task<Result<void>> connect() override;
  rt::Task<Result<void>> disconnect() override;

  // The running child's process id, or -1 (for tests).
  int child_pid() const;

 protected:
  rt::Task<Reply> request(std::string method, std::optional<std::string> params) override;
  void notify_cancelled(uint64_t id) override;

 private:
  struct Session;
  std::shared_ptr<Session> session_;
};

}  // namespace bw::mcp
