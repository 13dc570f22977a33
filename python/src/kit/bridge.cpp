#include "kit/bridge.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kit/errors.h"
#include "kit/gil.h"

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

// Runs on the loop thread: the future may have been cancelled since the result was queued.
PyObject* deliver_cb(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) Py_RETURN_NONE;
  PyObject* fut = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  const char* method = args[1] == Py_True ? "set_exception" : "set_result";
  return PyObject_CallMethod(fut, method, "O", args[2]);
}
PyMethodDef g_deliver_def = {"_brasswick_deliver",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deliver_cb)),
                             METH_FASTCALL, nullptr};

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

void deliver_to_loop(const std::shared_ptr<Pending>& p, std::exception_ptr e, Deliver d) {
  GilGuard gil;
  if (!gil.ok()) return;
  {
    // Drop early when the future is already settled (cancelled by the caller).
    Ref done = Ref::steal(PyObject_CallMethod(p->future.get(), "done", nullptr));
    if (!done || done.get() == Py_True) {
      PyErr_Clear();
    } else if (!(e && is_cancellation(e))) {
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
      static PyObject* deliver_fn = PyCFunction_New(&g_deliver_def, nullptr);
      static PyObject* call_soon = PyUnicode_InternFromString("call_soon_threadsafe");
      static PyObject* context_kw = [] {
        PyObject* t = PyTuple_New(1);
        PyTuple_SET_ITEM(t, 0, PyUnicode_InternFromString("context"));
        return t;
      }();
      if (value) {
        PyObject* args[] = {p->loop.get(), deliver_fn, p->future.get(),
                            is_exc ? Py_True : Py_False, value.get(), p->context.get()};
        Ref r = Ref::steal(PyObject_VectorcallMethod(
            call_soon, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kw));
        // A closed loop refuses the callback: nobody is left to receive the result.
        if (!r) PyErr_Clear();
      } else {
        PyErr_Clear();
      }
    }
    d = nullptr;  // drop the closure's captures while the GIL is held
  }
}

}  // namespace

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

  std::shared_ptr<rt::CancelToken> token;
  {
    // Spawning may start the runtime threads; they never need the GIL to do so.
    token = rt::spawn<Deliver>(std::move(work), [pending](std::exception_ptr e, Deliver d) {
      deliver_to_loop(pending, e, std::move(d));
    });
  }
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
  auto wait_done = [&](std::chrono::milliseconds slice) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock lock(w->m);
    w->cv.wait_for(lock, slice, [&] { return w->done; });
    done = w->done;
    Py_END_ALLOW_THREADS
    return done;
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
