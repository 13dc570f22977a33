// The HTTP engine against an in-process HTTP/1.1 server (plain and TLS) that runs on its own
// single-threaded io_context, so the process's thread count reflects the engine alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <fmt/format.h>

#include <asio/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "transport/engine.h"
#include "transport/http_client.h"
#include "transport/lookup.h"

namespace bw::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- Test server -----------------------------------------------------------------------

struct ServedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Self-signed certificate for 127.0.0.1, created once.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("brasswick test"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  static TestCert& get() {
    static TestCert* c = new TestCert();
    return *c;
  }
};

// g++ 12 mistakes the frames of the larger coroutines below (allocated by asio's own operator
// new) for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

class TestServer {
 public:
  explicit TestServer(bool tls = false)
      : tls_(tls), acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls_) {
      SSL_CTX_use_certificate(ssl_.native_handle(), TestCert::get().cert);
      SSL_CTX_use_PrivateKey(ssl_.native_handle(), TestCert::get().key);
    }
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TestServer() {
    ctx_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http",
                       acceptor_.local_endpoint().port(), path);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<ServedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  int hangups() const { return hangups_.load(); }
  size_t big_bytes_sent() const { return big_sent_.load(); }
  // Pieces of a /big body that found the socket full: the client had stopped reading.
  int big_stalls() const { return big_stalls_.load(); }

  // Waits up to `limit` for `pred`.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      if (tls_) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), ssl_);
        asio::co_spawn(ctx_, tls_session(stream), asio::detached);
      } else {
        auto stream = std::make_shared<tcp::socket>(std::move(s));
        asio::co_spawn(ctx_, session(stream), asio::detached);
      }
    }
  }

  asio::awaitable<void> tls_session(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_await session(s);
  }

  template <class Stream>
  asio::awaitable<void> session(std::shared_ptr<Stream> s) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(
          *s, asio::dynamic_buffer(buf), "\r\n\r\n",
          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the client closed an idle connection
      ServedRequest req = parse_head(buf.substr(0, n));
      buf.erase(0, n);
      size_t length = req.headers.contains("content-length")
                          ? std::stoul(req.headers["content-length"])
                          : 0;
      if (buf.size() < length) {
        auto [ec2, m] = co_await asio::async_read(
            *s, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (!co_await respond(*s, req)) co_return;
    }
  }

  static ServedRequest parse_head(const std::string& head) {
    ServedRequest req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    return req;
  }

  template <class Stream>
  static asio::awaitable<bool> write(Stream& s, std::string data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  static std::string reply(int status, std::string_view body, std::string_view extra = "") {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                       extra, body);
  }

  // Answers one request; false closes the connection.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& s, const ServedRequest& req) {
    std::string path = req.target;
    if (path.starts_with("http://")) path = path.substr(path.find('/', 7));  // proxy form
    if (path == "/hello") co_return co_await write(s, reply(200, "hello", "X-Test: yes\r\n"));
    if (path == "/echo") {
      auto it = req.headers.find("x-probe");
      std::string probe = it == req.headers.end() ? "-" : it->second;
      co_return co_await write(s, reply(200, fmt::format("{} {} {}", req.method, probe, req.body)));
    }
    if (path == "/missing") {
      co_return co_await write(s, reply(404, R"({"error":{"message":"no"}})"));
    }
    if (path == "/redirect") co_return co_await write(s, reply(302, "", "Location: /hello\r\n"));
    if (path.starts_with("/delay/")) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(std::stoi(path.substr(7))));
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return co_await write(s, reply(200, "late"));
    }
    if (path == "/hang") {  // never answers; notices when the client goes away
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1),
                                 asio::experimental::as_tuple(asio::use_awaitable));
      ++hangups_;
      co_return false;
    }
    if (path == "/event-then-hang") {  // one event, then nothing until the client goes away
      co_await write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
      co_await write(s, "9\r\ndata: 0\n\n\r\n");
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1),
                                 asio::experimental::as_tuple(asio::use_awaitable));
      ++hangups_;
      co_return false;
    }
    if (path == "/drop") co_return false;
    if (path == "/truncated") {
      co_await write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      co_return false;
    }
    if (path.starts_with("/big/")) {  // a patterned body of the given size, written steadily
      size_t total = std::stoul(path.substr(5));
      if (!co_await write(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total)))
        co_return false;
      std::string piece(16384, '\0');
      for (size_t off = 0; off < total;) {
        size_t n = std::min(piece.size(), total - off);
        for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((off + i) % 251);
        pollfd writable{s.lowest_layer().native_handle(), POLLOUT, 0};
        if (::poll(&writable, 1, 0) == 0) ++big_stalls_;
        if (!co_await write(s, piece.substr(0, n))) {
          ++hangups_;
          co_return false;
        }
        off += n;
        big_sent_ += n;
      }
      co_return true;
    }
    if (path.starts_with("/long-header/")) {  // one header line of the given length
      std::string value(std::stoul(path.substr(13)), 'v');
      co_return co_await write(s, reply(200, "ok", fmt::format("X-Long: {}\r\n", value)));
    }
    if (path == "/trailer") {  // a chunked body with a trailer field
      co_return co_await write(s, "HTTP/1.1 200 OK\r\nX-Head: h\r\nTransfer-Encoding: chunked\r\n"
                                  "\r\n5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
    }
    if (path == "/events") {  // three events 50 ms apart, then the body ends
      co_await write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 3; ++i) {
        std::string event = fmt::format("data: {}\n\n", i);
        co_await write(s, fmt::format("{:x}\r\n{}\r\n", event.size(), event));
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      co_return co_await write(s, "0\r\n\r\n");
    }
    co_return co_await write(s, reply(500, "unknown path"));
  }

  bool tls_;
  asio::io_context ctx_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> hangups_{0};
  std::atomic<size_t> big_sent_{0};
  std::atomic<int> big_stalls_{0};
};

