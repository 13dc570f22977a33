// CompletionStream and the awaitable that opens one.
//
// Chunks are read ahead by a ChunkFeed on the runtime (see stream_state.h). An __anext__
// awaitable that finds an item already queued (the usual case on a busy stream) converts it
// and finishes without suspending, so neither a worker thread nor the event loop is
// involved; only an empty queue makes it wait on a loop future.
#include "stream.h"

#include <memory>

#include "kit/await.h"
#include "kit/class.h"
#include "kit/registry.h"
#include "stream_state.h"
#include "streaming/chunk_stream.h"

namespace bw::py {
namespace {

using Pop = StreamState::Pop;

// asyncio.get_running_loop(): a new reference, or nullptr with asyncio's RuntimeError set.
Ref running_loop() {
  static PyObject* fn = [] {
    Ref mod = Ref::steal(PyImport_ImportModule("asyncio"));
    return mod ? PyObject_GetAttrString(mod.get(), "get_running_loop") : nullptr;
  }();
  if (!fn) return nullptr;
  return Ref::steal(PyObject_CallNoArgs(fn));
}

// ---- The awaitable of one __anext__ call ----
//
// Nothing happens until it is first awaited, so an awaitable that is dropped unawaited (or
// wrapped in a task that is cancelled before it runs) takes nothing from the stream. Its
// iterator either finishes at once, raising StopIteration(chunk) or the outcome's exception,
// or yields a loop future (as asyncio.Future.__await__ does) and finishes when woken.

struct Next {
  enum class Stage { kStart, kWaiting, kDone };

  explicit Next(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
  Next(const Next&) = delete;
  Next& operator=(const Next&) = delete;
  ~Next() {
    if (stage != Stage::kWaiting) return;
    // Freed while waiting (its task was destroyed): an exception may be in flight.
    PyObject* exc = PyErr_GetRaisedException();
    state->abandon(ticket);
    PyErr_SetRaisedException(exc);
  }

  std::shared_ptr<StreamState> state;
  std::shared_ptr<Ticket> ticket;
  Stage stage = Stage::kStart;
};
using NextClass = Class<Next>;

// Ends the iteration with `value` (a new reference; nullptr when an exception is set).
PyObject* finish(PyObject* value) {
  if (!value) return nullptr;
  Ref v = Ref::steal(value);
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, v.get()));
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* suspend_on(PyObject* future) {
  static PyObject* blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
  if (PyObject_SetAttr(future, blocking, Py_True) < 0) return nullptr;
  return Py_NewRef(future);
}

PyObject* next_iternext(PyObject* self) {
  return guard([&]() -> PyObject* {
    static PyObject* done_name = PyUnicode_InternFromString("done");
    static PyObject* result_name = PyUnicode_InternFromString("result");
    Next& n = NextClass::get(self);
    switch (n.stage) {
      case Next::Stage::kStart: {
        streaming::ChunkResult item;
        Pop pop = n.state->take_now(&item);
        if (pop != Pop::kEmpty) {
          n.stage = Next::Stage::kDone;
          return finish(n.state->to_python(pop, item));
        }
        Ref loop = running_loop();
        if (!loop) return nullptr;
        n.ticket = n.state->wait(loop.get());
        if (!n.ticket) return nullptr;
        n.stage = Next::Stage::kWaiting;
        return suspend_on(n.ticket->future.get());
      }
      case Next::Stage::kWaiting: {
        std::shared_ptr<Ticket> t = n.ticket;
        if (t->served) {
          n.stage = Next::Stage::kDone;
          n.ticket.reset();
          n.state->handed_over();
          return finish(n.state->to_python(t->pop, t->item));
        }
        PyObject* future = t->future.get();
        Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, done_name));
        if (!done) return nullptr;
        if (done.get() != Py_True) return suspend_on(future);  // woken early: wait on
        // Done without being served: cancelled. result() raises the CancelledError.
        n.stage = Next::Stage::kDone;
        n.ticket.reset();
        n.state->abandon(t);
        return finish(PyObject_CallMethodNoArgs(future, result_name));
      }
      case Next::Stage::kDone:
        break;
    }
    return raise_runtime("cannot reuse already awaited __anext__()");
  });
}

PyObject* next_send(PyObject* self, PyObject*) { return next_iternext(self); }

// Gives up the wait, then raises what was thrown in (as generators do).
PyObject* next_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs < 1 || nargs > 3) {
      PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
      return nullptr;
    }
    Next& n = NextClass::get(self);
    if (n.stage == Next::Stage::kWaiting) n.state->abandon(n.ticket);
    n.ticket.reset();
    n.stage = Next::Stage::kDone;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
      PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "exceptions must be classes or instances deriving from BaseException, "
                   "not %.200s",
                   Py_TYPE(typ)->tp_name);
    }
    return nullptr;
  });
}

PyObject* next_close(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Next& n = NextClass::get(self);
    if (n.stage == Next::Stage::kWaiting) n.state->abandon(n.ticket);
    n.ticket.reset();
    n.stage = Next::Stage::kDone;
    return none();
  });
}

PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

PyMethodDef g_next_methods[] = {
    {"send", next_send, METH_O, "send($self, value, /)\n--\n\nResume the wait."},
    {"throw", fastcall(next_throw), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nAbandon the wait and raise an exception."},
    {"close", next_close, METH_NOARGS, "close($self, /)\n--\n\nAbandon the wait."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_next_type() {
  auto slot = [](int id, auto* fn) { return PyType_Slot{id, reinterpret_cast<void*>(fn)}; };
  return NextClass::make({.name = "brasswick._CompletionStreamNext",
                          .doc = "The awaitable of CompletionStream.__anext__().",
                          .methods = g_next_methods,
                          .extra_slots = {slot(Py_am_await, return_self),
                                          slot(Py_tp_iter, return_self),
                                          slot(Py_tp_iternext, next_iternext)}});
}

// ---- CompletionStream ----

// Pending __anext__ awaitables share the state, so the stream stays open while one of them
// may still be awaited; the last holder to go closes it.
struct StreamHandle {
  std::shared_ptr<StreamState> state;
};
using StreamClass = Class<StreamHandle>;

PyObject* stream_anext(PyObject* self) {
  return guard([&] { return NextClass::create(StreamClass::get(self).state); });
}

PyObject* make_stream_type() {
  if (!NextClass::type) {
    Ref next = Ref::steal(make_next_type());
    if (!next) return nullptr;
  }
  return StreamClass::make({.name = "brasswick.CompletionStream",
                            .doc = "Async iterator for streaming completions.",
                            .extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(return_self)},
                                            {Py_am_anext, reinterpret_cast<void*>(stream_anext)}}});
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
