#include "kit/bridge.h"

#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "runtime/blocking_pool.h"
#include "runtime/per_process.h"

namespace bw::py {
namespace {

// Cached asyncio.get_running_loop (imported on first awaitable call, not at module import).
PyObject* get_running_loop_fn() {
  static PyObject* fn = [] {
    Ref mod = Ref::steal(PyImport_ImportModule("asyncio"));
    return mod ? PyObject_GetAttrString(mod.get(), "get_running_loop") : nullptr;
  }();
  return fn;
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Done-callback of the future: a cancelled future cancels the work.
void token_capsule_free(PyObject* cap) {
  delete static_cast<std::weak_ptr<rt::CancelToken>*>(PyCapsule_GetPointer(cap, "bw.token"));
}
PyObject* on_future_done(PyObject* cap, PyObject* fut) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* weak = static_cast<std::weak_ptr<rt::CancelToken>*>(PyCapsule_GetPointer(cap, "bw.token"));
    if (weak) {
      if (auto token = weak->lock()) token->cancel();
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_brasswick_on_done", on_future_done, METH_O, nullptr};

struct Pending {
  SharedRef loop, future, context;
};

// Resolves `future` with the delivered value, in the caller's copied context. Runs on the loop
// thread with the GIL held; the future may have been cancelled since the work finished.
void resolve(const Pending& p, std::exception_ptr e, Deliver& d) {
  // What the work logged is in the log before its result is seen.
  flush_log_forwarding();
  Ref done = Ref::steal(PyObject_CallMethod(p.future.get(), "done", nullptr));
  if (!done || done.get() == Py_True || (e && is_cancellation(e))) {
    PyErr_Clear();
    return;
  }
  Ref value;
  bool is_exc = false;
  if (e) {
    value = Ref::steal(PyObject_CallOneArg(bridge_panic_exception(), str(describe(e)).get()));
    is_exc = true;
  } else {
    value = Ref::steal(guard([&] { return d(); }));
    if (!value) {
      value = Ref::steal(PyErr_GetRaisedException());
      is_exc = true;
    }
  }
  if (!value || PyContext_Enter(p.context.get()) < 0) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(PyObject_CallMethod(p.future.get(), is_exc ? "set_exception" : "set_result",
                                         "O", value.get()));
  if (!r) PyErr_Clear();
  PyContext_Exit(p.context.get());
}

// Completed work waiting for its loop. Workers push without the GIL and wake the loop through
// an eventfd that the loop watches with add_reader; the loop drains the whole queue in one
// callback. This keeps worker threads off the GIL entirely on the hot path.
struct Completion {
  std::shared_ptr<Pending> pending;  // null for a task (post_to_loop)
  std::exception_ptr error;
  Deliver deliver;
  std::move_only_function<void()> task;
};

}  // namespace

struct LoopChannel {
  int fd = -1;
  // The process that made it. A loop object carried into a child by fork() gets a channel of
  // its own there: the eventfd is shared with the parent, and the lock may be held by a
  // thread that is not in the child. The parent's channel is left alone (leaked).
  uint64_t generation = rt::process_generation();
  std::mutex mu;
  std::vector<Completion> queue;  // guarded by mu
  bool closed = false;            // guarded by mu

  ~LoopChannel() {
    if (fd >= 0) close(fd);
  }

  // False when the loop is gone: the caller keeps the completion and drops it.
  bool push(Completion& c) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      wake = queue.empty();
      queue.push_back(std::move(c));
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t n = write(fd, &one, sizeof one);
      (void)n;  // a full counter still leaves the fd readable
    }
    return true;
  }
};

namespace {

PyObject* drain(PyObject* cap, PyObject*) {
  auto* ch = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(cap, "bw.channel"));
  if (!ch) return nullptr;
  if ((*ch)->generation != rt::process_generation()) Py_RETURN_NONE;  // the parent's
  uint64_t count;
  ssize_t n = read((*ch)->fd, &count, sizeof count);
  (void)n;
  std::vector<Completion> batch;
  {
    std::lock_guard lock((*ch)->mu);
    batch.swap((*ch)->queue);
  }
  for (auto& c : batch) {
    if (c.pending) {
      resolve(*c.pending, c.error, c.deliver);
      continue;
    }
    // The rest of the batch still runs: a task's failure is reported, not raised.
    Ref r = Ref::steal(guard([&] {
      c.task();
      return PyErr_Occurred() ? nullptr : none();
    }));
    if (!r) PyErr_WriteUnraisable(nullptr);
  }
  batch.clear();  // drops the Python references while the GIL is held
  Py_RETURN_NONE;
}
PyMethodDef g_drain_def = {"_brasswick_drain", drain, METH_NOARGS, nullptr};

void channel_capsule_free(PyObject* cap) {
  auto* ch = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(cap, "bw.channel"));
  if (!ch) return;
  std::vector<Completion> orphans;
  {
    std::lock_guard lock((*ch)->mu);
    (*ch)->closed = true;
    orphans.swap((*ch)->queue);
  }
  orphans.clear();
  delete ch;
}