#pragma GCC diagnostic pop

// ---- Helpers ---------------------------------------------------------------------------

// Runs `task` on the runtime and waits for it; `token` receives the task's CancelToken.
template <class T>
std::future<T> start(rt::Task<T> task, std::shared_ptr<rt::CancelToken>* token = nullptr) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto t = rt::spawn<T>(std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  if (token) *token = t;
  return future;
}

template <class T>
T run(rt::Task<T> task) {
  return start(std::move(task)).get();
}

std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}

Request request(std::string method, std::string url, Headers headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Request get(std::string url) { return request("GET", std::move(url)); }

ClientOptions with_timeout(std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return o;
}

ClientOptions with_ca_file(std::string path) {
  ClientOptions o;
  o.extra_ca_file = std::move(path);
  return o;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Reads a whole stream; the error that ended it (if any) goes to `error`.
rt::Task<std::string> drain(std::shared_ptr<BodyStream> stream, std::optional<Error>* error) {
  std::string all;
  for (;;) {
    auto block = co_await stream->next_block();
    if (!block) {
      *error = block.error();
      continue;
    }
    if (!*block) break;
    EXPECT_FALSE((*block)->empty());
    all += **block;
  }
  co_return all;
}

class RecordingListener : public diag::Listener {
 public:
  void on_event(const diag::Event& e) override {
    std::lock_guard lock(mu);
    warnings.push_back(e.message);
  }
  void on_span(const diag::Span&) override {}
  std::mutex mu;
  std::vector<std::string> warnings;
};

// ---- Tests -----------------------------------------------------------------------------

TEST(Transport, PlainRequestsAndStatuses) {
  TestServer server;
  auto client = make_client();

  auto hello = run(client->send(get(server.url("/hello"))));
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(hello->header("x-TEST").value_or(""), "yes");

  Request post = request("POST", server.url("/echo"),
                         {{"X-Probe", "p1"}, {"Content-Type", "application/json"}}, R"({"a":1})");
  auto echo = run(client->send(post));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"(POST p1 {"a":1})");
  auto seen = server.requests().back();
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_FALSE(seen.headers.contains("expect"));

  // Error statuses are responses; redirects are followed.
  auto missing = run(client->send(get(server.url("/missing"))));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":{"message":"no"}})");
  auto moved = run(client->send(get(server.url("/redirect"))));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "hello");

  // Sequential requests of one client reuse its pooled connection.
  EXPECT_EQ(server.connections(), 1);
}

