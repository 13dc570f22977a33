// EventReceiver and the awaitable of its recv() and __anext__().
//
// An event leaves the receiver only when an awaitable takes it as it finishes. The awaitable
// first takes what is waiting, without suspending. Otherwise it watches the receiver and
// suspends on a future of its loop; the wake-up only resolves that future, and the resumed
// awaitable takes the next event itself (or watches again when another consumer of the same
// receiver was quicker). So a wait that is cancelled, times out, or is left behind on a loop
// that closed has taken nothing, and no other consumer waits for it.
//
// Nothing happens until the awaitable is first awaited: one that is made and dropped, or
// wrapped in a task cancelled before it runs, never touches the receiver.
//
// Threads: the awaitable runs with the GIL on its loop's thread. A wake-up comes from whichever
// thread publishes (or closes the bus), without the GIL as far as we know; it posts the
// future's resolution to the loop's channel (kit/loop_channel.h).
#include "event_receiver.h"

#include "kit/bridge.h"
#include "kit/def.h"
#include "kit/errors.h"
#include "kit/gc.h"
#include "kit/names.h"
#include "kit/stepped_awaitable.h"

namespace bw::py {
namespace {

using events::EventReceiver;
using Watch = events::EventChannel::Watch;
using State = EventReceiver::State;

// One awaitable's wait on a loop. Only the awaitable owns it; wake-ups hold it weakly, so an
// awaitable that goes leaves nothing behind for them to resolve.
struct Ticket {
  SharedRef loop;
  std::shared_ptr<LoopChannel> channel;
  SharedRef future;                      // of the current suspension
  std::shared_ptr<Watch> watch;          // of the current suspension
};

// GIL held, on the ticket's loop: resumes the awaitable unless its wait is over.
void resolve(const std::weak_ptr<Ticket>& weak) {
  std::shared_ptr<Ticket> t = weak.lock();
  if (!t || !t->future.get()) return;
  PyObject* future = t->future.get();
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names().done));
  if (done && done.get() == Py_False) {
    Ref r = Ref::steal(PyObject_CallMethodOneArg(future, names().set_result, Py_None));
  }
  PyErr_Clear();
}

// Called once, on the publishing thread, with or without the GIL. A loop that is gone (or
// closed) never resumes its awaitable, which has taken nothing.
events::EventChannel::Wake wake_for(const std::shared_ptr<Ticket>& ticket) {
  return [weak = std::weak_ptr<Ticket>(ticket), channel = ticket->channel] {
    post_to_loop(*channel, [weak] { resolve(weak); });
  };
}

// ---- The awaitable of one recv() or __anext__() ----

struct Recv {
  enum class Stage { kStart, kWaiting, kDone };

  Recv(std::shared_ptr<EventReceiver> r, bool iterating) : rx(std::move(r)), iterating(iterating) {}
  Recv(const Recv&) = delete;
  Recv& operator=(const Recv&) = delete;
  ~Recv() {
    if (ticket && ticket->watch) rx->unwatch(ticket->watch);
  }

  std::shared_ptr<EventReceiver> rx;
  bool iterating;  // the end is StopAsyncIteration rather than RuntimeError
  std::shared_ptr<Ticket> ticket;
  Stage stage = Stage::kStart;
};
using RecvClass = Class<Recv>;

// Ends the wait; whatever it was woken for stays in the receiver.
void settle(Recv& r) {
  if (r.ticket && r.ticket->watch) r.rx->unwatch(r.ticket->watch);
  r.ticket.reset();
  r.stage = Recv::Stage::kDone;
}

PyObject* the_end(const Recv& r) {
  if (r.iterating) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  return raise_error(Failure{"event bus closed"});
}