// The channel of `loop`, created on first use and kept as an attribute of the loop, so it
// lives exactly as long as the loop object. nullptr (no error set) when the loop cannot carry
// one (a loop type without instance attributes or without add_reader).
std::shared_ptr<LoopChannel> channel_for(PyObject* loop) {
  static PyObject* attr = PyUnicode_InternFromString("_brasswick_channel");
  Ref cap = Ref::steal(PyObject_GetAttr(loop, attr));
  if (cap) {
    auto* ch = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(cap.get(), "bw.channel"));
    if (ch && (*ch)->generation == rt::process_generation()) return *ch;
    // Made before a fork(): replaced below without running its destructor.
    if (ch) Py_INCREF(cap.get());
  }
  PyErr_Clear();
  auto channel = std::make_shared<LoopChannel>();
  channel->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (channel->fd < 0) return nullptr;
  cap = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopChannel>(channel), "bw.channel",
                                 channel_capsule_free));
  if (!cap) {
    PyErr_Clear();
    return nullptr;
  }
  Ref fn = Ref::steal(PyCFunction_New(&g_drain_def, cap.get()));
  Ref r = fn ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", channel->fd, fn.get()))
             : Ref();
  if (!r || PyObject_SetAttr(loop, attr, cap.get()) < 0) {
    PyErr_Clear();
    if (r) Ref::steal(PyObject_CallMethod(loop, "remove_reader", "i", channel->fd));
    PyErr_Clear();
    return nullptr;
  }
  return channel;
}

// Fallback for loops without a channel: hand the result over with call_soon_threadsafe, from
// a thread that may take the GIL.
PyObject* resolve_cb(PyObject* cap, PyObject*) {
  auto* c = static_cast<Completion*>(PyCapsule_GetPointer(cap, "bw.completion"));
  if (!c) return nullptr;
  resolve(*c->pending, c->error, c->deliver);
  Py_RETURN_NONE;
}
PyMethodDef g_resolve_def = {"_brasswick_resolve", resolve_cb, METH_NOARGS, nullptr};

void completion_capsule_free(PyObject* cap) {
  delete static_cast<Completion*>(PyCapsule_GetPointer(cap, "bw.completion"));
}

// GIL held.
void deliver_via_call_soon(Completion c) {
  PyObject* loop = c.pending->loop.get();
  Ref cap = Ref::steal(PyCapsule_New(new Completion(std::move(c)), "bw.completion",
                                     completion_capsule_free));
  Ref fn = cap ? Ref::steal(PyCFunction_New(&g_resolve_def, cap.get())) : Ref();
  Ref r = fn ? Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", fn.get()))
             : Ref();
  // A closed loop refuses the callback: nobody is left to receive the result.
  if (!r) PyErr_Clear();
}

}  // namespace

std::shared_ptr<LoopChannel> loop_channel(PyObject* loop) { return channel_for(loop); }

bool post_to_loop(LoopChannel& channel, std::move_only_function<void()> task) {
  Completion c{nullptr, nullptr, nullptr, std::move(task)};
  return channel.push(c);
}

PyObject* spawn_awaitable(rt::Task<Deliver> work) {
  PyObject* get_loop = get_running_loop_fn();
  if (!get_loop) return nullptr;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto pending = std::make_shared<Pending>();
  pending->loop = SharedRef(loop);
  pending->future = SharedRef(future);
  pending->context = SharedRef(context);

  std::shared_ptr<LoopChannel> channel = channel_for(loop.get());
  auto token = rt::spawn<Deliver>(
      std::move(work), [pending, channel](std::exception_ptr e, Deliver d) mutable {
        Completion c{std::move(pending), e, std::move(d), nullptr};
        if (channel) {
          // A refused push means the loop is gone: the completion is dropped (its Python
          // references are released by the main thread).
          channel->push(c);
          return;
        }
        call_with_gil([c = std::move(c)]() mutable { deliver_via_call_soon(std::move(c)); });
      });
  Ref cap = Ref::steal(PyCapsule_New(new std::weak_ptr<rt::CancelToken>(token), "bw.token",
                                     token_capsule_free));
  if (!cap) {
    token->cancel();
    return nullptr;
  }
  Ref cb = Ref::steal(PyCFunction_New(&g_done_def, cap.get()));
  if (!cb) {
    token->cancel();
    return nullptr;
  }
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", cb.get()));
  if (!r) {
    token->cancel();
    return nullptr;
  }
  return future.release();
}

PyObject* block_on(rt::Task<Deliver> work) {
  // The work needs the I/O workers: waiting on one of them could wait for itself.
  if (rt::on_io_thread()) {
    return raise_runtime(
        "blocking call made on a brasswick I/O thread; use the async API from this callback");
  }
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    Deliver deliver;
  };
  auto w = std::make_shared<Waiter>();
  auto token = rt::spawn<Deliver>(std::move(work), [w](std::exception_ptr e, Deliver d) {
    std::lock_guard lock(w->m);
    w->error = e;
    w->deliver = std::move(d);
    w->done = true;
    w->cv.notify_all();
  });
  // A blocking-pool thread (a tool or hook calling a blocking method) lends its place in the
  // pool while it waits, so callbacks waiting on each other cannot exhaust the pool.
  rt::BlockingPool::WaitScope waiting;
  // The waiter is shared with the completion: a thread that CPython ends while it takes the
  // GIL back at interpreter exit leaves it behind for the work to finish with.
  auto wait_done = [&w](std::chrono::milliseconds slice) {
    return without_gil([&] {
      std::unique_lock lock(w->m);  // released before the GIL is taken back
      return w->cv.wait_for(lock, slice, [&] { return w->done; });
    });
  };
  while (!wait_done(std::chrono::milliseconds(100))) {
    if (PyErr_CheckSignals() < 0) {
      token->cancel();
      // The work may be inside a Python callback waiting for the GIL: keep it released.
      while (!wait_done(std::chrono::milliseconds(100))) {
      }
      return nullptr;
    }
  }
  flush_log_forwarding();
  if (w->error) {
    if (is_cancellation(w->error)) return raise_runtime("operation cancelled");
    set_panic(w->error);
    return nullptr;
  }
  PyObject* result = guard([&] { return w->deliver(); });
  w->deliver = nullptr;
  return result;
}

}  // namespace bw::py