// Requests with the same header lines share one list built for curl; each must still send
// exactly its own lines, whatever was sent before or alongside it.
TEST(Transport, EachRequestSendsItsOwnHeaders) {
  TestServer server;
  auto client = make_client();
  std::vector<std::future<std::expected<Response, Error>>> pending;
  for (int i = 0; i < 30; ++i) {
    const char* probe = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "a";
    Headers headers = {{"X-Probe", probe}};
    if (i % 5 == 4) headers.emplace_back("X-Extra", "");
    std::string method = i % 2 ? "POST" : "PUT";
    pending.push_back(start(client->send(request(method, server.url("/echo"), headers, "x"))));
  }
  for (int i = 0; i < 30; ++i) {
    auto echo = pending[i].get();
    ASSERT_TRUE(echo) << echo.error().message;
    const char* probe = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "a";
    EXPECT_EQ(echo->body, fmt::format("{} {} x", i % 2 ? "POST" : "PUT", probe));
  }
  for (const auto& seen : server.requests()) {
    EXPECT_FALSE(seen.headers.contains("content-type"));
  }

  // The same lines without a body: a GET, then a POST, then a GET again.
  for (const char* method : {"GET", "POST", "GET"}) {
    auto echo = run(client->send(request(method, server.url("/echo"), {{"X-Probe", "a"}})));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, fmt::format("{} a ", method));
    auto seen = server.requests().back();
    EXPECT_FALSE(seen.headers.contains("content-type"));
    EXPECT_FALSE(seen.headers.contains("expect"));
  }
  auto seen_extra = server.requests();
  EXPECT_EQ(std::count_if(seen_extra.begin(), seen_extra.end(),
                          [](const ServedRequest& r) { return r.headers.contains("x-extra"); }),
            6);
}

// The receive buffer is small by default: whatever does not fit arrives in further reads.
class ReceiveBuffer : public ::testing::TestWithParam<long> {};

TEST_P(ReceiveBuffer, LargeBodiesAndHeaderLinesPassWhole) {
  TestServer server;
  auto client = make_client();
  constexpr size_t kBody = 300'000;
  Request big = get(server.url(fmt::format("/big/{}", kBody)));
  big.receive_buffer = GetParam();
  auto response = run(client->send(std::move(big)));
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->body.size(), kBody);
  bool pattern_ok = true;
  for (size_t i = 0; i < kBody && pattern_ok; ++i) {
    pattern_ok = static_cast<unsigned char>(response->body[i]) == i % 251;
  }
  EXPECT_TRUE(pattern_ok);

  // A body larger than curl's upload buffer goes out whole as well.
  std::string upload(1'000'000, 'u');
  for (size_t i = 0; i < upload.size(); i += 997) upload[i] = static_cast<char>('a' + i % 26);
  Request post = request("POST", server.url("/echo"), {}, upload);
  post.receive_buffer = GetParam();
  auto echoed = run(client->send(std::move(post)));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_TRUE(echoed->body == "POST - " + upload);

  Request long_header = get(server.url("/long-header/5000"));
  long_header.receive_buffer = GetParam();
  auto headed = run(client->send(std::move(long_header)));
  ASSERT_TRUE(headed) << headed.error().message;
  EXPECT_EQ(headed->header("X-Long").value_or("").size(), 5000u);
  EXPECT_EQ(headed->body, "ok");
}

INSTANTIATE_TEST_SUITE_P(Transport, ReceiveBuffer,
                         ::testing::Values(Request{}.receive_buffer, 64 * 1024));

TEST(Transport, HundredsOfConcurrentRequestsUseNoExtraThreads) {
  TestServer server;
  auto client = make_client();
  ASSERT_TRUE(run(client->send(get(server.url("/hello")))));  // runtime and engine are up
  const int before = thread_count();

  constexpr int kRequests = 300;
  std::vector<std::future<std::expected<Response, Error>>> pending;
  // Long enough that every request is in flight, each on its own connection, at once.
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(start(client->send(get(server.url("/delay/1000")))));
  }
  ASSERT_TRUE(TestServer::eventually([&] { return server.requests().size() > kRequests; }));
  const int during = thread_count();
  int ok = 0;
  for (auto& f : pending) {
    auto r = f.get();
    if (r && r->body == "late") ++ok;
  }
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(during, before);
}

TEST(Transport, TimeoutEndsTheRequest) {
  TestServer server;
  // The request's own limit wins over the client's: the server never answers, so only the
  // request's limit can end the exchange while the test runs (the wait below only keeps a
  // failure from hanging the suite).
  auto client = make_client(with_timeout(std::chrono::hours(24)));
  Request r = get(server.url("/hang"));
  r.timeout = 200ms;
  auto pending = start(client->send(r));
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::kTimeout) << result.error().message;
  EXPECT_TRUE(TestServer::eventually([&] { return server.hangups() == 1; }));
}

