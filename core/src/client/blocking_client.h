// The blocking client: the asynchronous client's operations run on the background runtime
// while the calling thread waits.
//
// Must not be called from a runtime thread (it would wait on the pool it occupies). The
// Python binding does not use these waits: it runs the asynchronous operations through its
// own wait, which releases the interpreter lock and answers Ctrl-C.
#pragma once

#include <expected>
#include <future>
#include <memory>

#include "client/async_client.h"

namespace bw {

// Runs `task` on the background runtime and waits for its result. An exception escaping
// the task becomes Internal.
template <class T>
std::expected<T, WickError> block_on(rt::Task<std::expected<T, WickError>> task) {
  // Shared with the completion: the waiter may return (and drop its reference) while the
  // runtime thread is still inside set_value.
  auto done = std::make_shared<std::promise<std::expected<T, WickError>>>();
  auto result = done->get_future();
  rt::spawn<std::expected<T, WickError>>(
      std::move(task), [done](std::exception_ptr e, std::expected<T, WickError> v) {
        if (e) {
          done->set_value(std::unexpected(WickError::internal("operation failed")));
        } else {
          done->set_value(std::move(v));
        }
      });
  return result.get();
}

class WickClient {
 public:
  static std::expected<WickClient, WickError> with_config(WickConfig config) {
    auto inner = AsyncWickClient::with_config(std::move(config));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return WickClient(std::move(*inner));
  }

  const AsyncWickClient& async_client() const { return inner_; }
  const WickConfig& config() const { return inner_.config(); }

  std::expected<ChatCompletion, WickError> chat_completions(ChatCompletionRequest request) const {
    return block_on(inner_.chat_completions(std::move(request)));
  }
  std::expected<EmbeddingResponse, WickError> embeddings(EmbeddingRequest request) const {
    return block_on(inner_.embeddings(std::move(request)));
  }
  std::expected<ModelList, WickError> list_models() const {
    return block_on(inner_.list_models());
  }

 private:
  explicit WickClient(AsyncWickClient inner) : inner_(std::move(inner)) {}
  AsyncWickClient inner_;
};

}  // namespace bw
