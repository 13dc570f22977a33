#include "kit/gil.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

namespace bw::py {
namespace {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_inside{0};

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
  return true;
}
void leave_interpreter() { g_inside.fetch_sub(1, std::memory_order_seq_cst); }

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

}  // namespace

GilGuard::GilGuard() {
  if (!enter_interpreter()) return;
  state_ = PyGILState_Ensure();
  ok_ = true;
}

GilGuard::~GilGuard() {
  if (!ok_) return;
  PyGILState_Release(state_);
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
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref fn = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  if (!fn) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return static_cast<bool>(r);
}

}  // namespace bw::py
