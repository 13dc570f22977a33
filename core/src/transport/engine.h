// The process-wide libcurl multi engine and the transfers it runs.
//
// Everything that touches curl (the multi handle, easy handles, share handles, the socket
// watchers and the timer) is confined to one strand of the runtime. Public entry points may
// be called from any thread; they post to the strand. Results leave the strand only through
// the Completion callbacks, which post to the waiting operation's own executor.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/runtime.h"
#include "transport/http_client.h"
#include "transport/tls_roots.h"

namespace bw::http {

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

struct Client::State {
  ClientOptions options;
  std::shared_ptr<const ExtraRoots> extra_roots;  // null: system roots only
  CURLSH* share = nullptr;                        // connection pool, DNS cache, TLS sessions
  ~State();                                       // hands the share to the strand for cleanup
};

// One HTTP exchange. Created on the caller's thread, then owned by the engine while it runs;
// all members below the constructor are strand-confined.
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
  friend class BodyStream;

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
  Request request_;
  Mode mode_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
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

class Engine {
 public:
  static Engine& instance();

  const rt::Strand& strand() const { return strand_; }

  // Any thread. Queues the transfer; failures are delivered through its completion.
  void start(std::shared_ptr<Transfer> transfer);
  // Any thread. Stops the transfer if it is still running and completes whatever waits on it
  // with kCancelled.
  void abort(std::shared_ptr<Transfer> transfer);
  // Any thread. Waits for the next body block of a streaming transfer.
  void next_block(std::shared_ptr<Transfer> transfer,
                  Completion<std::expected<std::optional<std::string>, Error>> done,
                  uint64_t waiter_id);
  // Any thread. Abandons the wait `waiter_id` if it is still pending.
  void cancel_wait(std::shared_ptr<Transfer> transfer, uint64_t waiter_id);

  // Strand only.
  void remove(Transfer* transfer);
  void resume(Transfer* transfer);

 private:
  struct Watcher;

  Engine();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);

  void set_timer(long timeout_ms);
  void arm(const std::shared_ptr<Watcher>& w, bool write);
  void drop_watcher(curl_socket_t fd);
  void socket_action(curl_socket_t fd, int mask);
  void drain_messages();

  CURLM* multi_ = nullptr;
  rt::Strand strand_;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;

  friend class Transfer;
  friend struct Client::State;
};

}  // namespace bw::http
