#include "kit/bridge.h"

#include <condition_variable>
#include <mutex>

#include <system_error>
#include <vector>

#include "kit/callable.h"
#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "kit/names.h"
#include "runtime/blocking_pool.h"

namespace bw::py {
namespace {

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
  SharedRef future, context;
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
  if (!value) {
    PyErr_Clear();
    return;
  }
  settle_future(p.future.get(), p.context.get(), value.get(), is_exc);
}

}  // namespace

void settle_future(PyObject* future, PyObject* context, PyObject* value, bool is_exc) {
  const Names& n = names();
  if (PyContext_Enter(context) < 0) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(
      PyObject_CallMethodOneArg(future, is_exc ? n.set_exception : n.set_result, value));
  if (!r) PyErr_Clear();
  PyContext_Exit(context);
}

PyObject* spawn_awaitable(rt::Task<Deliver> work) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names().create_future));
  if (!future) return nullptr;
  if (!spawn_into(loop.get(), future.get(), context.get(), std::move(work))) return nullptr;
  return future.release();
}

bool spawn_into(PyObject* loop, PyObject* future, PyObject* context, rt::Task<Deliver> work) {
  auto pending = std::make_shared<Pending>();
  pending->future = SharedRef(Ref::borrow(future));
  pending->context = SharedRef(Ref::borrow(context));

  std::shared_ptr<LoopChannel> channel = loop_channel(loop);
  if (!channel) return false;
  auto token = rt::spawn<Deliver>(
      std::move(work), [pending, channel](std::exception_ptr e, Deliver d) mutable {
        // A refused post means the loop is gone: the result is dropped (its Python
        // references are released by the main thread).
        post_to_loop(*channel, [pending = std::move(pending), e, d = std::move(d)]() mutable {
          resolve(*pending, e, d);
        });
      });
  Ref cb = bind_callable<"_brasswick_on_done", &on_future_done>(
      std::weak_ptr<rt::CancelToken>(token));
  if (!cb) {
    token->cancel();
    return false;
  }
  Ref r = Ref::steal(PyObject_CallMethodOneArg(future, names().add_done_callback, cb.get()));
  if (!r) {
    token->cancel();
    return false;
  }
  return true;
}

namespace {
PyObject* refuse_on_io_thread() {
  return raise_runtime(
      "blocking call made on a brasswick I/O thread; use the async API from this callback");
}
}  // namespace

std::optional<CallingThreadWait> CallingThreadWait::begin() {
  // An I/O worker must never wait, whatever it waits for.
  if (rt::on_io_thread()) {
    refuse_on_io_thread();
    return std::nullopt;
  }
  return CallingThreadWait(PyEval_SaveThread());
}

void CallingThreadWait::end() {
  PyEval_RestoreThread(state_);
  // What the call logged is in the log before its result is seen.
  flush_log_forwarding();
}

bool CallingThreadWait::check(void* self) {
  auto* w = static_cast<CallingThreadWait*>(self);
  if (w->raised_) return true;
  PyEval_RestoreThread(w->state_);
  w->raised_ = PyErr_CheckSignals() < 0;
  w->state_ = PyEval_SaveThread();
  return w->raised_;
}

PyObject* block_on(rt::Task<Deliver> work) {
  // The work needs the I/O workers: waiting on one of them could wait for itself.
  if (rt::on_io_thread()) return refuse_on_io_thread();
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
