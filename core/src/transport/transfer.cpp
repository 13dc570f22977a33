#include "transport/transfer.h"

#include <fmt/format.h>

#include "text/ascii.h"
#include "transport/engine.h"

namespace bw::http {
namespace {

// Body bytes held for a slow stream reader before the transfer is paused. One more network
// block (at most the request's receive buffer) may land on top of it.
constexpr size_t kMaxBuffered = 64 * 1024;
constexpr long kMaxRedirects = 10;
// Receive buffers when the request leaves the choice to us (see Request::receive_buffer). A
// whole exchange mostly waits and then reads a small answer; a stream reads all its life,
// and each read is handed to its consumer, so fewer, larger reads keep it cheaper.
constexpr long kWholeReceiveBuffer = 1024;
constexpr long kStreamReceiveBuffer = 4096;
// curl copies a request body of more than 64 KiB through an upload buffer that it keeps until
// the answer has arrived. Its 64 KiB default would stay with every long prompt in flight;
// the smallest size curl accepts costs only more writes to the socket while sending.
constexpr long kUploadBuffer = 16 * 1024;

ErrorKind kind_for(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::kInvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kNetwork;
  }
}


}  // namespace

HeaderList::HeaderList(Headers h, bool body) : headers(std::move(h)), sends_body(body) {
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Keep curl from adding a form content type or waiting for "100 Continue".
  if (sends_body && !find_header(headers, "Content-Type").has_value()) {
    list = curl_slist_append(list, "Content-Type:");
  }
  if (!find_header(headers, "Expect").has_value()) list = curl_slist_append(list, "Expect:");
}

Transfer::~Transfer() {
  // Normally released on the strand when the transfer ends; this covers a transfer whose
  // start was never run (the runtime is shutting down). The list outlives the handle.
  // In a child process the handle of a transfer started by the parent stays with the parent.
  if (easy_ != nullptr && engine_ == Engine::current()) {
    asio::post(Engine::instance().strand(),
               [easy = easy_, list = std::move(header_list_)] { curl_easy_cleanup(easy); });
  }
}

std::optional<Error> Transfer::validate() const { return validate_request(request_); }

std::optional<Error> Transfer::begin(const Engine* engine, Completion<Outcome> done) {
  engine_ = engine;
  result_ = TakeOnce<Outcome>(std::move(done));
  return setup();
}

std::optional<Error> Transfer::setup() {
  if (client_->share_engine != engine_) {
    // The client was made before a fork(): its pool holds the parent's connections and is
    // left to the parent (see Client::State).
    CURLSH* fresh = new_connection_pool();
    if (fresh == nullptr) return Error{ErrorKind::kNetwork, "could not create a connection pool"};
    client_->share = fresh;
    client_->share_engine = engine_;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Error{ErrorKind::kNetwork, "could not allocate a transfer"};
  const ClientOptions& opts = client_->options;
  auto set = [this](CURLoption opt, auto value) { curl_easy_setopt(easy_, opt, value); };

  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, client_->share);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  long receive_buffer = request_.receive_buffer;
  if (receive_buffer <= 0) {
    receive_buffer = mode_ == Mode::kStream ? kStreamReceiveBuffer : kWholeReceiveBuffer;
  }
  set(CURLOPT_BUFFERSIZE, receive_buffer);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Always explicit: nullptr also clears the paths libcurl was built with, which belong to the
  // machine it was built on and fail every handshake where they do not exist.
  const SystemRoots& roots = client_->system_roots;
  const char* ca_file = roots.file.empty() ? nullptr : roots.file.c_str();
  const char* ca_dir = roots.dir.empty() ? nullptr : roots.dir.c_str();
  set(CURLOPT_CAINFO, ca_file);
  set(CURLOPT_CAPATH, ca_dir);
  set(CURLOPT_PROXY_CAINFO, ca_file);
  set(CURLOPT_PROXY_CAPATH, ca_dir);
  if (client_->extra_roots) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, this);
    // curl shares one cached certificate store between the handles of a multi handle; the
    // extra roots are added to the store, so it must be private to this handle.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  // Always explicit: "" disables curl's own environment lookup, which ignores HTTP_PROXY.
  std::string proxy = opts.proxy.for_url(request_.url);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, opts.proxy.no_proxy.c_str());
  if (!opts.user_agent.empty()) set(CURLOPT_USERAGENT, opts.user_agent.c_str());
  auto timeout = request_.timeout.value_or(opts.timeout);
  if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  if (curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()) != CURLE_OK) {
    return Error{ErrorKind::kInvalidRequest, "malformed URL"};
  }

  const std::string& m = request_.method;
  bool sends_body = !request_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());  // not copied: request_ outlives the easy
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  auto& shared = client_->last_headers;
  if (!shared || shared->sends_body != sends_body || shared->headers != request_.headers) {
    shared = std::make_shared<const HeaderList>(std::move(request_.headers), sends_body);
  }
  header_list_ = shared;
  set(CURLOPT_HTTPHEADER, header_list_->list);
  // curl has its own copy of the URL and the header lines are in the shared list: ours would
  // only sit in memory for as long as the answer takes. The body is not copied by curl.
  std::string().swap(request_.url);
  Headers().swap(request_.headers);
  return std::nullopt;
}

