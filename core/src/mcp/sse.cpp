/*
 * Carries MCP requests over an event stream plus POSTs: connect() spawns listen(), which GETs the
 * events URL and routes each response it parses into a PendingMap by id, while request() inserts a
 * slot, POSTs to messages_url() and waits on that slot. The listener task shares with the
 * connection only a ListenerState and the HTTP client, never the SseServer itself. Destroying the
 * Listener cancels the task and closes the map, so waiting requests end with Server disconnected.
 */
#include "mcp/sse.h"

#include <mutex>

#include "mcp/one_shot.h"
#include "mcp/pending.h"
#include "mcp/sse_parser.h"
#include "mcp/web.h"
#include "runtime/task_util.h"

namespace bw::mcp {

namespace {

// How long connect() waits after the stream opened for an "endpoint" event before it
// assumes the server has none.
constexpr std::chrono::milliseconds kEndpointGrace{100};

using rt::OnExit;

}  // namespace

// Shared by the connection and its listener task.
struct SseServer::ListenerState {
  std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
  // true once the stream is open; false when it could not be opened.
  std::shared_ptr<OneShot<bool>> opened = OneShot<bool>::create();
  // Set by the first endpoint event; connect() waits on it briefly so the first POST can use that
  // URL.
  std::shared_ptr<OneShot<bool>> endpoint_seen = OneShot<bool>::create();

  // Returns a copy under the lock, since the listener task may write the endpoint from another
  // thread.
  std::optional<std::string> endpoint() const {
    std::lock_guard lock(mu);
    return endpoint_;
  }
  void set_endpoint(std::string url) {
    {
      std::lock_guard lock(mu);
      endpoint_ = std::move(url);
    }
    endpoint_seen->set(true);
  }

