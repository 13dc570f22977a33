#include "kit/bridge.h"

#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "kit/callable.h"
#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "kit/names.h"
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
PyObject* on_future_done(std::weak_ptr<rt::CancelToken>& weak, PyObject* fut) {
  Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(fut, names().cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    if (auto token = weak.lock()) token->cancel();
  }
  return none();
}

struct Pending {
  SharedRef loop, future, context;
};

// Resolves `future` with the delivered value, in the caller's copied context. Runs on the loop
// thread with the GIL held; the future may have been cancelled since the work finished.
void resolve(const Pending& p, std::exception_ptr e, Deliver& d) {
  // What the work logged is in the log before its result is seen.
  flush_log_forwarding();
  const Names& n = names();
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(p.future.get(), n.done));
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
  Ref r = Ref::steal(PyObject_CallMethodOneArg(
      p.future.get(), is_exc ? n.set_exception : n.set_result, value.get()));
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

// What the loop's attribute and its reader hold: closing the handle (when the loop object
// goes) closes the channel, and completions still queued are dropped with the GIL held.
struct ChannelHandle {
  std::shared_ptr<LoopChannel> channel;

  explicit ChannelHandle(std::shared_ptr<LoopChannel> c) : channel(std::move(c)) {}
  ChannelHandle(ChannelHandle&&) = default;
  ~ChannelHandle() {
    if (!channel) return;
    std::vector<Completion> orphans;
    {
      std::lock_guard lock(channel->mu);
      channel->closed = true;
      orphans.swap(channel->queue);
    }
  }
};

PyObject* drain(ChannelHandle& handle) {
  LoopChannel& ch = *handle.channel;
  if (ch.generation != rt::process_generation()) return none();  // the parent's
  uint64_t count;
  ssize_t n = read(ch.fd, &count, sizeof count);
  (void)n;
  std::vector<Completion> batch;
  {
    std::lock_guard lock(ch.mu);
    batch.swap(ch.queue);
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
  return none();
}

// The channel of `loop`, created on first use. Its reader is kept as an attribute of the
// loop too, so the channel lives exactly as long as the loop object. nullptr (no error set)
// when the loop cannot carry one (a loop type without instance attributes or without
// add_reader).
std::shared_ptr<LoopChannel> channel_for(PyObject* loop) {
  const Names& n = names();
  Ref reader = Ref::steal(PyObject_GetAttr(loop, n._brasswick_channel));
  if (reader) {
    if (auto* handle = bound_value<"_brasswick_drain", &drain, ChannelHandle>(reader.get())) {
      if (handle->channel->generation == rt::process_generation()) return handle->channel;
      // Made before a fork(): replaced below without running its destructor.
      Py_INCREF(reader.get());
    }
  }
  PyErr_Clear();
  auto channel = std::make_shared<LoopChannel>();
  channel->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (channel->fd < 0) return nullptr;
  reader = bind_callable<"_brasswick_drain", &drain>(ChannelHandle(channel));
  if (!reader) {
    PyErr_Clear();
    return nullptr;
  }
  Ref fd = Ref::steal(PyLong_FromLong(channel->fd));
  PyObject* args[] = {loop, fd.get(), reader.get()};
  Ref r = fd ? Ref::steal(PyObject_VectorcallMethod(n.add_reader, args,
                                                    3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
             : Ref();
  if (!r || PyObject_SetAttr(loop, n._brasswick_channel, reader.get()) < 0) {
    PyErr_Clear();
    if (r) Ref::steal(PyObject_CallMethodOneArg(loop, n.remove_reader, fd.get()));
    PyErr_Clear();
    return nullptr;
  }
  return channel;
}

// Fallback for loops without a channel: hand the result over with call_soon_threadsafe, from
// a thread that may take the GIL.
PyObject* resolve_later(Completion& c) {
  resolve(*c.pending, c.error, c.deliver);
  return none();
}

// GIL held.
void deliver_via_call_soon(Completion c) {
  PyObject* loop = c.pending->loop.get();
  Ref fn = bind_callable<"_brasswick_resolve", &resolve_later>(std::move(c));
  Ref r = fn ? Ref::steal(PyObject_CallMethodOneArg(loop, names().call_soon_threadsafe, fn.get()))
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
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names().create_future));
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
  Ref cb = bind_callable<"_brasswick_on_done", &on_future_done>(
      std::weak_ptr<rt::CancelToken>(token));
  if (!cb) {
    token->cancel();
    return nullptr;
  }
  Ref r = Ref::steal(PyObject_CallMethodOneArg(future.get(), names().add_done_callback, cb.get()));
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
