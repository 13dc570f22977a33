// The Python side of one streamed completion: the feed of items and the consumers waiting
// for them. Used by the CompletionStream binding (stream.cpp).
//
// An __anext__ awaitable first asks for an outcome that is available now (take_now). When
// there is none, it queues a Ticket and suspends on a loop future. A "drain" on that loop
// serves the first ticket: it takes the next outcome from the feed, stores it in the ticket
// and sets the future's result to None, which only wakes the waiter. One ticket is served at
// a time; the woken awaitable reports back (handed_over) and the next one is served. So
// waiters get items one at a time in the order they started waiting, and an outcome served
// to a waiter that is cancelled or freed before it resumes goes back to the front of the
// stream (abandon) instead of being lost.
//
// Threads: every member is called with the GIL held. The GIL makes each step atomic but not
// a sequence of steps around a call into Python (the interpreter may switch threads inside
// it), so no invariant here spans such a call. The feed's on_ready callback arrives on a
// runtime thread without the GIL; it queues the wake-up on the waiting loop's channel, which
// needs no GIL, so thousands of streams waking at once cost the loop one callback rather than
// a thread each competing for the GIL.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/bridge.h"
#include "kit/ref.h"
#include "streaming/chunk_feed.h"

namespace bw::py {

struct Ticket {
  SharedRef future;
  SharedRef loop;
  bool served = false;  // `pop` and `item` hold this waiter's outcome
  streaming::ChunkFeed::Pop pop = streaming::ChunkFeed::Pop::kEmpty;
  streaming::ChunkResult item;

  int visit(visitproc visit, void* arg) const {
    Py_VISIT(future.get());
    Py_VISIT(loop.get());
    return 0;
  }
};

class StreamState : public std::enable_shared_from_this<StreamState> {
 public:
  using Pop = streaming::ChunkFeed::Pop;

  // Starts reading ahead. May be called without the GIL (it touches no Python object).
  static std::shared_ptr<StreamState> create(std::shared_ptr<streaming::ChunkStream> stream);
  // Closes the stream: the body and its connection go.
  ~StreamState();

  // An outcome available without waiting, provided nobody waits ahead; kEmpty otherwise.
  Pop take_now(streaming::ChunkResult* item);
  // Queues a wait on `loop` with a new future of that loop; nullptr with an exception set
  // when the future cannot be made.
  std::shared_ptr<Ticket> wait(PyObject* loop);
  // The served waiter has resumed with its outcome: serve the next one.
  void handed_over();
  // The waiter gives up (cancelled, thrown into, freed). An outcome it was served but never
  // returned becomes the next outcome again.
  void abandon(const std::shared_ptr<Ticket>& ticket);

  // Visits the futures and loops of the queued waits (for the owner's tp_traverse).
  int visit(visitproc visit, void* arg) const;

  // The result of `await` for an outcome: the chunk dict (new reference), or nullptr with
  // RuntimeError (error item) or StopAsyncIteration("Stream exhausted") set.
  PyObject* to_python(Pop pop, const streaming::ChunkResult& item);

 private:
  // Where on_ready sends the wake-up: the channel of the loop that waited last. Shared with
  // the feed's callback, which reads it on a runtime thread without the GIL.
  struct Waker {
    std::mutex mu;
    std::shared_ptr<LoopChannel> channel;  // guarded by mu; null until a loop waits
    PyObject* loop = nullptr;              // guarded by mu; compared, never dereferenced
  };

  StreamState() = default;
  static void on_ready(const std::weak_ptr<StreamState>& weak, Waker& waker);
  // GIL held: serves the first waiter at once if it waits on `loop` (the current thread's
  // loop, or null when there is none), else schedules the drain on the waiter's loop. The
  // stream is released before the GIL.
  static void wake(const std::weak_ptr<StreamState>& weak, PyObject* loop);
  void watch_loop(PyObject* loop);

  bool make_drain_fn();
  void schedule_drain(PyObject* loop);
  // The drain callback, bound to a weak handle on a state.
  static PyObject* drain_cb(std::weak_ptr<StreamState>& weak, PyObject* loop);
  void drain(PyObject* loop);
  void serve_next();
  void remove(const std::shared_ptr<Ticket>& ticket);
  PyObject* chunk_to_dict(const ChatCompletionChunk& c);

  class StrCache {
   public:
    PyObject* get(const std::string& s);  // new reference

   private:
    std::string text_;
    Ref obj_;
  };

  std::shared_ptr<Waker> waker_;
  std::shared_ptr<streaming::ChunkFeed> feed_;
  std::deque<std::shared_ptr<Ticket>> waiters_;
  bool handoff_ = false;             // a served waiter has not resumed yet
  std::vector<PyObject*> draining_;  // loops with a drain queued (compared by identity)
  Ref drain_fn_;                     // bound to a weak handle on this state
  StrCache id_, object_, model_;     // strings repeated in every chunk, built once
};

}  // namespace bw::py
