// HTTP/1.1 on the wire, without libcurl: which requests can take a plain connection, the bytes
// of such a request, and an incremental parser for the answer.
//
// Most model servers a client talks to in production sit behind plain HTTP on a local network
// (an inference server next to the application, a sidecar, a gateway). Such a request needs
// none of curl's machinery (TLS, proxies, authentication schemes, redirects), and curl's
// per-request cost, mostly in handing the transfer between threads and in its socket
// callbacks, is several times the cost of the exchange itself. Everything else still goes
// through curl (transport/engine.h): a request is sent the direct way only when the answer is
// bound to be the same.
//
// Pure functions and a parser object: no sockets, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http_client.h"

namespace bw::http::wire {

// Where a plain request goes: the host as written in the URL (brackets removed from an IPv6
// literal), the port, and the request target (path and query).
struct Route {
  std::string host;
  uint16_t port = 80;
  bool explicit_port = false;  // the URL named a port other than 80: the Host header names it
  bool ipv6_literal = false;
  std::string target;  // "/" when the URL has no path
  // Pool key: connections are reused only for the same host and port.
  std::string key() const;
};

// The route of `url` when it can be sent over a plain connection: scheme "http" (any case),
// no user information, a host of letters, digits, dots and hyphens (or an IP literal), a port
// of 1..65535, and nothing outside printable ASCII. Otherwise nothing (curl takes it).
std::optional<Route> plain_route(std::string_view url);

// True when `proxy` sends a request for `host` through a proxy: a proxy is set for the URL
// and no entry of `no_proxy` matches the host ("*", or the host itself or a parent domain,
// case-insensitively, a leading dot ignored). An entry that is an address range (it holds a
// '/') matches nothing here, which errs on the side of the proxy: curl then decides.
bool uses_proxy(const ProxySettings& proxy, std::string_view url, std::string_view host);

// The request as curl would send it over HTTP/1.1: the request line, Host, User-Agent (when
// set), Accept, the caller's headers in order (a header the caller sets replaces the default
// of the same name), and Content-Length when a body is sent. Nothing is added that the
// caller did not ask for beyond what curl adds (no Expect, no Accept-Encoding).
std::string request_bytes(const Request& request, const Route& route,
                          std::string_view user_agent);

// True when the request is sent with a body (and a Content-Length), as curl does for these
// methods even when the body is empty.
bool sends_body(const Request& request);

// The request curl sends after `answer` redirected `request` (see ResponseParser::redirect):
// the Location resolved against the request's URL; a 303, or a 301/302 answering a POST,
// turns it into a body-less GET (HEAD stays HEAD); Authorization and Cookie headers are
// dropped when the new URL's scheme, host or port differs from `first_url`, the URL of the
// first request. Nothing when the Location is empty.
std::optional<Request> redirected(const Request& request, const Response& answer,
                                  std::string_view first_url);

// curl's limit on redirects followed, and its text when a server goes past it.
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kTooManyRedirects = "Maximum (10) redirects followed";

// An HTTP/1.x response read incrementally. feed() takes bytes as they arrive; the parser says
// when the answer is complete, whether the connection may carry another request, or what was
// wrong with it, in curl's words (transport/transfer.cpp reports curl's texts, so a caller
// sees the same error whichever way the request went).
class ResponseParser {
 public:
  enum class State { kHead, kBody, kDone, kFailed };

  // `head_request`: the answer to a HEAD carries no body whatever its headers say.
  explicit ResponseParser(bool head_request = false) : head_request_(head_request) {}

  // Consumes as much of `data` as belongs to this response and returns how much that was;
  // bytes past the end of the response are left to the caller (a well-behaved server sends
  // none before the next request).
  size_t feed(std::string_view data);
  // The connection closed. Completes a body that runs to the end of the connection and fails
  // anything else that was not complete.
  void end_of_input();

  State state() const { return state_; }
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  const Error& error() const { return error_; }
  // Any byte of a response seen (a connection that closes before one may simply have been
  // closed by the server while idle: the request can be sent again on a fresh one).
  bool started() const { return started_; }
  // The connection may carry the next request once this answer is done.
  bool keep_alive() const { return keep_alive_ && state_ == State::kDone; }
  // A redirect that curl would follow (3xx other than 304 with a Location header): the caller
  // hands the request to curl, which follows it with its own rules.
  bool redirect() const { return redirect_; }
  // Body bytes received so far, and the announced length (-1 when not announced).
  uint64_t body_received() const { return body_received_; }
  int64_t content_length() const { return content_length_; }
  Response& response() { return response_; }

  // Limit on the status line and headers together; curl's own is larger, but a model
  // server's headers are a few hundred bytes.
  static constexpr size_t kMaxHead = 300 * 1024;

 private:
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  // The next whole line of `data` from `used` (a line begun in an earlier read completed from
  // line_, the CR of CRLF dropped), `used` moved past its LF; or nothing, with the rest kept in
  // line_ and `used` at the end. The line may view line_: clear it once the line is used.
  std::optional<std::string_view> next_line(std::string_view data, size_t& used);
  size_t feed_head(std::string_view data);
  size_t feed_body(std::string_view data);
  bool take_line(std::string_view line);
  bool status_line(std::string_view line);
  bool header_line(std::string_view line);
  bool head_done();
  void fail(ErrorKind kind, std::string message);
  void finish();

  bool head_request_;
  State state_ = State::kHead;
  Error error_{ErrorKind::kNetwork, ""};
  Response response_;
  std::string line_;  // a line split across reads
  size_t head_bytes_ = 0;
  bool started_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool redirect_ = false;
  bool chunked_ = false;
  bool until_close_ = false;
  int64_t content_length_ = -1;
  uint64_t remaining_ = 0;  // of the body (length known) or of the current chunk
  uint64_t body_received_ = 0;
  Chunk chunk_ = Chunk::kSize;
};

}  // namespace bw::http::wire
