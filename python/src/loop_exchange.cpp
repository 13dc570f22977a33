#include "loop_exchange.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <unordered_map>

#include "kit/callable.h"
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

struct Exchange;
using Clock = std::chrono::steady_clock;

// The sockets of a loop's exchanges and their time limits. The sockets are watched through one
// epoll descriptor that the loop watches (one add_reader per loop: an add_reader and a
// remove_reader per call cost the loop about 9 us, as much as the rest of its share of the
// call), and the limits share one timer of the loop's, armed for the earliest.
struct Watcher {
  int epfd = -1;
  uint64_t generation = rt::process_generation();
  uint64_t next_id = 0;
  // Exchanges by id, borrowed: an exchange leaves before it goes. Events and deadlines name an
  // exchange by its id, so one that went meanwhile is simply not found.
  std::unordered_map<uint64_t, Exchange*> exchanges;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  std::optional<Clock::time_point> armed_at;  // of the timer the earliest deadline relies on

  ~Watcher() {
    if (epfd >= 0) ::close(epfd);
  }
};

// What the loop's attribute and its reader hold.
struct WatcherHandle {
  std::shared_ptr<Watcher> watcher;
};

// A timer of the loop's, armed for `at`.
struct TimerArm {
  std::weak_ptr<Watcher> watcher;
  Clock::time_point at;
};

// The Python object an exchange in flight is. The future's done callback is a method bound to
// it, so the future keeps it alive, and the cycle collector sees what it holds: a call whose
// future nobody holds any more is abandoned, its connection closed.
struct Exchange {
  PyObject_HEAD PyObject* loop;
  PyObject* future;
  PyObject* context;  // the caller's, for resolving the future as the runtime path does
  PyObject* on_done;  // the done callback while it is added
  struct State {
    std::unique_ptr<SteppedExchange> exchange;  // null once the call left the loop's hands
    std::unique_ptr<LoopCall> call;
    std::shared_ptr<Watcher> watcher;
    uint64_t id = 0;
    uint32_t events = 0;  // watched for (EPOLLIN or EPOLLOUT), 0 while not watched
    bool has_deadline = false;
    Clock::time_point deadline{};
  } * state;
};

PyObject* cancelled(PyObject* self, PyObject* future);
PyMethodDef cancelled_def = {"_brasswick_cancelled", cancelled, METH_O, nullptr};

Exchange* as_exchange(PyObject* o) { return reinterpret_cast<Exchange*>(o); }

// Stops watching the socket and drops the time limit, and the done callback too unless it is
// the one running.
void detach(Exchange* x, bool drop_done_callback = true) {
  Exchange::State& s = *x->state;
  if (s.events != 0) {
    epoll_event none{};
    ::epoll_ctl(s.watcher->epfd, EPOLL_CTL_DEL, s.exchange->fd(), &none);
    s.events = 0;
  }
  s.watcher->exchanges.erase(s.id);
  if (s.has_deadline) {
    s.watcher->deadlines.erase({s.deadline, s.id});
    s.has_deadline = false;
  }
  if (x->on_done && drop_done_callback) {
    Ref::steal(PyObject_CallMethodOneArg(x->future, names().remove_done_callback, x->on_done));
    PyErr_Clear();
  }
  Py_CLEAR(x->on_done);
}

// Ends the loop's part.
void end(Exchange* x) {
  x->state->exchange.reset();
  x->state->call.reset();
}

// Resolves the future with `value` (an exception when `is_exc`), in the caller's context.
void set(Exchange* x, PyObject* value, bool is_exc) {
  settle_future(x->future, x->context, value, is_exc);
}

// A future cancelled meanwhile gets nothing: its done callback is on its way.
bool still_wanted(Exchange* x) {
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(x->future, names().done));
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

// The call fails with the Python exception set (the socket could not be watched).
void fail_with_raised(Exchange* x) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  detach(x);
  end(x);
  if (error && still_wanted(x)) set(x, error.get(), true);
}

