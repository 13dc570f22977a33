/*
 * Builds clients and sends their requests either over the direct HTTP path or through the
 * process-wide curl engine. Client::send validates a request, then asks direct_route whether it
 * may bypass curl: if so, send_direct runs it and is handed a fallback that wraps a request in a
 * kWhole Transfer; otherwise run starts that Transfer on the engine at once. Streams always go
 * through curl: open_stream awaits a kStream Transfer's headers, and each BodyStream::next_block
 * then waits for one body block under a fresh waiter id. Cancelling any of these awaits aborts the
 * transfer or abandons the block wait.
 */
#include "transport/http_client.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "transport/direct.h"
#include "transport/engine.h"

namespace bw::http {
namespace {

// Method names and header names must consist only of these token characters: letters, digits and
// the listed symbols. Any other byte, such as a space, colon or control character, rejects the
// whole name.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

using Outcome = std::expected<Response, Error>;
using BlockOutcome = std::expected<std::optional<std::string>, Error>;

// Starts `transfer` when awaited and waits for its response (kWhole) or its headers (kStream).
// Cancelling the wait aborts the transfer. Not a coroutine itself: a request in flight carries
// only the frame of the initiation, which matters when thousands are held open at once.
rt::Task<Outcome> run(std::shared_ptr<Transfer> transfer) {
  auto initiation = [transfer = std::move(transfer)](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot is connected before start is posted, so a cancellation that arrives at any later
      // point reaches abort; abort does nothing to a transfer the engine has already finished.
      slot.assign([transfer](asio::cancellation_type) { Engine::instance().abort(transfer); });
    }
    // Engine::start only posts to the strand, so this returns at once; the result comes back
    // through the Completion that wrap_handler builds, exactly once.
    Engine::instance().start(transfer, wrap_handler<Outcome>(std::move(handler)));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
}

// Lets send return a ready failed Task for an invalid request without send itself having to be a
// coroutine.
rt::Task<Outcome> failed(Error error) { co_return std::unexpected(std::move(error)); }

rt::Task<bool> sent(std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->send(std::move(request));
  co_return response.has_value();
}

void ignore_outcome(std::exception_ptr, bool) {}

}  // namespace

void send_and_forget(std::shared_ptr<Client> client, Request request) {
  // The spawned task's result and any exception it throws are both discarded by ignore_outcome.
  rt::spawn<bool>(sent(std::move(client), std::move(request)), &ignore_outcome);
}

ClientOptions ClientOptions::from_env() {
  ClientOptions o;
  o.proxy = ProxySettings::from_env();
  if (const char* ca = std::getenv("BRASSWICK_EXTRA_CA_FILE"); ca != nullptr) o.extra_ca_file = ca;
  return o;
}

std::expected<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->system_roots = SystemRoots::find();
  if (state->options.extra_ca_file) {
    state->extra_roots = ExtraRoots::load(*state->options.extra_ca_file);
  }
  // Initialises libcurl before the first share handle.
  state->share_engine = &Engine::instance();
  // On failure the new State is dropped here; its destructor sees a null share and cleans up
  // nothing.
  state->share = new_connection_pool();
  if (state->share == nullptr) {
    return std::unexpected(Error{ErrorKind::kNetwork, "could not create a connection pool"});
  }
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

CURLSH* new_connection_pool() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  // Connections, DNS answers and TLS sessions are shared by every transfer of this client. If any
  // of the three options is refused, the share is freed and nullptr is returned, so create reports
  // the failure.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return nullptr;
    }
  }
  return share;
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return state_->options; }

rt::Task<std::expected<Response, Error>> Client::send(Request request) {
  return send(std::move(request), Redirects{});
}

const std::shared_ptr<DirectPool>& Client::direct_pool() const { return state_->direct; }

