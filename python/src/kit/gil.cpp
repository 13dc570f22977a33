#include "kit/gil.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

namespace bw::py {
namespace detail {
std::atomic<bool> g_interpreter_exiting{false};
}
namespace {
std::atomic<bool>& g_exiting = detail::g_interpreter_exiting;
std::atomic<int> g_inside{0};
thread_local int t_inside = 0;  // this thread's share of g_inside

PyObject* on_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS
  // Guards inside finish their short Python calls; a bound keeps a stuck callback (a tool in
  // an endless loop) from hanging interpreter exit forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_inside.load(std::memory_order_seq_cst) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}
PyMethodDef g_exit_def = {"_brasswick_exit", on_exit, METH_NOARGS, nullptr};

// Keeps interpreter exit waiting while a foreign thread uses the interpreter; refuses (false)
// once exit has begun. Every true answer is paired with one leave_interpreter().
bool enter_interpreter() {
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_exiting.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  ++t_inside;
  return true;
}
void leave_interpreter() {
  --t_inside;
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

// References dropped without the GIL, waiting for the main thread. A thread that drops one
// never waits for the GIL (the decref may run arbitrary __del__ code, and an I/O worker must
// not wait for Python); one pending call at a time releases the whole batch.
std::mutex g_deferred_mu;
std::vector<PyObject*> g_deferred;  // guarded by g_deferred_mu
bool g_release_queued = false;      // guarded by g_deferred_mu

int release_deferred(void*) {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_deferred_mu);
    batch.swap(g_deferred);
    g_release_queued = false;
  }
  PyObject* saved = PyErr_GetRaisedException();
  for (PyObject* o : batch) Py_DECREF(o);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(saved);
  return 0;
}

void defer_decref(PyObject* o) {
  {
    std::lock_guard lock(g_deferred_mu);
    g_deferred.push_back(o);
    if (g_release_queued) return;
    g_release_queued = true;
  }
  if (enter_interpreter()) {
    int rc = Py_AddPendingCall(release_deferred, nullptr);
    leave_interpreter();
    if (rc == 0) return;
  }
  // The interpreter is exiting (the references are leaked) or its queue of pending calls is
  // full (the next deferred reference asks again).
  std::lock_guard lock(g_deferred_mu);
  g_release_queued = false;
}

// fork(): the child has only the forking thread, so only that thread's guards are inside;
// and the deferred references are handed over under their lock, which the forking thread
// takes (its holders never wait for anything while they hold it).
void before_fork() { g_deferred_mu.lock(); }
void after_fork_in_parent() { g_deferred_mu.unlock(); }
void after_fork_in_child() {
  g_inside.store(t_inside, std::memory_order_relaxed);
  // The parent's pending call may not run here; the next deferred reference asks again.
  g_release_queued = false;
  g_deferred_mu.unlock();
}

}  // namespace

GilGuard::GilGuard() {
  if (!enter_interpreter()) return;
  state_ = PyGILState_Ensure();
  ok_ = true;
}

GilGuard::~GilGuard() {
  if (!ok_) return;
  // Without a current thread state, Python code called under this guard lost the GIL for good:
  // the exit hook stopped waiting for it and CPython is ending the thread (see errors.h).
  // Releasing the GIL it does not hold would abort; the thread state is left to CPython.
  if (_PyThreadState_UncheckedGet()) PyGILState_Release(state_);
  leave_interpreter();
}

SharedRef::~SharedRef() {
  if (!p_) return;
  if (PyGILState_Check()) {
    Py_DECREF(p_);
    return;
  }
  defer_decref(p_);
}

void call_with_gil(std::move_only_function<void()> f) {
  if (!rt::on_io_thread()) {
    GilGuard gil;
    if (gil.ok()) f();
    return;
  }
  try {
    rt::blocking_pool().submit([f = std::move(f)]() mutable {
      GilGuard gil;
      if (gil.ok()) f();
    });
  } catch (const std::system_error&) {
    // No thread for it: dropped, like work arriving at exit.
  }
}

bool install_exit_hook() {
  static const bool fork_handlers =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  if (!fork_handlers) return false;
  return register_at_exit(g_exit_def);
}

bool register_at_exit(PyMethodDef& def) {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref fn = Ref::steal(PyCFunction_New(&def, nullptr));
  if (!fn) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(r);
}

}  // namespace bw::py
