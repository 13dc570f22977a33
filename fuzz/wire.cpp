// Plain HTTP/1.1 against a hostile server: the answer parser on arbitrary bytes cut into
// arbitrary reads, then the route of a URL and a redirect to an arbitrary Location.
//
// However the bytes are cut, the parser must reach the verdict it reaches on all of them in
// one piece: the same state, consumed bytes, status, headers, body, error text, keep-alive and
// redirect. A route, when there is one, holds only what a plain connection can carry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transport/wire.h"

using bw::http::Response;
using bw::http::wire::ResponseParser;

namespace {

struct Verdict {
  ResponseParser::State state;
  size_t consumed = 0;
  Response response;
  std::string error;
  bool keep_alive = false;
  bool redirect = false;
  bool started = false;
  uint64_t body_received = 0;

  bool operator==(const Verdict& o) const {
    return state == o.state && consumed == o.consumed && response.status == o.response.status &&
           response.headers == o.response.headers && response.body == o.response.body &&
           error == o.error && keep_alive == o.keep_alive && redirect == o.redirect &&
           started == o.started && body_received == o.body_received;
  }
};

Verdict parse(std::string_view bytes, const std::vector<size_t>& cuts, bool head, bool closed) {
  ResponseParser parser(head);
  Verdict v;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    size_t n = i < cuts.size() ? std::min(cuts[i], bytes.size() - at) : bytes.size() - at;
    std::string_view piece = bytes.substr(at, n);
    size_t took = parser.feed(piece);
    if (took > piece.size()) std::abort();
    v.consumed += took;
    at += n;
    if (parser.done() || parser.failed()) break;
    if (took != piece.size()) std::abort();  // only a finished answer leaves bytes behind
  }
  if (closed && !parser.done() && !parser.failed()) parser.end_of_input();
  v.state = parser.state();
  if (parser.done()) v.response = parser.response();
  if (parser.failed()) v.error = parser.error().message;
  if (parser.failed() && v.error.empty()) std::abort();
  v.keep_alive = parser.keep_alive();
  v.redirect = parser.redirect();
  v.started = parser.started();
  v.body_received = parser.body_received();
  return v;
}

bool plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         (c >= 'A' && c <= 'F') || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool head = in.ConsumeBool();
  const bool closed = in.ConsumeBool();
  std::vector<size_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& cut : cuts) cut = in.ConsumeIntegralInRange<size_t>(1, 64);
  std::string location = in.ConsumeRandomLengthString(200);
  std::string bytes = in.ConsumeRemainingBytesAsString();

  const Verdict whole = parse(bytes, {}, head, closed);
  const Verdict pieces = parse(bytes, cuts, head, closed);
  if (!(whole == pieces)) std::abort();

  for (std::string_view url : {std::string_view(location), std::string_view(bytes)}) {
    auto route = bw::http::wire::plain_route(url);
    if (!route) continue;
    if (route->host.empty() || route->port == 0 || route->target.empty() ||
        route->target.front() != '/') {
      std::abort();
    }
    for (char c : route->host) {
      if (!plain_host_char(c)) std::abort();
    }
  }

  bw::http::Request request;
  request.method = head ? "HEAD" : "POST";
  request.url = "http://example.test:8080/v1/chat?x=1";
  request.headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}};
  request.body = "{}";
  Response answer;
  answer.status = 301 + static_cast<long>(cuts.size() % 8);
  answer.headers = {{"Location", location}};
  if (auto next = bw::http::wire::redirected(request, answer, request.url)) {
    if (next->url.empty()) std::abort();
    auto again = bw::http::wire::plain_route(next->url);
    // Credentials never follow to another host or port.
    if (again && again->key() != "example.test:8080" &&
        bw::http::find_header(next->headers, "Authorization").has_value()) {
      std::abort();
    }
  }
  return 0;
}
