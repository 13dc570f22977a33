/*
 * Exercises the plain HTTP wire path with table-driven cases. plain_route decides which URLs can
 * be sent without curl and splits them into host, port and target. uses_proxy applies proxy and
 * no_proxy settings, and request_bytes builds the request text. ResponseParser takes response
 * bytes incrementally through feed and end_of_input, and redirected builds the follow-up request.
 * Expected strings and error messages mirror curl's own output.
 */
#include "transport/wire.h"

#include <gtest/gtest.h>

namespace bw::http::wire {
namespace {

// Host, port and target are checked only when plain is true, so rejected URLs leave them at their
// defaults.
struct RouteCase {
  const char* url;
  bool plain;
  const char* host = "";
  uint16_t port = 80;
  const char* target = "";
};

TEST(WireRoute, WhichUrlsGoPlain) {
  // Accepted URLs lose the fragment, get "/" when the path is empty (even before a query), and
  // keep the query. Userinfo, uppercase hosts, dot segments, bad ports, spaces, non-ASCII bytes,
  // broken brackets and non-http schemes are all refused.
  const RouteCase cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, "127.0.0.1", 8080, "/v1/chat/completions"},
      {"HTTP://example.com", true, "example.com", 80, "/"},
      {"http://example.com:80/a?b=c#frag", true, "example.com", 80, "/a?b=c"},
      {"http://example.com?x=1", true, "example.com", 80, "/?x=1"},
      {"http://[::1]:9000/v1", true, "::1", 9000, "/v1"},
      {"https://example.com/v1", false},
      {"http://user:pw@example.com/", false},    // curl sends basic auth
      {"http://Example.com/", false},            // host case is curl's business
      {"http://example.com/a/../b", false},      // dot segments are resolved by curl
      {"http://example.com:0/", false},
      {"http://example.com:65536/", false},
      {"http://example.com:/", false},
      {"http://exa mple.com/", false},
      {"http://example.com/\xc3\xa9", false},
      {"http://[::1/", false},
      {"ftp://example.com/", false},
      {"example.com/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto route = plain_route(c.url);
    // ASSERT stops the whole test at the first wrong verdict, so later cases are not reported
    // after a mismatch.
    ASSERT_EQ(route.has_value(), c.plain);
    if (!route) continue;
    EXPECT_EQ(route->host, c.host);
    EXPECT_EQ(route->port, c.port);
    EXPECT_EQ(route->target, c.target);
  }
}

TEST(WireRoute, ProxyAndNoProxy) {
  ProxySettings none;
  // Default-constructed settings carry no proxy, so nothing is proxied.
  EXPECT_FALSE(uses_proxy(none, "http://a.example.com/", "a.example.com"));
  ProxySettings p;
  p.http = "http://proxy:3128";
  EXPECT_TRUE(uses_proxy(p, "http://a.example.com/", "a.example.com"));
  struct Case {
    const char* no_proxy;
    const char* host;
    bool proxied;
  } cases[] = {
      {"*", "a.example.com", false},
      {"example.com", "a.example.com", false},
      {".example.com", "a.example.com", false},
      {"EXAMPLE.com", "a.example.com", false},
      {"ample.com", "a.example.com", true},
      {"localhost, 127.0.0.1", "127.0.0.1", false},
      {"10.0.0.0/8", "10.1.2.3", true},  // ranges are left to curl
      {"", "127.0.0.1", true},
  };
  // p keeps its http proxy throughout; each case changes only no_proxy. The cases show
  // case-insensitive suffix matching on label boundaries ("ample.com" does not cover
  // a.example.com), an optional leading dot, comma lists with spaces, "*" for everything, and CIDR
  // ranges passed through unmatched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    p.no_proxy = c.no_proxy;
    EXPECT_EQ(uses_proxy(p, std::string("http://") + c.host + "/", c.host), c.proxied);
  }
  ProxySettings only_https;
  only_https.https = "http://proxy:3128";
  // An https-only proxy does not apply to an http URL.
  EXPECT_FALSE(uses_proxy(only_https, "http://a/", "a"));
}

