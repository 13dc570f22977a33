// CompletionStream and the awaitable of its __anext__.
//
// Chunks are read ahead by a ChunkFeed on the runtime (see stream_state.h). An __anext__
// awaitable that finds an item already queued (the usual case on a busy stream) converts it
// and finishes without suspending, so neither a worker thread nor the event loop is
// involved; only an empty queue makes it wait on a loop future.
//
// The CompletionStream object is the only Python holder of its state; a pending __anext__
// awaitable holds the stream object, so the stream stays open while one may still be awaited,
// and the last of them to go closes it. For the collector the stream reports the futures of
// the waits queued on its state and an awaitable the future of a wait it was served: a task
// left waiting on a stream that nothing else reaches is freed, and its stream closed.
#include "stream.h"

#include <memory>

#include "kit/await.h"
#include "kit/def.h"
#include "kit/errors.h"
#include "kit/gc.h"
#include "kit/names.h"
#include "kit/stepped_awaitable.h"
#include "kit/registry.h"
#include "stream_state.h"
#include "streaming/chunk_stream.h"

namespace bw::py {
namespace {

using Pop = StreamState::Pop;

struct StreamHandle {
  std::shared_ptr<StreamState> state;
};
using StreamClass = Class<StreamHandle>;

// Other holders of the state are the runtime's callbacks, for the length of a call: while one
// runs, the state's references are no edges of this object.
int traverse_stream(const StreamHandle& h, visitproc visit, void* arg) {
  return sole_owner(h.state) ? h.state->visit(visit, arg) : 0;
}
// The queued waits belong to the awaitables that made them, which give them up when cleared.
void clear_stream(StreamHandle&) {}

// ---- The awaitable of one __anext__ call ----
//
// Nothing happens until it is first awaited, so an awaitable that is dropped unawaited (or
// wrapped in a task that is cancelled before it runs) takes nothing from the stream. Its
// iterator either finishes at once, raising StopIteration(chunk) or the outcome's exception,
// or yields a loop future (as asyncio.Future.__await__ does) and finishes when woken.

struct Next {
  enum class Stage { kStart, kWaiting, kDone };

  explicit Next(Ref s) : stream(std::move(s)) {}
  Next(const Next&) = delete;
  Next& operator=(const Next&) = delete;
  ~Next() {
    if (stage != Stage::kWaiting) return;
    // Freed while waiting (its task was destroyed): an exception may be in flight.
    PyObject* exc = PyErr_GetRaisedException();
    state().abandon(ticket);
    PyErr_SetRaisedException(exc);
  }

  StreamState& state() const { return *StreamClass::get(stream.get()).state; }

  Ref stream;  // the CompletionStream; dropped only once done
  std::shared_ptr<Ticket> ticket;
  Stage stage = Stage::kStart;
};
using NextClass = Class<Next>;

PyObject* step(Next& n) {
  switch (n.stage) {
    case Next::Stage::kStart: {
      streaming::ChunkResult item;
      Pop pop = n.state().take_now(&item);
      if (pop != Pop::kEmpty) {
        n.stage = Next::Stage::kDone;
        return finish_awaiting(n.state().to_python(pop, item));
      }
      Ref loop = running_loop();
      if (!loop) return nullptr;
      n.ticket = n.state().wait(loop.get());
      if (!n.ticket) return nullptr;
      n.stage = Next::Stage::kWaiting;
      return suspend_on(n.ticket->future.get());
    }
    case Next::Stage::kWaiting: {
      std::shared_ptr<Ticket> t = n.ticket;
      if (t->served) {
        n.stage = Next::Stage::kDone;
        n.ticket.reset();
        n.state().handed_over();
        return finish_awaiting(n.state().to_python(t->pop, t->item));
      }
      PyObject* future = t->future.get();
      Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names().done));
      if (!done) return nullptr;
      if (done.get() != Py_True) return suspend_on(future);  // woken early: wait on
      // Done without being served: cancelled. result() raises the CancelledError.
      n.stage = Next::Stage::kDone;
      n.ticket.reset();
      n.state().abandon(t);
      return finish_awaiting(PyObject_CallMethodNoArgs(future, names().result));
    }
    case Next::Stage::kDone:
      break;
  }
  return raise_error(Failure{"cannot reuse already awaited __anext__()"});
}

void give_up(Next& n) {
  if (n.stage == Next::Stage::kWaiting) n.state().abandon(n.ticket);
  n.ticket.reset();
  n.stage = Next::Stage::kDone;
}

// A served wait has left the state's queue: this awaitable alone holds its future.
int traverse_next(const Next& n, visitproc visit, void* arg) {
  Py_VISIT(n.stream.get());
  return sole_owner(n.ticket) ? n.ticket->visit(visit, arg) : 0;
}
void clear_next(Next& n) {
  give_up(n);
  n.stream.reset();
}

PyObject* make_next_type() {
  return make_stepped_awaitable_type<Next, &step, &give_up, &traverse_next, &clear_next>(
      "_CompletionStreamNext", "The awaitable of CompletionStream.__anext__().");
}

// ---- CompletionStream ----

PyObject* make_stream_type() {
  if (!NextClass::type && !Ref::steal(make_next_type())) return nullptr;
  return Define<StreamHandle>("CompletionStream", "Async iterator for streaming completions.")
      .slot<&return_self>(Py_am_aiter)
      .slot<[](Self s) { return NextClass::create(Ref::borrow(s.obj)); }>(Py_am_anext)
      .gc<&traverse_stream, &clear_stream>()
      .make();
}

Registrar reg_stream("CompletionStream", make_stream_type);

rt::Task<std::expected<StreamHandle, WickError>> open_task(AsyncWickClient client,
                                                           ChatCompletionRequest request) {
  auto stream = co_await streaming::chat_completions_stream(std::move(client), std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Prefetching starts now; an abandoned future drops the state, which closes the stream.
  co_return StreamHandle{StreamState::create(std::move(*stream))};
}

}  // namespace

PyObject* open_stream(const AsyncWickClient& client, ChatCompletionRequest request) {
  return await_value(open_task(client, std::move(request)));
}

}  // namespace bw::py
