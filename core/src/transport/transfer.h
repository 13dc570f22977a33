// One HTTP exchange run by the engine, and the per-client state transfers share.
//
// A Transfer is created on the caller's thread, then owned by the engine (engine.h) while it
// runs; everything below its constructor is confined to the engine's strand.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "transport/direct.h"
#include "transport/http_client.h"
#include "transport/tls_roots.h"

namespace bw::http {

class Engine;

inline Error cancelled_error() { return Error{ErrorKind::kCancelled, "request cancelled"}; }

template <class R>
using Completion = std::move_only_function<void(R)>;

// Wraps an Asio completion handler into a Completion: the result is posted to the handler's
// executor, where the handler's cancellation slot is cleared before the handler runs (the slot
// is emitted from that executor, so clearing it there never races an emit).
template <class R, class Handler>
Completion<R> wrap_handler(Handler handler) {
  auto ex = asio::get_associated_executor(handler, rt::io().get_executor());
  return [h = std::move(handler), ex](R result) mutable {
    asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(result));
    });
  };
}

// The header lines of a request as curl takes them. Nearly every request of a client sends
// the same ones (its key and content type), so transfers share one list rather than each
// holding a copy for as long as its answer takes.
struct HeaderList {
  Headers headers;  // what the list was built from
  bool sends_body = false;
  curl_slist* list = nullptr;
  HeaderList(Headers h, bool body);
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
};

// A share handle holding a connection pool, DNS cache and TLS sessions; nullptr when libcurl
// cannot allocate one.
CURLSH* new_connection_pool();

struct Client::State {
  ClientOptions options;
  SystemRoots system_roots;                       // found when the client is made
  std::shared_ptr<const ExtraRoots> extra_roots;  // null: system roots only
  CURLSH* share = nullptr;                        // connection pool, DNS cache, TLS sessions
  // The engine whose process made `share`. A client made before a fork() gets a new pool in
  // the child, whose engine is another: the parent's connections are never reused there, nor
  // closed (a TLS close would write to the parent's session). Strand only, after create().
  const Engine* share_engine = nullptr;
  std::shared_ptr<const HeaderList> last_headers;  // the list most recently built; strand only
  // Keep-alive connections of the requests that bypass curl (transport/direct.h).
  std::shared_ptr<DirectPool> direct = std::make_shared<DirectPool>();
  ~State();  // hands the share to the strand for cleanup, in the process that made it
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class Mode { kWhole, kStream };

  Transfer(std::shared_ptr<Client::State> client, Request request, Mode mode)
      : client_(std::move(client)), request_(std::move(request)), mode_(mode) {}
  ~Transfer();

  Mode mode() const { return mode_; }
  // Checks the request before anything is queued.
  std::optional<Error> validate() const;

  // kWhole: the response or the failure.
  Completion<std::expected<Response, Error>> on_complete;
  // kStream: the final status and headers (Response::body empty), or the failure.
  Completion<std::expected<Response, Error>> on_headers;

 private:
  friend class Engine;

  static size_t on_header_line(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);

  // Configures the easy handle; an error means nothing was started.
  std::optional<Error> setup();
  void finish(CURLcode code);  // the transfer left the multi handle with `code`
  void release_easy();
  Error error_for(CURLcode code) const;
  void deliver_headers();
  // Streaming: hands buffered data, the end or the error to the waiting next_block.
  void feed_waiter();

  std::shared_ptr<Client::State> client_;
  const Engine* engine_ = nullptr;  // the engine that started it (set on its strand)
  Request request_;
  Mode mode_;
  CURL* easy_ = nullptr;
  std::shared_ptr<const HeaderList> header_list_;  // released with the easy handle
  char errbuf_[CURL_ERROR_SIZE] = {};
  Response response_;
  bool headers_done_ = false;
  bool in_multi_ = false;

  // Streaming state.
  std::string buffered_;
  bool paused_ = false;
  bool finished_ = false;
  std::optional<Error> final_error_;  // reported once, then the stream reads as ended
  Completion<std::expected<std::optional<std::string>, Error>> waiter_;
  uint64_t waiter_id_ = 0;
};

}  // namespace bw::http
