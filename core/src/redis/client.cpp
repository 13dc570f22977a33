/*
 * Sends Redis commands over one pipelined TCP or TLS connection per client, using asio coroutines.
 * A call formats its arguments in the RESP wire format, posts a Waiter to the Connection's strand
 * and sleeps on the Waiter's timer. write_loop batches the queued commands onto the wire and moves
 * them to inflight_, and read_loop pairs each parsed reply with the oldest in-flight waiter,
 * handing it back through finish. The link is made lazily (resolve, connect, TLS handshake,
 * AUTH/SELECT) under one deadline; a failed attempt fails the queued calls, while a broken link
 * fails only those on the wire and reconnects for the rest. After a fork, Client builds a fresh
 * Connection and leaks the parent's.
 */
#include "redis/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/ssl.hpp>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/per_process.h"
#include "transport/tls_roots.h"

namespace bw::redis {
namespace {

// With as_tuple, every co_await yields its error code as the first tuple element instead of
// throwing, so each step below tests it explicitly.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
using Kind = RedisError::Kind;
using Result = std::expected<Reply, RedisError>;

// {:g} drops trailing zeros: 1500 ms gives "1.5 s" and 2000 ms gives "2 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

// A plain end of stream and a TLS stream cut off without a close_notify are both reported as the
// server hanging up.
std::string error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "the server closed the connection";
  }
  return ec.message();
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// One call: the caller's coroutine waits on `timer`, which a reply (or a failure) cancels.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;       // caller's executor
  bool done = false;              // caller's executor
  std::optional<Result> result;   // caller's executor
  std::string command;            // connection strand; moved out when written
  // Lets do_call's time-out tell "no reply" from "cannot connect": the release store in write_loop
  // pairs with the acquire load after the timer fires.
  std::atomic<bool> sent{false};  // set on the strand, read by the caller
};

// Hands `r` to the waiting caller on its own executor; a caller that already gave up (time-out
// or cancellation) ignores it.
void finish(const std::shared_ptr<Waiter>& w, Result r) {
  // The lambda holds its own reference to w, so the Waiter lives until the post runs. Cancelling
  // the timer wakes do_call, which then finds done set and takes the result. A reply that lands
  // after a time-out finds done already set and is dropped.
  asio::post(w->executor, [w, r = std::move(r)]() mutable {
    if (w->done) return;
    w->done = true;
    w->result = std::move(r);
    w->timer.cancel();
  });
}

}  // namespace

