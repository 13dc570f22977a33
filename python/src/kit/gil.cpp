#include "kit/gil.h"

#include <atomic>
#include <chrono>
#include <thread>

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
}  // namespace

GilGuard::GilGuard() {
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_exiting.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  state_ = PyGILState_Ensure();
  ok_ = true;
}

GilGuard::~GilGuard() {
  if (!ok_) return;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

SharedRef::~SharedRef() {
  if (!p_) return;
  if (PyGILState_Check()) {
    Py_DECREF(p_);
    return;
  }
  GilGuard gil;
  if (gil.ok()) Py_DECREF(p_);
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