TEST(WireRequest, BytesAsCurlSendsThem) {
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:8080/v1/chat/completions";
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  r.body = R"({"a":1})";
  auto route = plain_route(r.url);
  ASSERT_TRUE(route);
  // The expected order is request line, Host (with port), the default Accept, caller headers in
  // their given order, then Content-Length. An empty value is written as "X-Empty:" with no space,
  // and 7 is the byte count of {"a":1}.
  EXPECT_EQ(request_bytes(r, *route, ""),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n"
            "Authorization: Bearer k\r\nContent-Type: application/json\r\nX-Empty:\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");

  Request g;
  g.method = "GET";
  g.url = "http://[::1]/models";
  g.headers = {{"accept", "application/json"}, {"HOST", "other"}};
  auto groute = plain_route(g.url);
  ASSERT_TRUE(groute);
  // A non-empty user agent goes right after the request line. Caller headers named accept and
  // HOST, in any case, replace the defaults rather than adding to them.
  EXPECT_EQ(request_bytes(g, *groute, "agent/1"),
            "GET /models HTTP/1.1\r\nUser-Agent: agent/1\r\naccept: application/json\r\n"
            "HOST: other\r\n\r\n");

  g.url = "http://[::1]:81/models";
  g.headers.clear();
  // An IPv6 host gets its brackets back in the Host header, here with the non-default port 81.
  EXPECT_EQ(request_bytes(g, *plain_route(g.url), ""),
            "GET /models HTTP/1.1\r\nHost: [::1]:81\r\nAccept: */*\r\n\r\n");
}

// Feeds `bytes` split at `cut` (and whole when cut is 0), then the end of input if `close`.
ResponseParser parse(std::string_view bytes, size_t cut, bool close, bool head = false) {
  // head tells the parser the request was HEAD, so a Content-Length in the answer carries no body.
  ResponseParser p(head);
  size_t used = 0;
  // The first feed happens only when cut falls strictly inside the bytes. used counts what the
  // parser consumed, so the second feed resumes exactly there.
  if (cut > 0 && cut < bytes.size()) used += p.feed(bytes.substr(0, cut));
  // A parser that already finished or failed gets no more input.
  if (!p.done() && !p.failed()) used += p.feed(bytes.substr(used));
  // end_of_input stands for the server closing the connection. Bodies delimited by close, such as
  // the HTTP/1.0 case, only complete here.
  if (close) p.end_of_input();
  return p;
}

TEST(WireResponse, SameAnswerWhereverTheReadsSplitIt) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    long status;
    std::string body;
    bool keep_alive;
    bool head = false;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello",
       false, 200, "hello", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "hello world", true},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
       201, "ok", true},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 200, "all of it", false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       false, 200, "x", true},
      {"close asked", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad",
       false, 500, "bad", false},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, "", true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, 200, "", true, true},
      {"bare LF and folding", "HTTP/1.1 200 OK\nX-A: one\n  two\nContent-Length: 1\n\nz", false, 200,
       "z", true},
  };
  for (const auto& c : cases) {
    // Every split point from 0 to size-1 is tried; cut 0 feeds the whole response at once.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << " cut at " << cut);
      ResponseParser p = parse(c.bytes, cut, c.close, c.head);
      ASSERT_TRUE(p.done()) << p.error().message;
      EXPECT_EQ(p.response().status, c.status);
      EXPECT_EQ(p.response().body, c.body);
      EXPECT_EQ(p.keep_alive(), c.keep_alive);
    }
  }
  ResponseParser folded = parse("HTTP/1.1 200 OK\nX-A: one\n  two\nContent-Length: 1\n\nz", 0, false);
  // A folded continuation joins its header value with a single space, and header lookup ignores
  // case.
  EXPECT_EQ(folded.response().header("x-a"), "one two");
}

