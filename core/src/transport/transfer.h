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
#include <utility>

#include "runtime/runtime.h"
#include "transport/direct.h"
#include "transport/http_client.h"
#include "transport/tls_roots.h"

namespace bw::http {

class Engine;

inline Error cancelled_error() { return Error{ErrorKind::kCancelled, "request cancelled"}; }

template <class R>
using Completion = std::move_only_function<void(R)>;

// A completion that can be taken exactly once: delivering takes it, so whichever ending comes
// second finds it empty and delivers nothing.
template <class R>
class TakeOnce {
 public:
  TakeOnce() = default;
  explicit TakeOnce(Completion<R> f) : f_(std::move(f)) {}
  explicit operator bool() const { return static_cast<bool>(f_); }
  // Hands `result` to the completion if it is still here.
  void deliver(R result) {
    if (!f_) return;
    std::exchange(f_, nullptr)(std::move(result));
  }

 private:
  Completion<R> f_;
};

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

// One exchange as a small state machine. It is kWaiting until the awaited result goes out
// (kWhole: the response; kStream: the final status and headers), kStreaming while a stream's
// body flows, and kEnded once the exchange is over. Every ending goes through fail() or
// finish(): the first one ends the transfer, later ones find nothing to do. The awaited result
// and each body wait are TakeOnce completions, so neither can be delivered twice.
class Transfer {
 public:
  enum class Mode { kWhole, kStream };
  using Outcome = std::expected<Response, Error>;
  using BlockOutcome = std::expected<std::optional<std::string>, Error>;

  Transfer(std::shared_ptr<Client::State> client, Request request, Mode mode)
      : client_(std::move(client)), request_(std::move(request)), mode_(mode) {}
  ~Transfer();

  Mode mode() const { return mode_; }
  // Checks the request before anything is queued.
  std::optional<Error> validate() const;

  // Everything below runs on the strand of the engine that started the transfer.

  // The engine that started it, nullptr before.
  const Engine* engine() const { return engine_; }
  // Takes the completion of the awaited result and configures the easy handle for `engine`.
  // An error means nothing was started: the caller ends the transfer with fail().
  std::optional<Error> begin(const Engine* engine, Completion<Outcome> done);
  CURL* easy() const { return easy_; }

  // The endings, called once the easy handle has left the multi handle (or never joined it).
  // A failure before the result went out is the result; after it, a stream's reader gets it
  // once its buffered data is read. Only the first ending counts.
  void fail(Error error);
  void finish(CURLcode code);  // curl's verdict

  // Streaming: waits `id` for the next block, the end or the error.
  void wait(Completion<BlockOutcome> done, uint64_t id);
  // Completes the wait `id` with kCancelled if it is still pending.
  void cancel_wait(uint64_t id);

 private:
  enum class Phase { kWaiting, kStreaming, kEnded };

  static size_t on_header_line(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);

  std::optional<Error> setup();
  void complete(long status);
  // Releases the handle; the state that waits for a reader stays.
  void end();
  Error error_for(CURLcode code) const;
  void deliver_headers();
  // Streaming: hands buffered data, the end or the error to the waiting reader.
  void feed_waiter();

  std::shared_ptr<Client::State> client_;
  const Engine* engine_ = nullptr;
  Request request_;
  Mode mode_;
  Phase phase_ = Phase::kWaiting;
  TakeOnce<Outcome> result_;
  CURL* easy_ = nullptr;
  std::shared_ptr<const HeaderList> header_list_;  // released with the easy handle
  char errbuf_[CURL_ERROR_SIZE] = {};
  Response response_;
  // The reported answer's header section has ended: what curl passes on as header lines now
  // are the trailer fields of a chunked body, which are not the answer's headers.
  bool head_ended_ = false;

  // Streaming state.
  std::string buffered_;
  bool paused_ = false;
  std::optional<Error> final_error_;  // reported once, then the stream reads as ended
  TakeOnce<BlockOutcome> waiter_;
  uint64_t waiter_id_ = 0;
};

}  // namespace bw::http