TEST(Transport, CancellationRemovesTheTransfer) {
  TestServer server;
  auto client = make_client();
  std::shared_ptr<rt::CancelToken> token;
  auto future = start(client->send(get(server.url("/hang"))), &token);
  ASSERT_TRUE(TestServer::eventually([&] { return server.requests().size() == 1; }));
  token->cancel();
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::kCancelled);
  // The connection is closed, not left running in the background.
  EXPECT_TRUE(TestServer::eventually([&] { return server.hangups() == 1; }));
}

TEST(Transport, StreamingAppliesBackpressure) {
  TestServer server;
  auto client = make_client();
  constexpr size_t kTotal = 64u << 20;
  auto opened = run(client->open_stream(get(server.url(fmt::format("/big/{}", kTotal)))));
  ASSERT_TRUE(opened) << opened.error().message;
  auto stream = *opened;
  EXPECT_EQ(stream->status(), 200);

  // Nobody reads: the server's writes stall far short of the whole body. A round trip
  // through the same engine then gives it every chance to read on; it must not.
  ASSERT_TRUE(TestServer::eventually([&] { return server.big_stalls() > 0; }));
  size_t sent_at_stall = server.big_bytes_sent();
  ASSERT_TRUE(run(client->send(get(server.url("/hello")))));
  size_t sent_while_idle = server.big_bytes_sent();
  // Socket buffers hold a few MiB; the engine itself keeps under 100 KiB.
  EXPECT_LT(sent_while_idle, 16u << 20);
  EXPECT_LT(sent_while_idle - sent_at_stall, 1u << 20);

  std::optional<Error> error;
  std::string body = run(drain(stream, &error));
  EXPECT_FALSE(error);
  ASSERT_EQ(body.size(), kTotal);
  bool pattern_ok = true;
  for (size_t i = 0; i < body.size() && pattern_ok; i += 4099) {
    pattern_ok = static_cast<unsigned char>(body[i]) == i % 251;
  }
  EXPECT_TRUE(pattern_ok);
}

TEST(Transport, StreamDeliversEventsThenEnds) {
  TestServer server;
  auto client = make_client();
  auto stream = run(client->open_stream(get(server.url("/events"))));
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->header("content-type").value_or(""), "text/event-stream");
  std::optional<Error> error;
  EXPECT_EQ(run(drain(*stream, &error)), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_FALSE(error);
  auto again = run((*stream)->next_block());  // the end is sticky
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Transport, TheTimeLimitCoversTheWholeStream) {
  TestServer server;
  auto client = make_client(with_timeout(300ms));
  auto stream = run(client->open_stream(get(server.url("/event-then-hang"))));
  ASSERT_TRUE(stream) << stream.error().message;
  std::optional<Error> error;
  std::string body = run(drain(*stream, &error));
  EXPECT_TRUE(std::string("data: 0\n\n").starts_with(body)) << body;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kTimeout) << error->message;
  EXPECT_TRUE(TestServer::eventually([&] { return server.hangups() == 1; }));
}

TEST(Transport, DroppingAStreamAbortsIt) {
  TestServer server;
  auto client = make_client();
  auto stream = run(client->open_stream(get(server.url("/big/67108864"))));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run((*stream)->next_block()));
  stream->reset();
  EXPECT_TRUE(TestServer::eventually([&] { return server.hangups() == 1; }, 5s));
}

