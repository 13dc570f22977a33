// The HTTP transport: one POST per JSON-RPC request to the configured URL exactly as given.
//
// The response is read from a JSON body or, for servers that answer with an event stream,
// from the first event that carries the request's response. A session id the server returns
// ("Mcp-Session-Id") is kept and sent with later requests until disconnect.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "transport/http_client.h"

namespace bw::mcp {

class HttpServer final : public McpServer {
 public:
  explicit HttpServer(McpServerConfig config);
  ~HttpServer() override;

  rt::Task<Result<void>> connect() override;
  rt::Task<Result<void>> disconnect() override;

 protected:
  rt::Task<Reply> request(std::string method, std::optional<std::string> params) override;
  void notify_cancelled(uint64_t id) override;

 private:
  http::Request make_post(std::string body) const;
  void keep_session(const http::Headers& headers);

  std::shared_ptr<http::Client> client_;
  std::optional<std::string> session_id_;
};

}  // namespace bw::mcp