 private:
  mutable std::mutex mu;
  std::optional<std::string> endpoint_;  // guarded by mu
};

struct SseServer::Listener {
  std::shared_ptr<ListenerState> state;
  std::shared_ptr<rt::CancelToken> task;
  ~Listener() {
    // Closing the map makes any request still waiting end with Server disconnected rather than
    // wait out its timeout.
    if (task) task->cancel();
    state->pending->close();
  }
};

namespace {

void handle_event(SseServer::ListenerState& st, const std::string& base, SseEvent&& event) {
  if (event.type == "endpoint") {
    // Only the first data line of an endpoint event is read; a URL for which resolve_same_origin
    // yields nothing is ignored.
    if (event.data.empty()) return;
    if (auto url = resolve_same_origin(base, event.data.front())) st.set_endpoint(std::move(*url));
    return;
  }
  for (const std::string& line : event.data) {
    // Lines that do not parse as a response are dropped, and route() drops ids that nobody waits
    // for.
    if (auto response = parse_response(line)) st.pending->route(std::move(*response));
  }
}

rt::Task<bool> listen(std::shared_ptr<http::Client> client,
                      std::shared_ptr<SseServer::ListenerState> st, std::string events_url,
                      std::string base_url, std::optional<std::string> token) {
  bool open = false;
  OnExit finish{[&open, st] {
    // Runs on every exit: after a successful open, set(true) has already won, so this false
    // reaches connect() only when the stream never opened.
    st->opened->set(false);
    // A stream that was open has ended: no reply can come any more.
    if (open) st->pending->close();
  }};
  http::Request req;
  req.method = "GET";
  req.url = events_url;
  req.headers.emplace_back("Accept", "text/event-stream");
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  // The stream lives as long as the connection; connect() bounds the wait for its headers.
  req.timeout = std::chrono::milliseconds(0);
  http::Request fallback = req;
  auto stream = co_await client->open_stream(std::move(req));
  // A 404 on base + "/events" is retried once on the configured URL as given, unless that is the
  // same URL.
  if (stream && (*stream)->status() == 404 && base_url != events_url) {
    fallback.url = base_url;
    stream = co_await client->open_stream(std::move(fallback));
  }
  if (!stream || (*stream)->status() < 200 || (*stream)->status() > 299) co_return false;
  open = true;
  st->opened->set(true);
  std::shared_ptr<http::BodyStream> body = std::move(*stream);
  SseParser parser;
  for (;;) {
    auto block = co_await body->next_block();
    // An error and the end of the body both end the stream; OnExit then closes the map.
    if (!block || !*block) break;
    parser.feed(**block, [&](SseEvent&& e) { handle_event(*st, base_url, std::move(e)); });
  }
  co_return true;
}

}  // namespace

std::shared_ptr<http::Client> make_http_client(const McpServerConfig& config) {
  http::ClientOptions options = http::ClientOptions::from_env();
  // A zero limit means "none" to the engine; a zero time-out here means "at once".
  options.timeout = std::max(config.timeout, std::chrono::milliseconds(1));
  if (auto client = http::Client::create(options)) return *client;
  // When the environment's options are refused, default options are tried; nullptr when those fail
  // too, which callers check.
  auto fallback = http::Client::create(http::ClientOptions{});
  return fallback ? *fallback : nullptr;
}

void add_auth(http::Headers& headers, const McpServerConfig& config) {
  if (config.bearer_token) headers.emplace_back("Authorization", "Bearer " + *config.bearer_token);
}

SseServer::SseServer(McpServerConfig config)
    : McpServer(std::move(config)), client_(make_http_client(config_)) {}

SseServer::~SseServer() = default;

std::string SseServer::messages_url() const {
  if (listener_) {
    if (auto endpoint = listener_->state->endpoint()) return *endpoint;
  }
  // With no endpoint event, or no listener, the configured URL after strip_trailing_slashes plus
  // "/messages".
  return std::string(strip_trailing_slashes(*config_.url)) + "/messages";
}

rt::Task<Result<void>> SseServer::connect() {
  if (state() == ServerState::kConnected) co_return Result<void>();
  set_state(ServerState::kConnecting);
  if (!config_.url) co_return std::unexpected(McpError::connection_failed("No URL specified"));
  if (!client_) {
    set_state(ServerState::kFailed);
    co_return std::unexpected(McpError::connection_failed("could not create an HTTP client"));
  }
  // The earlier listener is dropped, and once no request holds it its task is cancelled and its
  // map closed.
  listener_.reset();
  std::string base(strip_trailing_slashes(*config_.url));
  auto st = std::make_shared<ListenerState>();
  auto listener = std::make_shared<Listener>();
  listener->state = st;
  listener->task = rt::spawn<bool>(
      listen(client_, st, base + "/events", *config_.url, config_.bearer_token), &rt::ignore<bool>);
  listener_ = listener;

  auto opened = co_await st->opened->wait(config_.timeout);
  // Only a timeout fails here; a stream that could not open skips the endpoint wait and goes on to
  // initialize.
  if (opened.kind == OneShot<bool>::Kind::kTimeout) {
    set_state(ServerState::kFailed);
    listener_.reset();
    co_return std::unexpected(McpError::timeout());
  }
  // The outcome is ignored: without an endpoint within 100 ms, messages_url() falls back to its
  // default.
  if (opened.value.value_or(false)) co_await st->endpoint_seen->wait(kEndpointGrace);

  Result<InitializeResult> init = co_await initialize();
  if (!init) {
    set_state(ServerState::kFailed);
    listener_.reset();
    co_return std::unexpected(std::move(init.error()));
  }
  // A notification: no id, and no answer to wait for; whatever happens is ignored.
  std::string note = initialized_notification();
  co_await post(std::move(note));
  init_ = std::move(*init);
  set_state(ServerState::kConnected);
  co_return Result<void>();
}

rt::Task<Result<void>> SseServer::disconnect() {
  set_state(ServerState::kShuttingDown);
  listener_.reset();
  init_.reset();
  set_state(ServerState::kDisconnected);
  co_return Result<void>();
}

http::Request SseServer::make_post(std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = messages_url();
  req.headers.emplace_back("Content-Type", "application/json");
  add_auth(req.headers, config_);
  req.body = std::move(body);
  return req;
}

void SseServer::notify_cancelled(uint64_t id) {
  // A listener is needed as well: without one there is no connection to notify.
  if (!config_.url || !client_ || !listener_) return;
  http::send_and_forget(client_, make_post(cancelled_notification(id)));
}

rt::Task<std::expected<long, McpError>> SseServer::post(std::string body) {
  http::Request req = make_post(std::move(body));
  auto response = co_await client_->send(std::move(req));
  if (!response) co_return std::unexpected(McpError::connection_failed(response.error().message));
  co_return response->status;
}

rt::Task<Reply> SseServer::request(std::string method, std::optional<std::string> params) {
  if (!config_.url) co_return std::unexpected(McpError::connection_failed("No URL specified"));
  // The local copy keeps the listener and its map alive across the awaits below.
  std::shared_ptr<Listener> listener = listener_;
  if (!listener || !client_) co_return std::unexpected(McpError::server_disconnected());
  const uint64_t id = take_id();
  const auto key = static_cast<int64_t>(id);
  std::shared_ptr<PendingMap> pending = listener->state->pending;
  // Inserted before the POST: the response may arrive on the stream before the POST returns.
  PendingMap::Slot slot = pending->insert(key);
  // nullptr means the listener's stream has ended, so no reply could arrive.
  if (!slot) co_return std::unexpected(McpError::server_disconnected());
  std::string body = encode_request(id, method, params);
  auto status = co_await post(std::move(body));
  if (!status || *status < 200 || *status > 299) {
    // Removed by hand here, because await_reply, which removes the entry on exit, is never
    // reached.
    pending->remove(key);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return std::unexpected(McpError::connection_failed("HTTP error: " + status_text(*status)));
  }
  Reply reply = co_await PendingMap::await_reply(std::move(pending), key, std::move(slot),
                                                 config_.timeout);
  co_return reply;
}

}  // namespace bw::mcp