TEST(Transport, CancelledBlockWaitLeavesTheStreamUsable) {
  TestServer server;
  auto client = make_client();
  auto stream = *run(client->open_stream(get(server.url("/events"))));
  std::string got;
  // Read until the first event has been taken; the next wait then has nothing to return.
  auto first = run(stream->next_block());
  ASSERT_TRUE(first && *first);
  got += **first;
  std::shared_ptr<rt::CancelToken> token;
  auto waiting = start(stream->next_block(), &token);
  token->cancel();
  auto cancelled = waiting.get();
  if (cancelled) {
    got += cancelled->value_or("");  // the data won the race
  } else {
    EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
  }
  std::optional<Error> error;
  got += run(drain(stream, &error));
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(Transport, ConnectionFailures) {
  // A port that was just free: nothing listens there.
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto client = make_client();
  auto refused = run(client->send(get(fmt::format("http://127.0.0.1:{}/x", port))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kConnect);
  EXPECT_NE(refused.error().message.find("onnect"), std::string::npos) << refused.error().message;

  auto opened = run(client->open_stream(get(fmt::format("http://127.0.0.1:{}/x", port))));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::kConnect);
}

// ---- Host names of plain requests --------------------------------------------------------

// Every name is 127.0.0.1, after 5 s for "slow.test" (a name server that does not answer) and
// 300 ms for "late.test".
std::atomic<int> g_lookups{0};

// The address of an IP literal, as the transport reads one from a URL.
Address address_of(const char* ip, uint16_t port) {
  wire::Route route;
  route.host = ip;
  route.port = port;
  route.ipv6_literal = std::string_view(ip).find(':') != std::string_view::npos;
  return literal_address(route).value();
}

// Besides: "dual.test" is ::1 before 127.0.0.1, "dark.test" ::1 before 127.0.0.2, "pair.test"
// 127.0.0.2 before 127.0.0.1.
Addresses loopback_resolver(const std::string& host, uint16_t port) {
  ++g_lookups;
  if (host == "slow.test") std::this_thread::sleep_for(5s);
  if (host == "late.test") std::this_thread::sleep_for(300ms);
  if (host == "dual.test") return {address_of("::1", port), address_of("127.0.0.1", port)};
  if (host == "dark.test") return {address_of("::1", port), address_of("127.0.0.2", port)};
  if (host == "pair.test") return {address_of("127.0.0.2", port), address_of("127.0.0.1", port)};
  return {address_of("127.0.0.1", port)};
}

class HostNames : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lookups = 0;
    Lookup::set_resolver_for_tests(&loopback_resolver);
  }
  void TearDown() override { Lookup::set_resolver_for_tests(nullptr); }
  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, server.port(), path);
  }
  TestServer server;
};

// Stops a call on the calling thread once `after` has passed since `start`.
struct StopAfter {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::milliseconds after;
  static bool check(void* self) {
    auto* s = static_cast<StopAfter*>(self);
    return std::chrono::steady_clock::now() - s->start >= s->after;
  }
};

// Each way of calling `url`, which never gets past its lookup or connect, ends at the time
// limit `limit` with a time-out whose text starts with `timed_out`, and as cancelled when the
// caller stops after `stop_after`.
void expect_limit_and_caller_end_the_call(const std::string& url, std::chrono::milliseconds limit,
                                          std::string_view timed_out,
                                          std::chrono::milliseconds stop_after) {
  auto client = make_client(with_timeout(limit));
  auto awaited = run(client->send(get(url)));
  Request r = get(url);
  auto blocking = client->send_here(r, Interrupt{});
  ASSERT_TRUE(blocking.has_value());
  for (const auto& result : {awaited, *blocking}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::kTimeout);
    EXPECT_TRUE(result.error().message.starts_with(timed_out)) << result.error().message;
  }

  auto unlimited = make_client(with_timeout(0ms));
  std::shared_ptr<rt::CancelToken> token;
  auto cancelled = start(unlimited->send(get(url)), &token);
  std::this_thread::sleep_for(stop_after);
  token->cancel();
  StopAfter stop{.after = stop_after};
  Request again = get(url);
  auto interrupted = unlimited->send_here(again, Interrupt{&StopAfter::check, &stop});
  ASSERT_TRUE(interrupted.has_value());
  for (const auto& result : {cancelled.get(), *interrupted}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::kCancelled) << result.error().message;
  }
}

TEST_F(HostNames, ASlowLookupEndsAtTheTimeLimitOrWhenTheCallerStops) {
  const auto started = std::chrono::steady_clock::now();
  expect_limit_and_caller_end_the_call(url("slow.test", "/hello"), 300ms,
                                       "Resolving timed out after ", 200ms);
  // Nobody waited for the 5 s lookups to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(HostNames, AnAnswerServesTheClientsNextConnectionsEitherWay) {
  auto client = make_client();
  // The server closes this connection, so the next request needs a new one.
  EXPECT_FALSE(run(client->send(get(url("name.test", "/drop")))));
  EXPECT_TRUE(run(client->send(get(url("name.test", "/hello")))));
  // Dropped on the reused connection, then sent again on a fresh one, as curl does.
  Request r = get(url("name.test", "/drop"));
  ASSERT_TRUE(client->send_here(r, Interrupt{}).has_value());
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(g_lookups, 1);
  // Another client looks the name up for itself, as its own curl share would.
  EXPECT_TRUE(run(make_client()->send(get(url("name.test", "/hello")))));
  EXPECT_EQ(g_lookups, 2);
}

TEST_F(HostNames, ABurstOfFreshConnectionsWaitsForOneLookup) {
  auto client = make_client();
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(start(client->send(get(url("late.test", "/hello")))));
  Request r = get(url("late.test", "/hello"));
  auto here = client->send_here(r, Interrupt{});
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(*here);
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(g_lookups, 1);
}