// Everything below runs on strand_ unless said otherwise.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ClientOptions options, std::shared_ptr<asio::ssl::context> ssl)
      : options_(std::move(options)), ssl_(std::move(ssl)), strand_(asio::make_strand(rt::io())) {}

  const ClientOptions& options() const { return options_; }  // immutable: any thread
  const rt::Strand& strand() const { return strand_; }

  // If a link is still connecting, or a write_loop is already running, the waiter just stays
  // queued. connect starts a writer once the link is ready, and a running writer re-checks queued_
  // after each write.
  void submit(std::shared_ptr<Waiter> w) {
    if (closed_) {
      finish(w, std::unexpected(RedisError(Kind::kIo, "the client is closed")));
      return;
    }
    queued_.push_back(std::move(w));
    if (!link_) {
      start_connect();
    } else if (link_->ready && !link_->writing) {
      link_->writing = true;
      asio::co_spawn(strand_, write_loop(shared_from_this(), link_), asio::detached);
    }
  }

  // The caller stopped waiting for `w`. A call not yet written is dropped; one that timed out
  // on the wire takes the connection down, since the reply order can no longer be trusted to
  // come in time.
  void abandon(const std::shared_ptr<Waiter>& w, bool timed_out) {
    // A cancelled call that is already on the wire stays in inflight_, so the next reply is still
    // paired with the right waiter. finish then discards its reply because done is set.
    if (auto it = std::find(queued_.begin(), queued_.end(), w); it != queued_.end()) {
      queued_.erase(it);
      return;
    }
    if (timed_out && link_ && link_->ready &&
        std::find(inflight_.begin(), inflight_.end(), w) != inflight_.end()) {
      fail_link(link_, RedisError(Kind::kTimeout,
                                  fmt::format("no reply from {} within {}; connection closed",
                                              address(), seconds_text(options_.timeout))));
    }
  }

  void shutdown() {
    // Set before fail_link runs, so fail_link does not start a new connection for the queued
    // calls; those then fail right below.
    closed_ = true;
    RedisError e(Kind::kIo, "the client is closed");
    if (link_) fail_link(link_, e);
    fail_all(queued_, e);
  }

 private:
  // One attempt to connect, plus its use once connected. Each coroutine holds a LinkPtr and
  // compares it with link_ to learn whether its link has been replaced. open is cleared by close;
  // ready is set once login succeeds; writing stays true while a write_loop runs; timed_out is set
  // by the connect deadline.
  struct Link {
    Link(const rt::Strand& s, asio::ssl::context* ctx) : resolver(s), tcp(s), deadline(s) {
      if (ctx) tls.emplace(s, *ctx);
    }
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket tcp;  // unused with TLS, whose stream owns its socket
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls;
    asio::steady_timer deadline;
    std::unique_ptr<redisReader, ReaderFree> reader{redisReaderCreate()};
    bool open = true;
    bool ready = false;
    bool writing = false;
    bool timed_out = false;

    asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : tcp; }
    // Cancelling and closing makes every pending resolve, read or write on this link complete with
    // an error, which ends the coroutines that await them.
    void close() {
      open = false;
      asio::error_code ec;
      resolver.cancel();
      socket().close(ec);
      deadline.cancel();
    }
  };
  using LinkPtr = std::shared_ptr<Link>;

  std::string address() const { return options_.endpoint.address(); }

  // finish only posts, so nothing re-enters the connection while the deque is being walked.
  static void fail_all(std::deque<std::shared_ptr<Waiter>>& ws, const RedisError& e) {
    for (auto& w : ws) finish(w, std::unexpected(e));
    ws.clear();
  }

  void start_connect() {
    link_ = std::make_shared<Link>(strand_, ssl_.get());
    asio::co_spawn(strand_, connect(shared_from_this(), link_), asio::detached);
  }

  // A connection attempt failed: the calls waiting for it fail with the same error.
  void fail_connect(const LinkPtr& link, RedisError e) {
    // A stale link (already replaced or failed) is ignored. When the deadline closed the socket,
    // the operation error is merely an abort, so it is reported as a time-out instead. No retry is
    // made: every queued call fails.
    if (link != link_) return;
    link->close();
    link_ = nullptr;
    if (link->timed_out) {
      e = RedisError(Kind::kTimeout, fmt::format("cannot connect to {} within {}", address(),
                                                 seconds_text(options_.timeout)));
    }
    fail_all(queued_, e);
  }

  // A working connection broke: the calls on the wire fail, the ones not yet written wait for
  // a new connection.
  void fail_link(const LinkPtr& link, const RedisError& e) {
    if (link != link_) return;
    link->close();
    link_ = nullptr;
    fail_all(inflight_, e);
    // After a link breaks, calls that were never written wait for the new connection rather than
    // fail.
    if (!queued_.empty() && !closed_) start_connect();
  }

  template <class Buffer>
  static rt::Task<std::tuple<asio::error_code, size_t>> read_some(Link& link, Buffer b) {
    if (link.tls) co_return co_await link.tls->async_read_some(b, kUse);
    co_return co_await link.tcp.async_read_some(b, kUse);
  }
  template <class Buffer>
  static rt::Task<std::tuple<asio::error_code, size_t>> write_all(Link& link, Buffer b) {
    if (link.tls) co_return co_await asio::async_write(*link.tls, b, kUse);
    co_return co_await asio::async_write(link.tcp, b, kUse);
  }

  // Reads until the parser yields one reply; an empty Reply with `error` set on failure.
  static rt::Task<Reply> read_reply(Link& link, std::string& error) {
    char buf[4096];
    for (;;) {
      void* r = nullptr;
      // Checks for a reply already parsed before reading more, so replies that arrive together are
      // returned one per call. Since read_loop later uses the same reader, bytes fed beyond the
      // login replies are kept for it.
      if (redisReaderGetReply(link.reader.get(), &r) != REDIS_OK) {
        error = link.reader->errstr;
        co_return Reply();
      }
      if (r != nullptr) co_return Reply(static_cast<redisReply*>(r));
      auto [ec, n] = co_await read_some(link, asio::buffer(buf));
      if (ec) {
        error = error_text(ec);
        co_return Reply();
      }
      redisReaderFeed(link.reader.get(), buf, n);
    }
  }

  rt::Task<std::string> tls_handshake(Link& link) {
    const std::string& host = options_.endpoint.host;
    SSL* ssl = link.tls->native_handle();
    asio::error_code ec;
    // A host that parses as an IP address is checked against the certificate's IP entries and gets
    // no SNI, since SNI carries only host names. Any other host is sent as SNI and verified by
    // name.
    asio::ip::make_address(host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    link.tls->set_verify_mode(asio::ssl::verify_peer);
    auto [hec] = co_await link.tls->async_handshake(asio::ssl::stream_base::client, kUse);
    if (hec) co_return fmt::format("TLS handshake with {} failed: {}", address(), hec.message());
    co_return std::string();
  }

  // AUTH and SELECT, answered before any call is written.
  rt::Task<std::optional<RedisError>> login(Link& link) {
    const Endpoint& ep = options_.endpoint;
    std::vector<std::string> commands;
    // Each argument is passed with its explicit length, so values may hold any bytes.
    auto format = [&](std::vector<std::string_view> args) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (auto a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      char* out = nullptr;
      int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv.data(), lens.data());
      commands.emplace_back(out, static_cast<size_t>(n));
      redisFreeCommand(out);
    };
    // What a refusal of each command, in order, is reported as.
    std::vector<std::string> refused;
    // A username without a password sends no AUTH. With both, the username form of AUTH is used.
    if (ep.password) {
      if (ep.username) {
        format({"AUTH", *ep.username, *ep.password});
      } else {
        format({"AUTH", *ep.password});
      }
      refused.push_back(fmt::format("authentication with {} failed", address()));
    }
    // Database 0 is the server's default, so no SELECT is sent for it.
    if (ep.db != 0) {
      std::string db = std::to_string(ep.db);
      format({"SELECT", db});
      refused.push_back(fmt::format("cannot select database {} on {}", ep.db, address()));
    }
    if (commands.empty()) co_return std::nullopt;
    std::string all;
    for (auto& c : commands) all += c;
    // All login commands go out in one write. Their replies are then read in the same order as the
    // messages in refused.
    auto [ec, _] = co_await write_all(link, asio::buffer(all));
    if (ec)
      co_return RedisError(Kind::kConnect,
                           fmt::format("cannot connect to {}: {}", address(), error_text(ec)));
    for (const std::string& what : refused) {
      std::string error;
      Reply r = co_await read_reply(link, error);
      // A transport or parse failure becomes a connect error. An error reply gets the matching
      // message from refused; for example, a wrong password gives "authentication with <address>
      // failed: " followed by the server's text. Any other reply counts as success.
      if (!r)
        co_return RedisError(Kind::kConnect,
                             fmt::format("cannot connect to {}: {}", address(), error));
      if (r->type == REDIS_REPLY_ERROR)
        co_return RedisError(Kind::kConnect,
                             fmt::format("{}: {}", what, std::string_view(r->str, r->len)));
    }
    co_return std::nullopt;
  }

  // One deadline covers resolving, connecting, the handshake and login together. If it expires
  // before ready, its handler closes the link, which makes the pending step fail; fail_connect
  // then sees timed_out. Cancelling the timer later calls the handler with an error, which it
  // ignores.
  static rt::Task<void> connect(std::shared_ptr<Connection> self, LinkPtr link) {
    const ClientOptions& o = self->options_;
    link->deadline.expires_after(o.timeout);
    link->deadline.async_wait([link](asio::error_code ec) {
      if (!ec && link->open && !link->ready) {
        link->timed_out = true;
        link->close();
      }
    });
    auto cannot = [&](const std::string& why) {
      return RedisError(Kind::kConnect,
                        fmt::format("cannot connect to {}: {}", self->address(), why));
    };
    auto [rec, endpoints] = co_await link->resolver.async_resolve(
        o.endpoint.host, std::to_string(o.endpoint.port), kUse);
    if (rec) co_return self->fail_connect(link, cannot(error_text(rec)));
    // Tries each resolved address in turn until one accepts.
    auto [cec, _] = co_await asio::async_connect(link->socket(), endpoints, kUse);
    if (cec) co_return self->fail_connect(link, cannot(error_text(cec)));
    asio::error_code ignored;
    // These options only tune the socket, so their failures are ignored: no_delay stops small
    // pipelined commands from being held back.
    link->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    link->socket().set_option(asio::socket_base::keep_alive(true), ignored);
    if (link->tls) {
      std::string err = co_await self->tls_handshake(*link);
      if (!err.empty()) co_return self->fail_connect(link, RedisError(Kind::kConnect, err));
    }
    if (auto err = co_await self->login(*link)) co_return self->fail_connect(link, *err);
    // shutdown, a time-out or a replaced link may have closed the link during login. For a
    // replaced link, fail_connect returns at once.
    if (!link->open || link != self->link_) co_return self->fail_connect(link, cannot("closed"));
    link->deadline.cancel();
    link->ready = true;
    // The reader starts before anything is written, so every reply has a consumer.
    asio::co_spawn(self->strand_, read_loop(self, link), asio::detached);
    if (!self->queued_.empty()) {
      link->writing = true;
      asio::co_spawn(self->strand_, write_loop(self, link), asio::detached);
    }
  }

  // Each pass moves every queued waiter, in submission order, into inflight_ and its command into
  // one batch. That order is the one replies are paired in. Calls queued during the write go out
  // in the next pass. A write error closes the link through fail_link, which ends the loop.
  static rt::Task<void> write_loop(std::shared_ptr<Connection> self, LinkPtr link) {
    std::string batch;
    while (link->open && !self->queued_.empty()) {
      batch.clear();
      for (auto& w : self->queued_) {
        batch += w->command;
        w->command = std::string();
        w->sent.store(true, std::memory_order_release);
        self->inflight_.push_back(std::move(w));
      }
      self->queued_.clear();
      auto [ec, _] = co_await write_all(*link, asio::buffer(batch));
      if (ec) {
        self->fail_link(link, RedisError(Kind::kIo, fmt::format("connection to {} lost: {}",
                                                                self->address(), error_text(ec))));
      }
    }
    link->writing = false;
  }

  static rt::Task<void> read_loop(std::shared_ptr<Connection> self, LinkPtr link) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await read_some(*link, asio::buffer(buf));
      // Checked before ec: a read aborted by a deliberate close ends quietly instead of failing
      // the link again.
      if (!link->open) co_return;
      if (ec) {
        co_return self->fail_link(
            link, RedisError(Kind::kIo, fmt::format("connection to {} lost: {}", self->address(),
                                                    error_text(ec))));
      }
      redisReaderFeed(link->reader.get(), buf.data(), n);
      // One read may carry several replies, or only part of one. Every complete reply is drained
      // here, and a partial one waits in the reader for more bytes.
      for (;;) {
        void* r = nullptr;
        if (redisReaderGetReply(link->reader.get(), &r) != REDIS_OK) {
          co_return self->fail_link(
              link,
              RedisError(Kind::kProtocol, fmt::format("unreadable reply from {}: {}",
                                                      self->address(), link->reader->errstr)));
        }
        if (r == nullptr) break;
        Reply reply(static_cast<redisReply*>(r));
        // A reply with no call waiting means the two sides disagree on order, so the link is
        // dropped.
        if (self->inflight_.empty()) {
          co_return self->fail_link(
              link, RedisError(Kind::kProtocol,
                               fmt::format("unexpected reply from {}", self->address())));
        }
        std::shared_ptr<Waiter> w = std::move(self->inflight_.front());
        self->inflight_.pop_front();
        finish(w, std::move(reply));
      }
    }
  }

  const ClientOptions options_;
  const std::shared_ptr<asio::ssl::context> ssl_;  // null for plain TCP
  rt::Strand strand_;
  LinkPtr link_;  // the connection being made or in use; null when there is none
  std::deque<std::shared_ptr<Waiter>> queued_;    // not yet written
  std::deque<std::shared_ptr<Waiter>> inflight_;  // written on link_, replies pending in order
  bool closed_ = false;
};