// Takes the next event, or suspends until there may be one.
PyObject* take_or_wait(Recv& r) {
  for (;;) {
    auto [state, event] = r.rx->try_recv();
    if (state == State::kValue) {
      settle(r);
      return finish_awaiting(to_py(std::move(*event)));
    }
    if (state == State::kClosed) {
      settle(r);
      return the_end(r);
    }
    if (!r.ticket) {
      Ref loop = running_loop();
      if (!loop) return nullptr;
      auto t = std::make_shared<Ticket>();
      t->channel = loop_channel(loop.get());
      if (!t->channel) return nullptr;
      t->loop = SharedRef(std::move(loop));
      r.ticket = std::move(t);
    }
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(r.ticket->loop.get(), names().create_future));
    if (!future) return nullptr;
    r.ticket->future = SharedRef(Ref(future));
    r.ticket->watch = r.rx->watch(wake_for(r.ticket));
    if (!r.ticket->watch) continue;  // an event came meanwhile
    r.stage = Recv::Stage::kWaiting;
    return suspend_on(future.get());
  }
}

PyObject* step(Recv& r) {
  switch (r.stage) {
    case Recv::Stage::kStart:
      return take_or_wait(r);
    case Recv::Stage::kWaiting: {
      const Names& n = names();
      Ref future = Ref::borrow(r.ticket->future.get());  // settle() drops the ticket's
      Ref done = Ref::steal(PyObject_CallMethodNoArgs(future.get(), n.done));
      if (!done) return nullptr;
      if (done.get() != Py_True) return suspend_on(future.get());  // resumed early: wait on
      Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future.get(), n.cancelled));
      if (!cancelled) return nullptr;
      if (cancelled.get() == Py_True) {
        settle(r);
        // The CancelledError.
        return finish_awaiting(PyObject_CallMethodNoArgs(future.get(), n.result));
      }
      r.ticket->watch.reset();  // it fired
      return take_or_wait(r);
    }
    case Recv::Stage::kDone:
      break;
  }
  return raise_error(Failure{"cannot reuse already awaited recv()"});
}

// While it waits, the awaitable alone holds its future (wake-ups hold the ticket weakly, and
// only lock it for a moment): a task left waiting on a loop that closed is freed with it.
int traverse_recv(const Recv& r, visitproc visit, void* arg) {
  if (sole_owner(r.ticket)) {
    Py_VISIT(r.ticket->future.get());
    Py_VISIT(r.ticket->loop.get());
  }
  return 0;
}

PyObject* make_recv_type() {
  return make_stepped_awaitable_type<Recv, &step, &settle, &traverse_recv, &settle>(
      "_EventReceiverRecv", "The awaitable of EventReceiver.recv().");
}

// ---- EventReceiver ----

std::optional<events::Event> try_recv(const EventReceiverHandle& h) {
  auto [state, event] = h.rx->try_recv();
  return std::move(event);
}

}  // namespace

PyObject* make_event_receiver_type() {
  if (!RecvClass::type && !Ref::steal(make_recv_type())) return nullptr;
  return Define<EventReceiverHandle>(
             "EventReceiver",
             "Receives the events published on an EventBus after it subscribed.\n\n"
             "A receiver that falls more than the bus's capacity behind loses the\n"
             "oldest events. `async for event in receiver` waits for each event in\n"
             "turn and ends once the bus is gone and every event it sent was received.\n"
             "An event is taken only by a wait that completes: a wait that is\n"
             "cancelled or times out leaves it to the next one.")
      .method<&try_recv>("try_recv($self)\n--\n\nGet the next event, or None when none is waiting.")
      .method<[](const EventReceiverHandle& h) { return RecvClass::create(h.rx, false); }>(
          "recv($self)\n--\n\n"
          "Wait for the next event (async).\n\n"
          "Raises RuntimeError once the bus is gone and every event it sent was received.")
      .repr<[](const EventReceiverHandle&) { return std::string("EventReceiver()"); }>()
      .slot<&return_self>(Py_am_aiter)
      .slot<[](const EventReceiverHandle& h) { return RecvClass::create(h.rx, true); }>(
          Py_am_anext)
      .make();
}

}  // namespace bw::py