TEST(WireResponse, FailuresInCurlsWords) {
  struct Case {
    std::string bytes;
    bool close;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"", true, ErrorKind::kNetwork, "Empty reply from server"},
      {"garbage\r\n\r\n", false, ErrorKind::kInvalidRequest, "Received HTTP/0.9 when not allowed"},
      {"HTTP/1.2 200 OK\r\n", false, ErrorKind::kInvalidRequest,
       "Unsupported HTTP/1 subversion in response"},
      {"HTTP/2 200\r\n", false, ErrorKind::kInvalidRequest, "Unsupported HTTP version in response"},
      {"HTTP/1.1 2x0 OK\r\n", false, ErrorKind::kNetwork, "Weird server reply"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, ErrorKind::kNetwork,
       "transfer closed with 7 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, ErrorKind::kNetwork,
       "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, ErrorKind::kNetwork,
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, ErrorKind::kNetwork,
       "Invalid Content-Length: value"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       ErrorKind::kNetwork, "Invalid Content-Length: value"},
      {"HTTP/1.1 200 OK\r\nX-Partial", true, ErrorKind::kNetwork, "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ResponseParser p = parse(c.bytes, 0, c.close);
    ASSERT_TRUE(p.failed());
    EXPECT_EQ(p.error().kind, c.kind);
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(WireResponse, RedirectsAndLimits) {
  ResponseParser r = parse("HTTP/1.1 307 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 0, false);
  EXPECT_TRUE(r.done());
  // Only a redirect status with a Location counts: 304 does not, nor does 302 without Location.
  EXPECT_TRUE(r.redirect());
  EXPECT_FALSE(parse("HTTP/1.1 304 Same\r\nLocation: /b\r\n\r\n", 0, false).redirect());
  EXPECT_FALSE(parse("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 0, false).redirect());

  // A header block that never ends is refused once it passes the limit, not buffered forever.
  ResponseParser big;
  big.feed("HTTP/1.1 200 OK\r\n");
  std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  while (!big.failed()) big.feed(line);
  EXPECT_NE(big.error().message.find("Too large response headers"), std::string::npos);

  // Bytes after the answer (a misbehaving server) are left unconsumed.
  ResponseParser extra;
  std::string_view two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1";
  // feed returns the bytes it consumed; the eight bytes of "HTTP/1.1" after the one-byte body stay
  // unread.
  EXPECT_EQ(extra.feed(two), two.size() - 8);
  EXPECT_TRUE(extra.done());
}

TEST(WireRedirect, NextRequestAsCurlMakesIt) {
  Request post;
  post.method = "POST";
  post.url = "http://api.example.com:8080/v1/chat/completions?x=1";
  post.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  post.body = "{}";
  struct Case {
    long status;
    const char* location;
    const char* url;
    const char* method;
    bool body;
    bool auth;
  } cases[] = {
      {307, "/v2/chat", "http://api.example.com:8080/v2/chat", "POST", true, true},
      {308, "next", "http://api.example.com:8080/v1/chat/next", "POST", true, true},
      {307, "?y=2", "http://api.example.com:8080/v1/chat/completions?y=2", "POST", true, true},
      {302, "/v2", "http://api.example.com:8080/v2", "GET", false, true},
      {301, "/v2", "http://api.example.com:8080/v2", "GET", false, true},
      {303, "/done", "http://api.example.com:8080/done", "GET", false, true},
      {307, "//other.example.com/v1", "http://other.example.com/v1", "POST", true, false},
      {307, "https://api.example.com:8080/v1", "https://api.example.com:8080/v1", "POST", true, false},
      {307, "http://API.example.com:8080/z", "http://API.example.com:8080/z", "POST", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Response answer;
    answer.status = c.status;
    answer.headers = {{"Location", c.location}};
    // The third argument is the URL that produced the answer, used as the base for relative
    // Location values.
    auto next = redirected(post, answer, post.url);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->method, c.method);
    EXPECT_EQ(next->body.empty(), !c.body);
    bool auth = false;
    for (const auto& h : next->headers) auth |= h.first == "Authorization";
    EXPECT_EQ(auth, c.auth);
  }
  Request head;
  head.method = "HEAD";
  head.url = "http://a/b";
  Response see_other;
  see_other.status = 303;
  see_other.headers = {{"Location", "/c"}};
  // A 303 leaves HEAD as HEAD instead of turning it into GET.
  EXPECT_EQ(redirected(head, see_other, head.url)->method, "HEAD");
  see_other.headers = {{"Location", " "}};
  // A blank Location gives no follow-up request.
  EXPECT_FALSE(redirected(head, see_other, head.url));
}

}  // namespace
}  // namespace bw::http::wire
