// A streamed chat completion: the response body turned into completion chunks.
//
// Thread safety: a ChunkStream is used by one reader at a time (read_more is not reentrant);
// the reader may move between threads between calls.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "client/async_client.h"
#include "runtime/runtime.h"
#include "streaming/line_splitter.h"
#include "streaming/sse.h"
#include "transport/http_client.h"

namespace bw::streaming {

class ChunkStream {
 public:
  explicit ChunkStream(std::shared_ptr<http::BodyStream> body) : body_(std::move(body)) {}

  struct Batch {
    std::vector<ChunkResult> items;  // chunks and error items, in body order
    bool ended = false;              // the body is finished: no item follows these
    bool aborted = false;            // the wait was cancelled; nothing was consumed
  };

  // Reads body blocks until at least one item is complete or the body ends. A read error
  // is an error item (Timeout or Network); the body then normally ends on the next read,
  // and the cut-off line it leaves is dropped rather than parsed. Invalid UTF-8 is a Stream
  // error item ("Invalid UTF-8: ...") and that block is dropped.
  rt::Task<Batch> read_more();

  // The body's final status (for tests and diagnostics).
  long status() const { return body_->status(); }

 private:
  std::shared_ptr<http::BodyStream> body_;
  LineSplitter splitter_;
  bool failed_ = false;  // a read error was reported
};

// POST {base_url}/chat/completions with "stream": true. Resolves once the response headers
// are in: a stream for a 2xx status, else the error read from the whole error body. The
// client's total time limit covers the whole exchange, body included.
rt::Task<std::expected<std::shared_ptr<ChunkStream>, WickError>> chat_completions_stream(
    AsyncWickClient client, ChatCompletionRequest request);

}  // namespace bw::streaming
