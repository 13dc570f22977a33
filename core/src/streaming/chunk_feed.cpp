#include "streaming/chunk_feed.h"

#include <system_error>

namespace bw::streaming {
namespace {

// A reader fault that is not the body's (memory exhaustion and the like) still ends the
// stream for the consumer instead of leaving it waiting.
ChunkStream::Batch failed_batch() {
  ChunkStream::Batch b;
  b.items.push_back(std::unexpected(WickError::internal("stream reader failed")));
  b.ended = true;
  return b;
}

// The transport dropped the read although the feed was not closed (libcurl reports a callback
// abort the same way as our own cancellation). The body is gone; ending the stream with an
// error keeps its consumer from waiting for an end that no read will bring.
ChunkStream::Batch dropped_batch() {
  ChunkStream::Batch b;
  b.items.push_back(std::unexpected(WickError::network("stream read cancelled by the transport")));
  b.ended = true;
  return b;
}

}  // namespace

std::shared_ptr<ChunkFeed> ChunkFeed::start(std::shared_ptr<ChunkStream> stream,
                                            std::function<void()> on_ready) {
  std::shared_ptr<ChunkFeed> feed(new ChunkFeed(std::move(stream), std::move(on_ready)));
  std::shared_ptr<ChunkStream> s;
  {
    std::lock_guard lock(feed->mu_);
    s = feed->claim_pump_locked();
  }
  if (s) feed->launch(std::move(s));
  return feed;
}

std::shared_ptr<ChunkStream> ChunkFeed::claim_pump_locked() {
  if (pumping_ || closed_ || ended_ || !stream_) return nullptr;
  pumping_ = true;
  return stream_;
}

void ChunkFeed::launch(std::shared_ptr<ChunkStream> stream) {
  auto token = rt::spawn<bool>(pump(shared_from_this(), std::move(stream)),
                               [](std::exception_ptr, bool) {});
  std::lock_guard lock(mu_);
  if (closed_) {
    token->cancel();
  } else {
    pump_token_ = std::move(token);
  }
}

rt::Task<bool> ChunkFeed::pump(std::shared_ptr<ChunkFeed> self,
                               std::shared_ptr<ChunkStream> stream) {
  for (;;) {
    ChunkStream::Batch batch;
    try {
      batch = co_await stream->read_more();
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        batch.aborted = true;  // close() cancelled the read
      } else {
        batch = failed_batch();
      }
    } catch (...) {
      batch = failed_batch();
    }
    bool notify = false;
    bool more = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) {
        self->pumping_ = false;
        co_return false;
      }
      // close() marks the feed before it cancels the read, so an abort seen here is not ours.
      if (batch.aborted) batch = dropped_batch();
      for (auto& item : batch.items) self->ready_.push_back(std::move(item));
      if (batch.ended) {
        self->ended_ = true;
        self->stream_.reset();
      }
      if (self->wanted_ && (!self->ready_.empty() || self->ended_)) {
        self->wanted_ = false;
        notify = true;
      }
      more = !self->ended_ && (self->wanted_ || self->ready_.size() < kHighWater);
      if (!more) self->pumping_ = false;
    }
    if (notify) self->on_ready_();
    if (!more) co_return true;
  }
}

ChunkFeed::Pop ChunkFeed::try_pop(ChunkResult* out) {
  std::shared_ptr<ChunkStream> restart;
  Pop result;
  {
    std::lock_guard lock(mu_);
    if (ready_.empty()) {
      result = ended_ || closed_ ? Pop::kEnd : Pop::kEmpty;
    } else {
      *out = std::move(ready_.front());
      ready_.pop_front();
      result = Pop::kItem;
      if (ready_.size() < kLowWater) restart = claim_pump_locked();
    }
  }
  if (restart) launch(std::move(restart));
  return result;
}

void ChunkFeed::unpop(ChunkResult item) {
  std::lock_guard lock(mu_);
  if (!closed_) ready_.push_front(std::move(item));
}

bool ChunkFeed::demand() {
  std::shared_ptr<ChunkStream> restart;
  {
    std::lock_guard lock(mu_);
    if (!ready_.empty() || ended_ || closed_) return true;
    wanted_ = true;
    restart = claim_pump_locked();
  }
  if (restart) launch(std::move(restart));
  return false;
}

void ChunkFeed::close() {
  std::deque<ChunkResult> dropped;
  std::shared_ptr<ChunkStream> stream;
  std::shared_ptr<rt::CancelToken> token;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wanted_ = false;
    dropped.swap(ready_);
    stream = std::move(stream_);
    token = std::move(pump_token_);
  }
  // A running pump holds the stream too; cancelling its wait makes it let go, and the body
  // (with its connection) goes with the last reference.
  if (token) token->cancel();
}

}  // namespace bw::streaming
