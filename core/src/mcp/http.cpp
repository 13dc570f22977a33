/*
 * Carries MCP requests over HTTP: request() takes an id, POSTs through make_post, opens the
 * response as a stream and, after a 2xx status, keeps any session id and hands the body to
 * read_event_stream or read_json by content type. Either reader yields one JSON-RPC response,
 * which reply_of turns into the reply. connect() clears the session, runs initialize and then
 * posts the initialized notification, so that notification carries the session id the initialize
 * response set, if any.
 */
#include "mcp/http.h"

#include "mcp/sse.h"
#include "mcp/sse_parser.h"
#include "mcp/web.h"
#include "text/ascii.h"

namespace bw::mcp {
namespace {

// A missing Content-Type means a plain JSON body; the prefix test ignores case and any parameters
// such as a charset.
bool is_event_stream(const http::BodyStream& body) {
  auto type = body.header("Content-Type");
  if (!type) return false;
  return text::starts_with_ignore_case(*type, "text/event-stream");
}

// Decoding problems are reported as connection failures under one common prefix.
McpError undecodable(std::string_view why) {
  return McpError::connection_failed("error decoding response body: " + std::string(why));
}

// Reads events until one carries the response to `key`; a response with another id is kept
// as a fallback for a stream that ends without a matching one.
rt::Task<std::expected<JsonRpcResponse, McpError>> read_event_stream(
    std::shared_ptr<http::BodyStream> body, int64_t key) {
  SseParser parser;
  std::optional<JsonRpcResponse> match, other;
  // Reading stops once a match is found; the rest of that block is still parsed but ignored.
  while (!match) {
    auto block = co_await body->next_block();
    if (!block) co_return std::unexpected(McpError::connection_failed(block.error().message));
    if (!*block) break;
    parser.feed(**block, [&](SseEvent&& e) {
      for (const std::string& line : e.data) {
        if (match) return;
        auto r = parse_response(line);
        if (!r) continue;
        // With key 5, lines answering ids 7 then 5 give other = 7 and match = 5, so 5 is returned;
        // had the stream ended after 7, the response to 7 would be returned.
        if (r->key == key) {
          match = std::move(r);
        } else if (!other) {
          other = std::move(r);
        }
      }
    });
  }
  if (match) co_return std::move(*match);
  if (other) co_return std::move(*other);
  co_return std::unexpected(undecodable("no JSON-RPC response in the event stream"));
}

rt::Task<std::expected<JsonRpcResponse, McpError>> read_json(
    std::shared_ptr<http::BodyStream> body) {
  std::string text;
  for (;;) {
    auto block = co_await body->next_block();
    if (!block) co_return std::unexpected(McpError::connection_failed(block.error().message));
    if (!*block) break;
    // The whole body is gathered before Json::parse sees it.
    text += **block;
  }
  auto v = Json::parse(text);
  if (!v) co_return std::unexpected(undecodable(v.error()));
  auto r = decode_response(*v);
  if (!r) co_return std::unexpected(undecodable("not a JSON-RPC response"));
  co_return std::move(*r);
}

}  // namespace

// config_ belongs to the base, built before client_, so the client is made from the moved-in
// configuration, not from the emptied parameter.
HttpServer::HttpServer(McpServerConfig config)
    : McpServer(std::move(config)), client_(make_http_client(config_)) {}

HttpServer::~HttpServer() = default;

http::Request HttpServer::make_post(std::string body) const {
  http::Request req;
  req.method = "POST";
  // Callers check config_.url first, as it is dereferenced here unconditionally.
  req.url = *config_.url;
  req.headers.emplace_back("Content-Type", "application/json");
  // Both types are accepted because request() can read either a JSON body or an event stream.
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  add_auth(req.headers, config_);
  if (session_id_) req.headers.emplace_back("Mcp-Session-Id", *session_id_);
  req.body = std::move(body);
  return req;
}

void HttpServer::keep_session(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // A later matching header overwrites an earlier one; when a response carries none, the kept id
    // stays.
    if (text::equals_ignore_case(name, "Mcp-Session-Id") &&
        !value.empty() && !http::check_header_value(value)) {
      session_id_ = value;
    }
  }
}

void HttpServer::notify_cancelled(uint64_t id) {
  // Nothing is awaited, and without a URL or client nothing is sent.
  if (!config_.url || !client_) return;
  http::send_and_forget(client_, make_post(cancelled_notification(id)));
}

rt::Task<Reply> HttpServer::request(std::string method, std::optional<std::string> params) {
  if (!config_.url) co_return std::unexpected(McpError::connection_failed("No URL specified"));
  if (!client_)
    co_return std::unexpected(McpError::connection_failed("could not create an HTTP client"));
  const uint64_t id = take_id();
  http::Request req = make_post(encode_request(id, method, params));
  auto opened = co_await client_->open_stream(std::move(req));
  if (!opened) co_return std::unexpected(McpError::connection_failed(opened.error().message));
  std::shared_ptr<http::BodyStream> body = std::move(*opened);
  const long status = body->status();
  // A non-2xx status fails before the body is read.
  if (status < 200 || status > 299) {
    co_return std::unexpected(McpError::connection_failed("HTTP error: " + status_text(status)));
  }
  keep_session(body->headers());
  std::expected<JsonRpcResponse, McpError> response =
      std::unexpected(McpError::server_disconnected());
  if (is_event_stream(*body)) {
    response = co_await read_event_stream(std::move(body), static_cast<int64_t>(id));
  } else {
    response = co_await read_json(std::move(body));
  }
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return reply_of(std::move(*response));
}

rt::Task<Result<void>> HttpServer::connect() {
  if (state() == ServerState::kConnected) co_return Result<void>();
  set_state(ServerState::kConnecting);
  if (!config_.url) co_return std::unexpected(McpError::connection_failed("No URL specified"));
  // Cleared so the initialize POST carries no session of an earlier connection; keep_session then
  // stores the new one.
  session_id_.reset();
  Result<InitializeResult> init = co_await initialize();
  if (!init) {
    set_state(ServerState::kFailed);
    co_return std::unexpected(std::move(init.error()));
  }
  // A notification: no id, no JSON-RPC answer (202 with an empty body); its outcome is ignored.
  if (client_) {
    http::Request note = make_post(initialized_notification());
    co_await client_->send(std::move(note));
  }
  // The result is kept, and the state set to connected, only after the notification was sent.
  init_ = std::move(*init);
  set_state(ServerState::kConnected);
  co_return Result<void>();
}

rt::Task<Result<void>> HttpServer::disconnect() {
  // Nothing is sent to the server; only the local session, kept result and state are dropped.
  session_id_.reset();
  init_.reset();
  set_state(ServerState::kDisconnected);
  co_return Result<void>();
}

}  // namespace bw::mcp
