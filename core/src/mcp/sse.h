// The SSE transport: one long-lived GET receives the responses as events, and every request
// is POSTed to the messages address.
//
// The event stream stays open as long as the connection: connecting to it is bounded by the
// configured time-out, staying connected is not. When the stream ends, requests that wait for
// their responses fail at once with "Server disconnected". A server may announce where to
// post with an "endpoint" event (resolved against the configured URL, same origin only);
// otherwise requests go to {url}/messages. When {url}/events answers 404, the stream is
// opened on the configured URL itself.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "transport/http_client.h"

namespace bw::mcp {

class SseServer final : public McpServer {
 public:
  explicit SseServer(McpServerConfig config);
  ~SseServer() override;

  rt::Task<Result<void>> connect() override;
  rt::Task<Result<void>> disconnect() override;

  struct ListenerState;

 protected:
  rt::Task<Reply> request(std::string method, std::optional<std::string> params) override;
  void notify_cancelled(uint64_t id) override;

 private:
  struct Listener;
  // POSTs `body` to the messages address; the status when the server took it.
  rt::Task<std::expected<long, McpError>> post(std::string body);
  http::Request make_post(std::string body) const;
  std::string messages_url() const;

  std::shared_ptr<http::Client> client_;
  std::shared_ptr<Listener> listener_;
};

// The HTTP client of a connection: total time-out per request from the configuration,
// proxies and extra roots from the environment; a default client if that cannot be built.
std::shared_ptr<http::Client> make_http_client(const McpServerConfig& config);

// The "Authorization" header for a bearer token, when one is configured.
void add_auth(http::Headers& headers, const McpServerConfig& config);

}  // namespace bw::mcp