// A listener whose accept queue is full: a connect to it is never answered, as if the address
// dropped packets. Not ok() where the machine has no such address (no IPv6 loopback).
class Unanswered {
 public:
  Unanswered(const char* ip, uint16_t port) : acceptor_(io_), filler_(io_) {
    const tcp::endpoint at(asio::ip::make_address(ip), port);
    asio::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec && at.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(0, ec);
    if (!ec) filler_.connect(at, ec);  // the one place in the queue
    ok_ = !ec;
  }
  bool ok() const { return ok_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket filler_;
  bool ok_ = false;
};

// A name whose first address is never answered, and the time limit of the calls to it.
struct UnansweredFirst {
  const char* host;
  const char* first;
  std::chrono::milliseconds limit;
};

class FirstAddressUnanswered : public HostNames,
                               public ::testing::WithParamInterface<UnansweredFirst> {};

// Either case would wait for the first address until the time limit: of the other family, 200 ms
// into the connect; of the same family, once the first has had half of the time.
TEST_P(FirstAddressUnanswered, TheNextAddressIsTriedInTimeEitherWay) {
  Unanswered first(GetParam().first, server.port());
  if (!first.ok()) GTEST_SKIP() << "no " << GetParam().first << " to leave unanswered";
  auto awaited = make_client(with_timeout(GetParam().limit));
  auto result = run(awaited->send(get(url(GetParam().host, "/hello"))));
  EXPECT_TRUE(result) << result.error().message;
  auto blocking = make_client(with_timeout(GetParam().limit));
  Request r = get(url(GetParam().host, "/hello"));
  auto here = blocking->send_here(r, Interrupt{});
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(*here) << here->error().message;
  EXPECT_EQ(server.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(HostNames, FirstAddressUnanswered,
                         ::testing::Values(UnansweredFirst{"dual.test", "::1", 10s},
                                           UnansweredFirst{"pair.test", "127.0.0.2", 2s}));

TEST_F(HostNames, WhenNoFamilyAnswersTheTimeLimitAndTheCallerStillEndTheCall) {
  Unanswered v6("::1", server.port()), v4("127.0.0.2", server.port());
  if (!v6.ok() || !v4.ok()) GTEST_SKIP() << "no IPv6 loopback to leave unanswered";
  // The caller stops once both families are being tried.
  expect_limit_and_caller_end_the_call(url("dark.test", "/hello"), 600ms,
                                       "Connection timed out after ", 400ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Transport, TrailerFieldsAreNotHeadersEitherWay) {
  TestServer server;
  auto client = make_client();
  // A dot segment leaves the request to curl, which sends it without the segment.
  for (std::string path : {"/trailer", "/./trailer"}) {
    auto answer = run(client->send(get(server.url(path))));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(answer->header("X-Head").value_or(""), "h") << path;
    EXPECT_FALSE(answer->header("X-Trailer").has_value()) << path;
  }
}

TEST(Transport, BrokenResponsesAreNetworkErrors) {
  TestServer server;
  auto client = make_client();
  for (const char* path : {"/drop", "/truncated"}) {
    auto r = run(client->send(get(server.url(path))));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::kNetwork) << path << ": " << r.error().message;
  }
  // Mid-body failure of a stream: the data that arrived, the error once, then the end.
  auto stream = run(client->open_stream(get(server.url("/truncated"))));
  ASSERT_TRUE(stream);
  std::optional<Error> error;
  EXPECT_EQ(run(drain(*stream, &error)), "0123456789");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kNetwork);
}

TEST(Transport, UnsafeRequestsAreRefusedBeforeSending) {
  TestServer server;
  auto client = make_client();
  const std::string secret = "Bearer sk-secret\r\nX-Injected: 1";
  struct Case {
    Request request;
    const char* what;
  } cases[] = {
      {request("GET", server.url("/hello"), {{"Authorization", secret}}), "CRLF in a header value"},
      {request("GET", server.url("/hello"), {{"X-Nul", std::string("a\0b", 3)}}),
       "NUL in a header value"},
      {request("GET", server.url("/hello"), {{"Bad Name", "v"}}), "space in a header name"},
      {get(server.url("/hello\r\nX-Injected: 1")), "CRLF in the URL"},
      {request("GE T", server.url("/hello")), "bad method"},
  };
  for (auto& c : cases) {
    auto r = run(client->send(c.request));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidRequest) << c.what;
    EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos) << c.what;
    auto s = run(client->open_stream(c.request));
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidRequest) << c.what;
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(check_header_value("tab\tis fine, bytes \xc3\xa9 too"), std::nullopt);
  EXPECT_NE(check_header_value("del\x7f"), std::nullopt);
}