rt::Task<std::expected<Response, Error>> Client::send(Request request, Redirects redirects) {
  if (auto error = validate_request(request)) return failed(std::move(*error));
  if (auto route = direct_route(state_->options, request)) {
    // Capturing state_ keeps the client's State, and with it the curl share, alive for a redirect
    // that has to leave the direct path.
    auto via_curl = [state = state_](Request r) {
      return run(std::make_shared<Transfer>(std::move(state), std::move(r),
                                            Transfer::Mode::kWhole));
    };
    // Aliasing constructor: points at the options while keeping the whole State alive for as long
    // as send_direct holds it.
    std::shared_ptr<const ClientOptions> options(state_, &state_->options);
    return send_direct(state_->direct, std::move(options), std::move(request), std::move(*route),
                       std::move(via_curl), std::move(redirects));
  }
  return run(std::make_shared<Transfer>(state_, std::move(request), Transfer::Mode::kWhole));
}

std::optional<std::expected<Response, Error>> Client::send_here(Request& request,
                                                                Interrupt interrupt) {
  if (auto error = validate_request(request)) return std::unexpected(std::move(*error));
  // A std::nullopt from here tells the caller that the request must go through curl; a validation
  // failure is returned as an Outcome instead.
  return http::send_here(state_->options, *state_->direct, request, interrupt);
}

rt::Task<std::expected<std::shared_ptr<BodyStream>, Error>> Client::open_stream(Request request) {
  auto transfer = std::make_shared<Transfer>(state_, std::move(request), Transfer::Mode::kStream);
  // A transfer that fails its own checks is reported without ever reaching the engine.
  if (auto error = transfer->validate()) co_return std::unexpected(std::move(*error));
  Outcome head = co_await run(transfer);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return std::make_shared<BodyStream>(std::move(transfer), head->status,
                                         std::move(head->headers));
}

BodyStream::BodyStream(std::shared_ptr<Transfer> transfer, long status, Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

// Dropping an unread stream stops its transfer; if the transfer has already ended, abort leaves it
// alone.
BodyStream::~BodyStream() { Engine::instance().abort(std::move(transfer_)); }

std::optional<std::string_view> BodyStream::header(std::string_view name) const {
  return find_header(headers_, name);
}

rt::Task<std::expected<std::optional<std::string>, Error>> BodyStream::next_block() {
  std::shared_ptr<Transfer> transfer = transfer_;
  // Each wait gets its own id, so a late cancellation of an earlier wait cannot abandon a newer
  // one.
  uint64_t id = ++next_waiter_id_;
  auto initiation = [transfer, id](auto handler) {  // a named local: see run()
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([transfer, id](asio::cancellation_type) {
        Engine::instance().cancel_wait(transfer, id);
      });
    }
    Engine::instance().next_block(transfer, wrap_handler<BlockOutcome>(std::move(handler)), id);
  };
  BlockOutcome outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(BlockOutcome)>(
          std::move(initiation), asio::use_awaitable);
  co_return outcome;
}

std::optional<Error> validate_request(const Request& request) {
  // The method is checked with the header-name rules, so it must be a non-empty token; "GET"
  // passes, while "GET " fails on the space.
  if (request.method.empty() || check_header_name(request.method)) {
    return Error{ErrorKind::kInvalidRequest, "invalid HTTP method"};
  }
  for (unsigned char c : request.url) {
    // Only C0 control bytes and DEL are rejected. A space (0x20) and bytes of 0x80 or above pass
    // through to the transport unchanged.
    if (c < 0x20 || c == 0x7f) {
      return Error{ErrorKind::kInvalidRequest, "URL contains a control character"};
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (auto why = check_header_name(name)) {
      return Error{ErrorKind::kInvalidRequest, *why};
    }
    if (auto why = check_header_value(value)) {
      return Error{ErrorKind::kInvalidRequest, fmt::format("header '{}': {}", name, *why)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_header_name(std::string_view name) {
  if (name.empty()) return "invalid HTTP header name: empty";
  for (unsigned char c : name) {
    if (!is_tchar(c)) return "invalid HTTP header name";
  }
  return std::nullopt;
}

std::optional<std::string> check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // A horizontal tab is allowed, but CR (0x0d) and LF are not, so a value such as "a\r\nX: y"
    // fails before it can inject a header line.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
  }
  return std::nullopt;
}

}  // namespace bw::http