namespace {

// The model client's roots: the operating system's, found where the system keeps them (or
// where SSL_CERT_FILE / SSL_CERT_DIR say), plus the extra PEM bundle.
std::shared_ptr<asio::ssl::context> make_tls_context(const ClientOptions& o) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  const http::SystemRoots system = http::SystemRoots::find();
  asio::error_code ec;
  if (!system.file.empty()) ctx->load_verify_file(system.file, ec);
  // The directory list is colon-separated and empty entries are skipped: "a::b" adds "a" and "b",
  // and a trailing colon adds nothing. Load errors all land in ec, which is never checked.
  if (!system.dir.empty()) {
    size_t start = 0;
    while (start <= system.dir.size()) {
      size_t end = system.dir.find(':', start);
      if (end == std::string::npos) end = system.dir.size();
      if (end > start) ctx->add_verify_path(system.dir.substr(start, end - start), ec);
      start = end + 1;
    }
  }
  if (o.extra_ca_file) {
    // If the extra bundle cannot be loaded, only the system roots are used.
    if (auto roots = http::ExtraRoots::load(*o.extra_ca_file)) roots->add_to(ctx->native_handle());
  }
  return ctx;
}

rt::Task<Result> do_call(std::shared_ptr<Connection> conn, std::string command) {
  // The timer is armed before the call is posted, so the time-out covers connecting as well as the
  // reply.
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  w->command = std::move(command);
  w->timer.expires_after(conn->options().timeout);
  asio::post(conn->strand(), [conn, w] { conn->submit(w); });
  auto [ec] = co_await w->timer.async_wait(kUse);
  // done set means finish ran and cancelled the timer, so a result is present.
  if (w->done) co_return std::move(*w->result);
  w->done = true;
  // No error means the timer expired. An error with done unset means the awaiting coroutine was
  // cancelled, and that surfaces as a thrown operation_aborted.
  bool timed_out = !ec;
  // done is set before abandon is posted, so a reply arriving in between is ignored by finish.
  asio::post(conn->strand(), [conn, w, timed_out] { conn->abandon(w, timed_out); });
  if (!timed_out)
    throw asio::system_error(asio::error::make_error_code(asio::error::operation_aborted));
  const ClientOptions& o = conn->options();
  if (w->sent.load(std::memory_order_acquire)) {
    co_return std::unexpected(RedisError(
        Kind::kTimeout,
        fmt::format("no reply from {} within {}", o.endpoint.address(), seconds_text(o.timeout))));
  }
  co_return std::unexpected(
      RedisError(Kind::kTimeout, fmt::format("cannot connect to {} within {}", o.endpoint.address(),
                                             seconds_text(o.timeout))));
}

}  // namespace

