#include "loop_exchange.h"

#include <chrono>
#include <cmath>

#include "kit/errors.h"
#include "kit/log_forward.h"
#include "kit/loop_channel.h"
#include "kit/names.h"
#include "runtime/per_process.h"
#include "transport/stepped.h"

namespace bw::py {
namespace {

using http::SteppedExchange;
using Step = SteppedExchange::Step;

// Exchanges on loops' threads in this process (the GIL guards it). Each costs the loop a few
// Python-level calls (add_reader and remove_reader above all, about 9 us together), while the
// runtime's channel hands the loop many answers in one wake-up: with more than a few calls in
// flight, the runtime path costs less per request, and the calls past this many take it.
constexpr int kMaxOnLoops = 8;
int g_on_loops = 0;
uint64_t g_on_loops_generation = 0;  // the process that counted them: a fork() child starts over

struct LoopNames {
  PyObject* add_writer;
  PyObject* remove_writer;
  PyObject* call_later;
  PyObject* cancel;
  PyObject* remove_done_callback;
};

const LoopNames& loop_names() {
  static const LoopNames n = [] {
    auto intern = [](const char* s) {
      PyObject* o = PyUnicode_InternFromString(s);
      if (!o) Py_FatalError("brasswick: cannot intern a name");
      return o;
    };
    return LoopNames{intern("add_writer"), intern("remove_writer"), intern("call_later"),
                     intern("cancel"), intern("remove_done_callback")};
  }();
  return n;
}

// The Python object an exchange in flight is: its callbacks (reader, writer, time limit, the
// future's done callback) are methods bound to it, so the loop's handles keep it alive and the
// cycle collector sees what it holds.
struct Exchange {
  PyObject_HEAD
  PyObject* loop;
  PyObject* future;
  PyObject* context;  // the caller's, for resolving the future as the runtime path does
  PyObject* on_done;  // the done callback while it is added
  PyObject* timer;    // the time limit's handle while it is armed
  struct State {
    std::unique_ptr<SteppedExchange> exchange;  // null once the call left the loop's hands
    std::unique_ptr<LoopCall> call;
    bool reading = false;
    bool writing = false;
    uint64_t generation = rt::process_generation();  // counted in g_on_loops of this process
  }* state;
};

PyObject* method(PyObject* self, PyObject* name, PyObject* arg) {
  PyObject* args[] = {self, arg};
  return PyObject_VectorcallMethod(name, args, (arg ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

PyObject* method2(PyObject* self, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {self, a, b};
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* readable(PyObject* self, PyObject*);
PyObject* writable(PyObject* self, PyObject*);
PyObject* expired(PyObject* self, PyObject*);
PyObject* cancelled(PyObject* self, PyObject* future);

PyMethodDef readable_def = {"_brasswick_readable", readable, METH_NOARGS, nullptr};
PyMethodDef writable_def = {"_brasswick_writable", writable, METH_NOARGS, nullptr};
PyMethodDef expired_def = {"_brasswick_expired", expired, METH_NOARGS, nullptr};
PyMethodDef cancelled_def = {"_brasswick_cancelled", cancelled, METH_O, nullptr};

Exchange* as_exchange(PyObject* o) { return reinterpret_cast<Exchange*>(o); }

void uncount(const Exchange::State& s) {
  if (s.exchange && s.generation == g_on_loops_generation) --g_on_loops;
}

// Stops watching the socket and drops the time limit and the done callback. A loop that
// refuses (closed meanwhile) has nothing left to drop.
void detach(Exchange* x) {
  Exchange::State& s = *x->state;
  if (s.reading || s.writing) {
    Ref fd = Ref::steal(PyLong_FromLong(s.exchange->fd()));
    if (fd && s.reading) Ref::steal(method(x->loop, names().remove_reader, fd.get()));
    if (fd && s.writing) Ref::steal(method(x->loop, loop_names().remove_writer, fd.get()));
    s.reading = s.writing = false;
  }
  if (x->timer) {
    Ref::steal(method(x->timer, loop_names().cancel, nullptr));
    Py_CLEAR(x->timer);
  }
  if (x->on_done) {
    Ref::steal(method(x->future, loop_names().remove_done_callback, x->on_done));
    Py_CLEAR(x->on_done);
  }
  PyErr_Clear();
}

// Ends the loop's part; the object lives on while the loop still holds one of its callbacks.
void end(Exchange* x) {
  uncount(*x->state);
  x->state->exchange.reset();
  x->state->call.reset();
}

// Resolves the future with `value` (an exception when `is_exc`), in the caller's context.
void set(Exchange* x, PyObject* value, bool is_exc) {
  const Names& n = names();
  if (PyContext_Enter(x->context) < 0) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(method(x->future, is_exc ? n.set_exception : n.set_result, value));
  if (!r) PyErr_Clear();
  PyContext_Exit(x->context);
}

// A future cancelled meanwhile gets nothing: its done callback is on its way.
bool still_wanted(Exchange* x) {
  Ref done = Ref::steal(method(x->future, names().done, nullptr));
  if (!done) PyErr_Clear();
  return done.get() == Py_False;
}

void deliver(Exchange* x, AsyncWickClient::HttpOutcome outcome) {
  // What the call logged is in the log before its result is seen.
  flush_log_forwarding();
  if (!still_wanted(x)) return;
  Ref value = Ref::steal(guard([&] { return x->state->call->deliver(std::move(outcome)); }));
  bool is_exc = !value;
  if (is_exc) value = Ref::steal(PyErr_GetRaisedException());
  if (value) set(x, value.get(), is_exc);
}

// A Python fault of the loop's own (it refused to watch the socket): the call fails with it.
void fail_with_raised(Exchange* x) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  detach(x);
  end(x);
  if (error && still_wanted(x)) set(x, error.get(), true);
}

bool watch(Exchange* x, PyObject* name, PyMethodDef* def) {
  Ref fd = Ref::steal(PyLong_FromLong(x->state->exchange->fd()));
  Ref cb = Ref::steal(fd ? PyCFunction_New(def, reinterpret_cast<PyObject*>(x)) : nullptr);
  return cb && Ref::steal(method2(x->loop, name, fd.get(), cb.get()));
}

void advance(Exchange* x, Step step) {
  Exchange::State& s = *x->state;
  switch (step) {
    case Step::kWrite:
      if (!s.writing) {
        if (!watch(x, loop_names().add_writer, &writable_def)) return fail_with_raised(x);
        s.writing = true;
      }
      return;
    case Step::kRead:
      if (s.writing) {
        Ref fd = Ref::steal(PyLong_FromLong(s.exchange->fd()));
        if (fd) Ref::steal(method(x->loop, loop_names().remove_writer, fd.get()));
        PyErr_Clear();
        s.writing = false;
      }
      if (!s.reading) {
        if (!watch(x, names().add_reader, &readable_def)) return fail_with_raised(x);
        s.reading = true;
      }
      return;
    case Step::kDone:
      detach(x);
      s.exchange->settle();
      deliver(x, s.exchange->take_outcome());
      return end(x);
    case Step::kResend:
    case Step::kRedirect: {
      detach(x);
      s.exchange->settle();
      http::Redirects redirects;
      http::Request next = s.exchange->take_next(redirects);
      std::unique_ptr<LoopCall> call = std::move(s.call);
      end(x);
      if (!still_wanted(x)) return;
      if (!spawn_into(x->loop, x->future, x->context,
                      call->resend(std::move(next), std::move(redirects)))) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        if (error) set(x, error.get(), true);
      }
      return;
    }
  }
}

PyObject* readable(PyObject* self, PyObject*) {
  Exchange* x = as_exchange(self);
  if (x->state->exchange && x->state->reading) advance(x, x->state->exchange->read());
  return none();
}

PyObject* writable(PyObject* self, PyObject*) {
  Exchange* x = as_exchange(self);
  if (x->state->exchange && x->state->writing) advance(x, x->state->exchange->write());
  return none();
}

PyObject* expired(PyObject* self, PyObject*) {
  Exchange* x = as_exchange(self);
  Py_CLEAR(x->timer);  // it has fired
  if (!x->state->exchange) return none();
  detach(x);
  http::Error error = x->state->exchange->time_out();
  deliver(x, std::unexpected(std::move(error)));
  end(x);
  return none();
}

// The future's done callback, which only a cancellation calls (it is removed before the
// future is resolved): the connection is closed, its state unknown.
PyObject* cancelled(PyObject* self, PyObject*) {
  Exchange* x = as_exchange(self);
  Py_CLEAR(x->on_done);
  if (!x->state->exchange) return none();
  detach(x);
  end(x);
  return none();
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Exchange* x = as_exchange(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(x->loop);
  Py_VISIT(x->future);
  Py_VISIT(x->context);
  Py_VISIT(x->on_done);
  Py_VISIT(x->timer);
  return 0;
}

int clear(PyObject* self) {
  Exchange* x = as_exchange(self);
  Py_CLEAR(x->loop);
  Py_CLEAR(x->future);
  Py_CLEAR(x->context);
  Py_CLEAR(x->on_done);
  Py_CLEAR(x->timer);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  Exchange::State* state = as_exchange(self)->state;
  uncount(*state);  // its loop went without running it to the end
  delete state;  // closes a connection still held
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyTypeObject* exchange_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(clear)},
                           {0, nullptr}};
    PyType_Spec spec = {"brasswick._LoopExchange", sizeof(Exchange), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  if (!type) PyErr_SetString(PyExc_MemoryError, "brasswick: no loop exchange type");
  return type;
}

// Seconds from now until `deadline`, rounded up so that the limit has run out when it fires.
double seconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  return std::max<double>(0.0, static_cast<double>(left.count() + 1) / 1e6);
}

}  // namespace

PyObject* call_on_loop(const http::Client& http, http::Request& request,
                       std::unique_ptr<LoopCall>& call) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  std::shared_ptr<LoopChannel> channel = loop_channel(loop.get());
  if (!channel) return nullptr;
  if (g_on_loops_generation != rt::process_generation()) {
    g_on_loops_generation = rt::process_generation();
    g_on_loops = 0;
  }
  if (g_on_loops >= kMaxOnLoops || !watches_fds(*channel) || http::validate_request(request)) {
    return nullptr;
  }
  auto route = http::direct_route(http.options(), request);
  if (!route) return nullptr;
  auto exchange = SteppedExchange::start(http.direct_pool(), http.options(), request, *route);
  if (!exchange) return nullptr;