class ExtraCa : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<RecordingListener>();
    diag::set_listener(listener_);
  }
  void TearDown() override {
    diag::set_listener(nullptr);
    for (auto& p : files_) std::remove(p.c_str());
  }
  std::string write_file(const std::string& contents) {
    std::string path = testing::TempDir() + fmt::format("brasswick_ca_{}.pem", files_.size());
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(listener_->mu);
    return listener_->warnings;
  }
  std::shared_ptr<RecordingListener> listener_;
  std::vector<std::string> files_;
};

TEST_F(ExtraCa, ExtraRootsAreTrustedBesidesTheSystemRoots) {
  TestServer server(/*tls=*/true);
  auto plain = make_client();
  auto untrusted = run(plain->send(get(server.url("/hello"))));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kConnect) << untrusted.error().message;

  auto trusting = make_client(with_ca_file(write_file(TestCert::get().pem)));
  auto ok = run(trusting->send(get(server.url("/hello"))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
  EXPECT_TRUE(warnings().empty());

  // The extra roots stay with the client that loaded them.
  auto other = make_client();
  EXPECT_FALSE(run(other->send(get(server.url("/hello")))));
}

TEST_F(ExtraCa, BadFilesWarnAndTheClientIsStillBuilt) {
  std::string missing = testing::TempDir() + "brasswick_no_such_ca.pem";
  std::string garbage = write_file(
      "-----BEGIN CERTIFICATE-----\nnot base64 at all!!\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(Client::create(with_ca_file(missing)));
  EXPECT_TRUE(Client::create(with_ca_file(garbage)));
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], fmt::format("BRASSWICK_EXTRA_CA_FILE={} could not be read: No such file or "
                              "directory",
                              missing));
  EXPECT_TRUE(w[1].starts_with(
      fmt::format("BRASSWICK_EXTRA_CA_FILE={} could not be parsed as a PEM bundle: ", garbage)))
      << w[1];
}

TEST(Transport, ProxiesComeFromTheEnvironmentInEitherCase) {
  TestServer proxy;
  const std::string address = fmt::format("http://127.0.0.1:{}", proxy.port());
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    setenv(var, address.c_str(), 1);
    auto client = make_client(ClientOptions::from_env());
    unsetenv(var);
    auto r = run(client->send(get("http://model.invalid/hello")));
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(proxy.requests().back().target, "http://model.invalid/hello") << var;
  }
  // NO_PROXY sends the request direct (and the made-up host does not resolve).
  setenv("HTTP_PROXY", address.c_str(), 1);
  setenv("NO_PROXY", "model.invalid", 1);
  auto client = make_client(ClientOptions::from_env());
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  size_t before = proxy.requests().size();
  auto r = run(client->send(get("http://model.invalid/hello")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kConnect);
  EXPECT_EQ(proxy.requests().size(), before);
}

// ---- Endings ---------------------------------------------------------------------------
// The engine driven directly with completions that count their calls: whichever way a
// transfer ends (curl's verdict, a failed start, an abort) and whatever comes after, each
// completion runs exactly once.

