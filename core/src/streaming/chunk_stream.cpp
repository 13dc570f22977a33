/*
 * Turns an HTTP response body into batches of parsed server-sent-event chunks, and opens such a
 * body for a streaming chat completion. read_more feeds blocks through the line splitter until at
 * least one item is complete or the body ends. A cancelled read returns an aborted batch; any
 * other read error becomes an error item and sets failed_, so the final partial line is dropped at
 * the end. chat_completions_stream sends the request and, on a non-2xx status, reads the whole
 * body to build the error.
 */
#include "streaming/chunk_stream.h"

#include "client/transport_helpers.h"

namespace bw::streaming {

rt::Task<ChunkStream::Batch> ChunkStream::read_more() {
  Batch batch;
  auto emit = [&batch](std::string_view line) {
    if (auto item = parse_sse_line(line)) batch.items.push_back(std::move(*item));
  };
  while (batch.items.empty()) {
    auto block = co_await body_->next_block();
    if (!block) {
      if (block.error().kind == http::ErrorKind::kCancelled) {
        batch.aborted = true;
        co_return batch;
      }
      failed_ = true;
      batch.items.push_back(std::unexpected(from_http_error(block.error())));
      // Looping on lets the loop end because items is now non-empty.
      continue;
    }
    if (!*block) {
      if (failed_) {
        splitter_.clear();
      } else {
        // The last line, lacking a newline, is parsed only when no read failed.
        emit(splitter_.rest());
        if (auto fault = splitter_.unfinished_character()) {
          batch.items.push_back(std::unexpected(WickError::stream("Invalid UTF-8: " + *fault)));
        }
        splitter_.clear();
      }
      batch.ended = true;
      co_return batch;
    }
    if (auto fault = splitter_.feed(**block, emit)) {
      batch.items.push_back(std::unexpected(WickError::stream("Invalid UTF-8: " + *fault)));
    }
  }
  co_return batch;
}

rt::Task<std::expected<std::shared_ptr<ChunkStream>, WickError>> chat_completions_stream(
    AsyncWickClient client, ChatCompletionRequest request) {
  request.stream = true;
  auto http_request = client.chat_post(request);
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  auto body = co_await client.http()->open_stream(std::move(*http_request));
  if (!body) co_return std::unexpected(from_http_error(body.error()));
  long status = (*body)->status();
  if (status < 200 || status > 299) {
    std::string text;
    for (;;) {
      auto block = co_await (*body)->next_block();
      if (!block) co_return std::unexpected(from_http_error(block.error()));
      // An empty inner value marks the end of the error body.
      if (!*block) break;
      text += **block;
    }
    co_return std::unexpected(extract_api_error(status, text));
  }
  co_return std::make_shared<ChunkStream>(std::move(*body));
}

}  // namespace bw::streaming
