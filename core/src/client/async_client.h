// The asynchronous client for OpenAI-compatible model servers.
//
// A client is immutable after construction. Copies are cheap: they share the configuration
// and the HTTP client (with its connection pool). Every operation takes what it needs when it
// is called (the request is built then, and the HTTP transfer keeps the connection pool
// alive), so the object it was called on may go away before the returned task runs.
// Thread safety: any thread may call any method at any time.
//
// Streaming and retries build on the public pieces here: url(), post_request(), send() and
// the helpers of client/transport_helpers.h.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/wick_config.h"
#include "error/wick_error.h"
#include "json/json.h"
#include "runtime/runtime.h"
#include "transport/http_client.h"
#include "types/chat.h"
#include "types/embeddings.h"
#include "types/models.h"

namespace bw {

// The blocking form of a call: its result when the exchange could run on the calling thread
// (http::Client::send_here), else the task that makes it on the runtime.
template <class T>
using Here = std::variant<std::expected<T, WickError>, rt::Task<std::expected<T, WickError>>>;

class AsyncWickClient {
 public:
  // Builds the HTTP client (proxies from the environment, BRASSWICK_EXTRA_CA_FILE, the total
  // time limit). Fails only when the HTTP client cannot be built, with Internal
  // "Failed to build HTTP client", which callers treat as fatal.
  static std::expected<AsyncWickClient, WickError> with_config(WickConfig config);

  const WickConfig& config() const { return *config_; }
  const std::shared_ptr<http::Client>& http() const { return http_; }

  // POST {base_url}/chat/completions.
  rt::Task<std::expected<ChatCompletion, WickError>> chat_completions(
      ChatCompletionRequest request) const;
  // POST {base_url}/embeddings.
  rt::Task<std::expected<EmbeddingResponse, WickError>> embeddings(EmbeddingRequest request) const;
  // GET {base_url}/models.
  rt::Task<std::expected<ModelList, WickError>> list_models() const;

  // The same calls for a thread that may wait (never an I/O worker of the runtime): made on
  // the calling thread where they can be, checking `interrupt` while they wait.
  Here<ChatCompletion> chat_completions_here(ChatCompletionRequest request,
                                             http::Interrupt interrupt) const;
  Here<EmbeddingResponse> embeddings_here(EmbeddingRequest request,
                                          http::Interrupt interrupt) const;
  Here<ModelList> list_models_here(http::Interrupt interrupt) const;

  // base_url followed by `path`: no slash is added or removed.
  std::string url(std::string_view path) const;
  // A POST of `body` to `path` with the standard headers and the default metadata merged in.
  // Fails with the errors of build_headers, or Timeout when the configured limit is zero.
  std::expected<http::Request, WickError> post_request(std::string_view path, Json body) const;
  // The POST of a chat completion: the request's body and its extra headers, checked
  // like default headers (Config error naming the header).
  std::expected<http::Request, WickError> chat_post(const ChatCompletionRequest& request) const;
  // A GET of `path` with the standard headers; fails as post_request does.
  std::expected<http::Request, WickError> get_request(std::string_view path) const;
  // Sends `request`; the body of a 2xx response, or the error for a transport failure or
  // any other status.
  rt::Task<std::expected<std::string, WickError>> send(http::Request request) const;

  // The calls above in parts, for a caller that drives the HTTP exchange itself (an event
  // loop's thread): the request of each, and its result from the exchange's outcome.
  using HttpOutcome = std::expected<http::Response, http::Error>;
  template <class T>
  using Result = std::expected<T, WickError> (*)(HttpOutcome);
  std::expected<http::Request, WickError> embeddings_post(const EmbeddingRequest& request) const;
  std::expected<http::Request, WickError> models_get() const;
  static std::expected<ChatCompletion, WickError> chat_result(HttpOutcome outcome);
  static std::expected<EmbeddingResponse, WickError> embeddings_result(HttpOutcome outcome);
  static std::expected<ModelList, WickError> models_result(HttpOutcome outcome);
  // The call of `request` on the runtime, after `redirects` followed elsewhere; its result
  // made by `result` (one of the three above).
  template <class T>
  rt::Task<std::expected<T, WickError>> send_call(std::expected<http::Request, WickError> request,
                                                  Result<T> result,
                                                  http::Redirects redirects = {}) const;

 private:
  AsyncWickClient(std::shared_ptr<const WickConfig> config, std::shared_ptr<http::Client> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  std::shared_ptr<const WickConfig> config_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace bw