  PyTypeObject* type = exchange_type();
  if (!type) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  Ref future = Ref::steal(method(loop.get(), names().create_future, nullptr));
  if (!future) return nullptr;
  Exchange* x = PyObject_GC_New(Exchange, type);
  if (!x) return nullptr;
  Py_INCREF(type);
  x->loop = loop.release();
  x->future = Ref::borrow(future.get()).release();
  x->context = context.release();
  x->on_done = nullptr;
  x->timer = nullptr;
  x->state = new Exchange::State{std::move(exchange), std::move(call)};
  ++g_on_loops;
  PyObject_GC_Track(x);
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(x));

  advance(x, x->state->exchange->write());
  if (!x->state->exchange) return future.release();
  // Still on the loop: the time limit and cancellation.
  if (auto deadline = x->state->exchange->deadline()) {
    Ref delay = Ref::steal(PyFloat_FromDouble(seconds_until(*deadline)));
    Ref cb = Ref::steal(delay ? PyCFunction_New(&expired_def, self.get()) : nullptr);
    x->timer = cb ? method2(x->loop, loop_names().call_later, delay.get(), cb.get()) : nullptr;
    if (!x->timer) {
      fail_with_raised(x);
      return future.release();
    }
  }
  Ref on_done = Ref::steal(PyCFunction_New(&cancelled_def, self.get()));
  if (!on_done || !Ref::steal(method(x->future, names().add_done_callback, on_done.get()))) {
    fail_with_raised(x);
    return future.release();
  }
  x->on_done = on_done.release();
  return future.release();
}

}  // namespace bw::py