void Transfer::end() {
  phase_ = Phase::kEnded;
  paused_ = false;
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  header_list_.reset();
}

Error Transfer::error_for(CURLcode code) const {
  std::string message = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code);
  return Error{kind_for(code), std::move(message)};
}

size_t Transfer::on_header_line(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  if (t->phase_ != Phase::kWaiting || t->head_ended_) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): forget the previous one.
    t->response_.headers.clear();
    t->response_.body.clear();
    return len;
  }
  std::string_view content = text::trim_ascii(line);
  if (content.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;  // interim response; the final one follows
    bool followed = status >= 300 && status < 400 && status != 304 &&
                    find_header(t->response_.headers, "Location").has_value();
    if (followed) return len;  // curl follows it; the next response is the one to report
    if (t->mode_ != Mode::kStream) {
      t->head_ended_ = true;
      return len;
    }
    t->response_.status = status;
    t->deliver_headers();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response_.headers.empty()) {
    auto& value = t->response_.headers.back().second;  // obsolete line folding
    value.push_back(' ');
    value.append(content);
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t->response_.headers.emplace_back(std::string(text::trim_ascii(content.substr(0, colon))),
                                    std::string(text::trim_ascii(content.substr(colon + 1))));
  return len;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->mode_ == Mode::kWhole) {
    t->response_.body.append(data, len);
    return len;
  }
  if (t->phase_ == Phase::kWaiting) return len;  // body of a response that is not reported
  if (t->buffered_.size() >= kMaxBuffered) {
    t->paused_ = true;  // curl keeps this block and hands it back once resumed
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffered_.append(data, len);
  t->feed_waiter();
  return len;
}

CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->client_->extra_roots && !t->client_->extra_roots->add_to(ssl_ctx)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

void Transfer::deliver_headers() {
  phase_ = Phase::kStreaming;
  Response head;
  head.status = response_.status;
  head.headers = std::move(response_.headers);
  result_.deliver(std::move(head));
}

void Transfer::fail(Error error) {
  if (phase_ == Phase::kEnded) return;
  bool reported = phase_ == Phase::kStreaming;
  end();
  if (!reported) {
    result_.deliver(std::unexpected(std::move(error)));
    return;
  }
  final_error_ = std::move(error);
  feed_waiter();
}

void Transfer::finish(CURLcode code) {
  if (code != CURLE_OK) {
    fail(error_for(code));
    return;
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  complete(status);
}

void Transfer::complete(long status) {
  if (phase_ == Phase::kEnded) return;
  if (mode_ == Mode::kWhole) {
    end();
    response_.status = status;
    result_.deliver(std::move(response_));
    return;
  }
  if (phase_ == Phase::kWaiting) {
    response_.status = status;  // a body-less answer whose header end we did not see
    deliver_headers();
  }
  end();
  feed_waiter();
}

void Transfer::wait(Completion<BlockOutcome> done, uint64_t id) {
  waiter_ = TakeOnce<BlockOutcome>(std::move(done));
  waiter_id_ = id;
  feed_waiter();
}

void Transfer::cancel_wait(uint64_t id) {
  if (id == waiter_id_) waiter_.deliver(std::unexpected(cancelled_error()));
}

void Transfer::feed_waiter() {
  if (!waiter_) return;
  if (!buffered_.empty()) {
    waiter_.deliver(std::optional<std::string>(std::exchange(buffered_, {})));
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return;
  }
  if (phase_ != Phase::kEnded) return;
  if (final_error_) {
    Error e = std::move(*final_error_);
    final_error_.reset();
    waiter_.deliver(std::unexpected(std::move(e)));
  } else {
    waiter_.deliver(std::optional<std::string>());
  }
}

}  // namespace bw::http