// The calls of one completion; they run on the engine's strand.
template <class R>
class Calls {
 public:
  Completion<R> completion() const {
    return [s = s_](R result) {
      std::lock_guard lock(s->mu);
      if (s->count++ == 0) s->first.emplace(std::move(result));
      s->cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 20s, [&] { return s_->count > 0; });
  }
  const R& first() const { return *s_->first; }  // after wait()
  int count() const {
    std::lock_guard lock(s_->mu);
    return s_->count;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::optional<R> first;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Returns once everything already queued on the engine's strand has run.
void settle() {
  std::promise<void> done;
  asio::post(Engine::instance().strand(), [&] { done.set_value(); });
  done.get_future().wait();
}

std::shared_ptr<Transfer> transfer(const std::shared_ptr<Client::State>& client, Request r,
                                   Transfer::Mode mode) {
  return std::make_shared<Transfer>(client, std::move(r), mode);
}

class Endings : public ::testing::TestWithParam<Transfer::Mode> {};

TEST_P(Endings, EachEndingReachesTheWaiterOnce) {
  TestServer server;
  auto client = std::make_shared<Client::State>();
  Engine& engine = Engine::instance();
  struct Case {
    const char* what;
    std::string url;
    bool abort;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"answered", server.url("/hello"), false, std::nullopt},
      {"dropped by the server", server.url("/drop"), false, ErrorKind::kNetwork},
      // Longer than curl takes: the start itself fails.
      {"refused by curl", server.url("/") + std::string(9'000'000, 'a'), false,
       ErrorKind::kInvalidRequest},
      {"aborted", server.url("/hang"), true, ErrorKind::kCancelled},
  };
  for (auto& c : cases) {
    auto t = transfer(client, get(c.url), GetParam());
    ASSERT_FALSE(t->validate()) << c.what;
    size_t served = server.requests().size();
    Calls<Transfer::Outcome> result;
    engine.start(t, result.completion());
    if (c.abort) {
      ASSERT_TRUE(TestServer::eventually([&] { return server.requests().size() > served; }));
      engine.abort(t);
    }
    ASSERT_TRUE(result.wait()) << c.what;
    if (c.error) {
      ASSERT_FALSE(result.first()) << c.what;
      EXPECT_EQ(result.first().error().kind, *c.error) << c.what << ": "
                                                       << result.first().error().message;
    } else {
      ASSERT_TRUE(result.first()) << c.what << ": " << result.first().error().message;
      EXPECT_EQ(result.first()->status, 200);
    }
    // Whatever comes after the ending finds nothing left to deliver.
    engine.abort(t);
    Calls<Transfer::BlockOutcome> late_wait;
    engine.next_block(t, late_wait.completion(), 1);
    engine.abort(t);
    settle();
    EXPECT_EQ(result.count(), 1) << c.what;
    if (GetParam() == Transfer::Mode::kStream && result.first()) {
      ASSERT_EQ(late_wait.count(), 1) << c.what;
      ASSERT_TRUE(late_wait.first() && *late_wait.first()) << c.what;
      EXPECT_EQ(**late_wait.first(), "hello");
    }
  }
}

// An abort that races curl's own ending, at every moment of the exchange: the waiter gets
// one or the other, and a stream's reader sees a prefix of the body and at most the
// cancellation, then the end.
TEST_P(Endings, AnAbortRacingTheEndDeliversOneOrTheOther) {
  TestServer server;
  auto client = std::make_shared<Client::State>();
  Engine& engine = Engine::instance();
  const bool stream = GetParam() == Transfer::Mode::kStream;
  const std::string full = stream ? "data: 0\n\ndata: 1\n\ndata: 2\n\n" : "hello";
  // The stream's events take 150 ms, the whole answer a round trip over loopback.
  const auto step = stream ? std::chrono::microseconds(5000) : std::chrono::microseconds(5);
  int cancelled = 0;
  for (int i = 0; i < 40; ++i) {
    auto t = transfer(client, get(server.url(stream ? "/events" : "/hello")), GetParam());
    Calls<Transfer::Outcome> result;
    engine.start(t, result.completion());
    std::thread aborter([&, t] {
      std::this_thread::sleep_for(step * i);
      engine.abort(t);
    });
    ASSERT_TRUE(result.wait());
    std::vector<Calls<Transfer::BlockOutcome>> waits;
    std::string body;
    std::optional<Error> error;
    if (!result.first()) {
      error = result.first().error();
    } else if (!stream) {
      body = result.first()->body;
    } else {
      for (uint64_t id = 1;; ++id) {
        auto& block = waits.emplace_back();
        engine.next_block(t, block.completion(), id);
        ASSERT_TRUE(block.wait());
        if (!block.first()) {
          EXPECT_FALSE(error) << "a second error: " << block.first().error().message;
          error = block.first().error();
        } else if (!*block.first()) {
          break;
        } else {
          body += **block.first();
        }
      }
    }
    aborter.join();
    settle();
    if (error) {
      ++cancelled;
      EXPECT_EQ(error->kind, ErrorKind::kCancelled) << error->message;
      EXPECT_TRUE(full.starts_with(body)) << body;
    } else {
      EXPECT_EQ(body, full);
    }
    EXPECT_EQ(result.count(), 1);
    for (auto& w : waits) EXPECT_EQ(w.count(), 1);
  }
  std::printf("%d of 40 ended by the abort\n", cancelled);
}

INSTANTIATE_TEST_SUITE_P(Transport, Endings,
                         ::testing::Values(Transfer::Mode::kWhole, Transfer::Mode::kStream),
                         [](const auto& info) {
                           return info.param == Transfer::Mode::kWhole ? "Whole" : "Stream";
                         });

}  // namespace
}  // namespace bw::http
