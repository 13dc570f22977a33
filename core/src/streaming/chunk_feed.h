// Reads a ChunkStream a little ahead of its consumer.
//
// A pump coroutine on the runtime reads the body while the consumer waits (demand) or while
// fewer than kHighWater items are queued; beyond that, unread events stay in the transport's
// bounded buffer and the socket, which pushes back on the server. The consumer takes items
// with try_pop without any thread hop, which keeps a fast consumer on a buffered stream off
// the runtime entirely.
//
// Thread safety: every public member may be called from any thread. `on_ready` runs on a
// runtime thread with no lock of the feed held.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"
#include "streaming/chunk_stream.h"

namespace bw::streaming {

class ChunkFeed : public std::enable_shared_from_this<ChunkFeed> {
 public:
  static constexpr size_t kHighWater = 64;  // the pump pauses at this many queued items
  static constexpr size_t kLowWater = 16;   // and is restarted below this many

  // `on_ready` is called after demand() once an item or the end is available (once per
  // demand). Prefetching starts at once.
  static std::shared_ptr<ChunkFeed> start(std::shared_ptr<ChunkStream> stream,
                                          std::function<void()> on_ready);

  enum class Pop { kItem, kEnd, kEmpty };
  // Takes the next queued item. kEnd once the body has ended and every item was taken (and
  // from then on); kEmpty when the consumer must wait.
  Pop try_pop(ChunkResult* out);

  // Returns an item taken by try_pop that its consumer could not hand on (its wait was
  // abandoned): it becomes the next item again.
  void unpop(ChunkResult item);

  // The consumer is about to wait. True when an item or the end is already available (no
  // on_ready call follows); otherwise the pump runs and calls on_ready later.
  bool demand();

  // Stops reading, drops queued items and the body (closing its connection). Later pops
  // report kEnd.
  void close();

 private:
  ChunkFeed(std::shared_ptr<ChunkStream> stream, std::function<void()> on_ready)
      : stream_(std::move(stream)), on_ready_(std::move(on_ready)) {}

  static rt::Task<bool> pump(std::shared_ptr<ChunkFeed> self, std::shared_ptr<ChunkStream> stream);
  // Marks the pump running and returns the stream it must read, or null when it must not
  // run. Caller holds mu_.
  std::shared_ptr<ChunkStream> claim_pump_locked();
  void launch(std::shared_ptr<ChunkStream> stream);

  std::mutex mu_;
  std::shared_ptr<ChunkStream> stream_;  // guarded by mu_; null once ended or closed
  std::deque<ChunkResult> ready_;        // guarded by mu_
  bool ended_ = false;                   // guarded by mu_: the body has ended
  bool closed_ = false;                  // guarded by mu_
  bool pumping_ = false;                 // guarded by mu_: a pump coroutine is running
  bool wanted_ = false;                  // guarded by mu_: on_ready is owed
  std::shared_ptr<rt::CancelToken> pump_token_;  // guarded by mu_
  const std::function<void()> on_ready_;
};

}  // namespace bw::streaming
