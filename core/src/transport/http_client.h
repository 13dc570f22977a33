// The HTTP engine shared by every model and MCP client.
//
// One libcurl multi handle for the whole process, driven by the runtime (runtime/runtime.h):
// sockets are watched by the io_context's reactor and curl's timers are Asio timers, so a
// thousand concurrent requests cost sockets and buffers, not threads. Every curl call runs on
// one strand of the runtime.
//
// Each Client owns a curl share handle holding its connection pool, DNS cache and TLS
// sessions. Pools are per client rather than per process because a client may trust extra
// root certificates that curl knows nothing about (they are added in the SSL-context
// callback): a connection verified under one client's roots must never be reused by a client
// with other roots, and curl's own reuse check cannot see that difference.
//
// Thread safety: Client and BodyStream may be used from any thread. Completions are delivered
// on the awaiting coroutine's executor. Cancellation (the awaiting coroutine's cancellation
// slot) must be emitted from that executor, as rt::spawn does; a cancelled request is removed
// from the engine and completes with ErrorKind::kCancelled, nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/interrupt.h"
#include "runtime/runtime.h"

namespace bw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE, HEAD
  std::string url;
  Headers headers;             // sent in order; an empty value is sent as an empty header
  std::string body;            // sent when non-empty, or always for POST/PUT/PATCH
  // Total time limit of the exchange, body included; unset uses the client's limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes read from the socket at a time (curl's receive buffer, 1 KiB to 512 KiB); 0 leaves
  // it to the engine: 1 KiB for send, 4 KiB for open_stream. The buffer is held for the whole
  // exchange: curl's own 16 KiB costs about 4 KiB of resident memory even while nothing has
  // arrived, which adds up with thousands of requests waiting for their answers. A request
  // expecting a body of megabytes reads it with less work through a larger buffer.
  long receive_buffer = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response (after redirects), names as the server sent them
  std::string body;
  // First value of the header `name`, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  kTimeout,         // the total time limit ran out
  kConnect,         // could not resolve, connect, pass the proxy or complete the TLS handshake
  kNetwork,         // the exchange failed after connecting (reset, truncated body, bad reply)
  kInvalidRequest,  // malformed URL, method or header; nothing was sent
  kCancelled,       // the awaiting operation was cancelled or the stream dropped
};

// `message` is libcurl's description of the failure (never a header value).
struct Error {
  ErrorKind kind;
  std::string message;
};

// Proxy settings, resolved once per client. Lower-case variables win over upper-case ones,
// as in curl; an empty setting means no proxy for that scheme.
struct ProxySettings {
  std::string http;      // http_proxy / HTTP_PROXY
  std::string https;     // https_proxy / HTTPS_PROXY
  std::string all;       // all_proxy / ALL_PROXY
  std::string no_proxy;  // no_proxy / NO_PROXY
  static ProxySettings from_env();
  // The proxy for `url` ("" for none), ignoring no_proxy (curl applies that itself).
  std::string for_url(std::string_view url) const;
};

struct ClientOptions {
  std::string user_agent;                     // empty: no User-Agent header
  std::chrono::milliseconds timeout{0};       // default total limit per request; 0 = none
  std::optional<std::string> extra_ca_file;   // PEM bundle trusted besides the system roots
  ProxySettings proxy;
  // Proxies from the environment and BRASSWICK_EXTRA_CA_FILE.
  static ClientOptions from_env();
};

class BodyStream;
class DirectPool;

// The redirects already followed for a request that continues an exchange begun elsewhere (on
// an event loop's thread): how many, and the first request's URL.
struct Redirects {
  int followed = 0;
  std::string first_url;
};

// An exchange on the calling thread that is interrupted ends with kCancelled.
using rt::Interrupt;

class Client {
 public:
  // Reads and parses extra_ca_file now: an unreadable or unparsable file emits a warning
  // (diagnostics) and the client trusts only the system roots. Fails only when libcurl cannot
  // allocate the client's handles.
  static std::expected<std::shared_ptr<Client>, Error> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole exchange; any status is a Response, only transport failures are Errors. The
  // request is checked and taken over by the call; it is sent once the task is awaited.
  rt::Task<std::expected<Response, Error>> send(Request request);
  // send() of a request that a redirect led to after `redirects` (counted against the limit).
  rt::Task<std::expected<Response, Error>> send(Request request, Redirects redirects);

  // The blocking form of send(), for a thread that may wait: when the request can go over a
  // plain HTTP/1.1 connection (transport/direct.h) the exchange runs on the calling thread,
  // with no other thread involved, following redirects as send() does. std::nullopt when it
  // must go through send() instead (TLS, a proxy): `request` is then the request to send,
  // itself or the one a redirect led to.
  std::optional<std::expected<Response, Error>> send_here(Request& request, Interrupt interrupt);

  // Resolves once the final status line and headers have arrived (or the exchange ended);
  // the body is then read with BodyStream::next_block.
  rt::Task<std::expected<std::shared_ptr<BodyStream>, Error>> open_stream(Request request);

  const ClientOptions& options() const;
  // The keep-alive connections of plain requests (transport/direct.h), for a caller that drives
  // such an exchange itself.
  const std::shared_ptr<DirectPool>& direct_pool() const;

  struct State;  // engine-side state, shared with transfers in flight

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Transfer;

// A response body being received. At most a small bounded amount is buffered: when the
// consumer falls behind, the transfer is paused and unread data stays in the socket.
// Dropping the last reference aborts the transfer and closes its connection.
// next_block may be called from any thread but not concurrently with itself.
class BodyStream {
 public:
  BodyStream(std::shared_ptr<Transfer> transfer, long status, Headers headers);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  long status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;

  // The next block of body bytes (never empty), std::nullopt at the end of the body, or the
  // error that ended the transfer (reported once, then std::nullopt). Cancelling the wait
  // completes it with kCancelled and leaves the stream usable.
  rt::Task<std::expected<std::optional<std::string>, Error>> next_block();

 private:
  std::shared_ptr<Transfer> transfer_;
  long status_ = 0;
  Headers headers_;
  uint64_t next_waiter_id_ = 0;
};

// Sends `request` on the runtime with nobody waiting for the answer (a notification whose
// failure changes nothing): whatever comes back, or fails, is dropped.
void send_and_forget(std::shared_ptr<Client> client, Request request);

// The first value of the header `name` in `headers`, compared case-insensitively.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The checks every request passes before anything is sent: kInvalidRequest otherwise.
std::optional<Error> validate_request(const Request& request);

// Header checks shared with the callers that build headers. Each returns a description of
// the fault (it never contains the value itself) or nothing when the input is acceptable.
// A name is one or more RFC 9110 token characters; a value may hold any byte except control
// characters other than horizontal tab, and DEL.
std::optional<std::string> check_header_name(std::string_view name);
std::optional<std::string> check_header_value(std::string_view value);

}  // namespace bw::http