// Watches the socket for `events`; false with OSError set.
bool watch(Exchange* x, uint32_t events) {
  Exchange::State& s = *x->state;
  if (s.events == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = s.id;
  if (::epoll_ctl(s.watcher->epfd, s.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.exchange->fd(),
                  &ev) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  s.events = events;
  return true;
}

void advance(Exchange* x, Step step) {
  Exchange::State& s = *x->state;
  switch (step) {
    case Step::kWrite:
      if (!watch(x, EPOLLOUT)) fail_with_raised(x);
      return;
    case Step::kRead:
      if (!watch(x, EPOLLIN)) fail_with_raised(x);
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

void expire(Exchange* x) {
  detach(x);
  http::Error error = x->state->exchange->time_out();
  deliver(x, std::unexpected(std::move(error)));
  end(x);
}

// The future's done callback, which only a cancellation calls (it is removed before the
// future is resolved): the connection is closed, its state unknown.
PyObject* cancelled(PyObject* self, PyObject*) {
  Exchange* x = as_exchange(self);
  if (!x->state->exchange) return none();
  detach(x, false);
  end(x);
  return none();
}

// ---- the loop's side ----

// The epoll descriptor is readable: the exchanges whose sockets are ready take their step.
PyObject* dispatch(WatcherHandle& handle) {
  Watcher& w = *handle.watcher;
  if (w.generation != rt::process_generation()) return none();  // the parent's
  epoll_event events[64];
  int n = ::epoll_wait(w.epfd, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    auto it = w.exchanges.find(events[i].data.u64);
    if (it == w.exchanges.end()) continue;  // ended by an earlier one's step (a collection)
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(it->second));
    Exchange* x = it->second;
    Exchange::State& s = *x->state;
    if (!s.exchange) continue;
    if (s.events == EPOLLOUT) {
      advance(x, s.exchange->write());
    } else if (s.events == EPOLLIN) {
      advance(x, s.exchange->read());
    }
  }
  return none();
}

double seconds_until(Clock::time_point at);
PyObject* on_timer(TimerArm& arm);

// Arms a timer for the earliest deadline unless one fires before it; false with an exception.
bool arm(PyObject* loop, const std::shared_ptr<Watcher>& w) {
  if (w->deadlines.empty()) return true;
  Clock::time_point at = w->deadlines.begin()->first;
  if (w->armed_at && *w->armed_at <= at) return true;
  Ref delay = Ref::steal(PyFloat_FromDouble(seconds_until(at)));
  Ref cb = delay ? bind_callable<"_brasswick_time_limits", &on_timer>(TimerArm{w, at}) : Ref();
  Ref handle =
      cb ? Ref::steal(call_method(loop, names().call_later, delay.get(), cb.get())) : Ref();
  if (!handle) return false;
  w->armed_at = at;
  return true;
}

// A timer fired: the exchanges past their deadline fail with the time-out.
PyObject* on_timer(TimerArm& t) {
  std::shared_ptr<Watcher> w = t.watcher.lock();
  if (!w || w->generation != rt::process_generation()) return none();
  if (w->armed_at == t.at) w->armed_at.reset();
  const Clock::time_point now = Clock::now();
  while (!w->deadlines.empty() && w->deadlines.begin()->first <= now) {
    auto it = w->exchanges.find(w->deadlines.begin()->second);
    if (it == w->exchanges.end()) {
      w->deadlines.erase(w->deadlines.begin());
      continue;
    }
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(it->second));
    expire(it->second);  // takes its deadline out
  }
  Ref loop = running_loop();
  if (!loop || !arm(loop.get(), w)) PyErr_WriteUnraisable(nullptr);
  return none();
}

// The watcher of `loop`, made and registered on first use; nullptr with an exception when it
// cannot be made.
std::shared_ptr<Watcher> watcher_of(PyObject* loop) {
  if (auto* h = attached_value<"_brasswick_sockets", &dispatch, WatcherHandle>(
          loop, names()._brasswick_sockets,
          [](const WatcherHandle& h) { return h.watcher->generation; })) {
    return h->watcher;
  }
  auto w = std::make_shared<Watcher>();
  w->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (w->epfd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  Ref reader = bind_callable<"_brasswick_sockets", &dispatch>(WatcherHandle{w});
  if (!reader) return nullptr;
  Ref fd = Ref::steal(PyLong_FromLong(w->epfd));
  if (!fd || !Ref::steal(call_method(loop, names().add_reader, fd.get(), reader.get()))) {
    return nullptr;
  }
  if (PyObject_SetAttr(loop, names()._brasswick_sockets, reader.get()) < 0) {
    Ref::steal(PyObject_CallMethodOneArg(loop, names().remove_reader, fd.get()));
    return nullptr;
  }
  return w;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Exchange* x = as_exchange(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(x->loop);
  Py_VISIT(x->future);
  Py_VISIT(x->context);
  Py_VISIT(x->on_done);
  return 0;
}

int clear(PyObject* self) {
  Exchange* x = as_exchange(self);
  Py_CLEAR(x->loop);
  Py_CLEAR(x->future);
  Py_CLEAR(x->context);
  Py_CLEAR(x->on_done);
  return 0;
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Exchange::State* state = as_exchange(self)->state;
  if (state->exchange) {
    // Abandoned in flight (its future went): it leaves the watcher, its connection is closed.
    if (state->events != 0) {
      epoll_event none{};
      ::epoll_ctl(state->watcher->epfd, EPOLL_CTL_DEL, state->exchange->fd(), &none);
    }
    state->watcher->exchanges.erase(state->id);
    if (state->has_deadline) state->watcher->deadlines.erase({state->deadline, state->id});
  }
  clear(self);
  delete state;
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

// Seconds from now until `at`, rounded up so that the limit has run out when the timer fires.
double seconds_until(Clock::time_point at) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(at - Clock::now());
  return std::max<double>(0.0, static_cast<double>(left.count() + 1) / 1e6);
}

}  // namespace

PyObject* call_on_loop(const http::Client& http, http::Request& request,
                       std::unique_ptr<LoopCall>& call) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  std::shared_ptr<LoopChannel> channel = loop_channel(loop.get());
  if (!channel) return nullptr;
  if (!watches_fds(*channel) || http::validate_request(request)) return nullptr;
  auto route = http::direct_route(http.options(), request);
  if (!route) return nullptr;
  std::shared_ptr<Watcher> watcher = watcher_of(loop.get());
  if (!watcher) {
    PyErr_Clear();  // the runtime's path serves it
    return nullptr;
  }
  auto exchange = SteppedExchange::start(http.direct_pool(), http.options(), request, *route);
  if (!exchange) return nullptr;

  PyTypeObject* type = exchange_type();
  if (!type) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names().create_future));
  if (!future) return nullptr;
  Ref on_done;
  Exchange* x = PyObject_GC_New(Exchange, type);
  if (!x) return nullptr;
  Py_INCREF(type);
  x->loop = loop.release();
  x->future = Ref::borrow(future.get()).release();
  x->context = context.release();
  x->on_done = nullptr;
  x->state = new Exchange::State{std::move(exchange), std::move(call), std::move(watcher)};
  Exchange::State& s = *x->state;
  s.id = ++s.watcher->next_id;
  s.watcher->exchanges.emplace(s.id, x);
  PyObject_GC_Track(x);
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(x));

  // Cancellation, then the time limit, before anything is sent.
  on_done = Ref::steal(PyCFunction_New(&cancelled_def, self.get()));
  if (!on_done ||
      !Ref::steal(PyObject_CallMethodOneArg(x->future, names().add_done_callback, on_done.get()))) {
    fail_with_raised(x);
    return future.release();
  }
  x->on_done = on_done.release();
  if (auto deadline = s.exchange->deadline()) {
    s.deadline = *deadline;
    s.has_deadline = true;
    s.watcher->deadlines.emplace(s.deadline, s.id);
    if (!arm(x->loop, s.watcher)) {
      fail_with_raised(x);
      return future.release();
    }
  }
  advance(x, s.exchange->write());
  return future.release();
}

}  // namespace bw::py