std::shared_ptr<Client> Client::create(ClientOptions options) {
  std::shared_ptr<asio::ssl::context> ssl;
  // Only TLS endpoints get a context, and each connection gets its own.
  if (options.endpoint.tls) ssl = make_tls_context(options);
  return std::shared_ptr<Client>(
      new Client(std::make_shared<Connection>(std::move(options), std::move(ssl))));
}

Client::Client(std::shared_ptr<Connection> c)
    : conn_(std::move(c)), generation_(rt::process_generation()) {}

Client::~Client() {
  // In a forked child, the parent's Connection belongs to the parent's strand and threads. Leaking
  // one reference keeps it from being destroyed or shut down here.
  if (generation_ != rt::process_generation()) {
    new std::shared_ptr<Connection>(std::move(conn_));  // the parent's: leaked, see connection()
    return;
  }
  // The lambda's copy of conn_ keeps the Connection alive until shutdown runs on its strand.
  asio::post(conn_->strand(), [c = conn_] { c->shutdown(); });
}

std::shared_ptr<Connection> Client::connection() const {
  std::lock_guard lock(mu_);
  const uint64_t generation = rt::process_generation();
  // A new process generation means this process was forked. The child gets a fresh Connection with
  // the same options and a new TLS context, and the parent's is leaked as in the destructor.
  if (generation_ != generation) [[unlikely]] {
    ClientOptions options = conn_->options();
    std::shared_ptr<asio::ssl::context> ssl;
    if (options.endpoint.tls) ssl = make_tls_context(options);
    new std::shared_ptr<Connection>(std::move(conn_));
    conn_ = std::make_shared<Connection>(std::move(options), std::move(ssl));
    generation_ = generation;
  }
  return conn_;
}

// Goes through connection(), so in a forked child the first call can also replace the connection.
const Endpoint& Client::endpoint() const { return connection()->options().endpoint; }

rt::Task<std::expected<Reply, RedisError>> Client::call(
    std::span<const std::string_view> args) const {
  // Formatted here, before the task starts: `args` need not outlive this call.
  constexpr size_t kInline = 8;
  const char* argv_inline[kInline];
  size_t lens_inline[kInline];
  std::vector<const char*> argv_heap;
  std::vector<size_t> lens_heap;
  const char** argv = argv_inline;
  size_t* lens = lens_inline;
  // Up to eight arguments (a SET with its key and value uses three) fit the stack arrays. More
  // switch to heap vectors.
  if (args.size() > kInline) {
    argv_heap.resize(args.size());
    lens_heap.resize(args.size());
    argv = argv_heap.data();
    lens = lens_heap.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv, lens);
  std::string command(out, static_cast<size_t>(n));
  redisFreeCommand(out);
  // The connection is chosen now, when call runs, not when the returned task is awaited.
  return do_call(connection(), std::move(command));
}

}  // namespace bw::redis
