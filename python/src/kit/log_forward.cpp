// Forwards the core's diagnostic events to Python's `logging` under the logger "brasswick".
//
// Warnings keep their level; spans are logged at DEBUG with `span` (the name), `fields` (a dict)
// and `duration_us` set on the record, so handlers and tests can read them. The logger is
// looked up on the first event, not at import.
//
// Events are emitted on any thread, often an I/O worker, which must not run Python or wait for
// the GIL. So every event joins one queue, logged in emission order by one thread at a time:
// the emitting thread itself when it holds the GIL and nobody else is logging, else a task on
// the blocking pool. flush_log_forwarding() lets a thread holding the GIL catch up first.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "diagnostics/diagnostics.h"
#include "kit/convert.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "runtime/blocking_pool.h"
#include "runtime/per_process.h"

namespace bw::py {
namespace {

int python_level(diag::Level level) {
  switch (level) {
    case diag::Level::kTrace:
    case diag::Level::kDebug: return 10;
    case diag::Level::kInfo: return 20;
    case diag::Level::kWarn: return 30;
    case diag::Level::kError: return 40;
  }
  return 20;
}

PyObject* logger() {
  static PyObject* log = [] {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    return logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", "brasswick") : nullptr;
  }();
  return log;
}

void log_span(const diag::Span& s) {
  PyObject* log = logger();
  if (!log) return;
  Ref enabled = Ref::steal(PyObject_CallMethod(log, "isEnabledFor", "i", 10));
  if (!enabled || enabled.get() != Py_True) return;
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return;
  for (const auto& [k, v] : s.fields) {
    Ref value = Ref::steal(json_to_py(v));
    if (!value || PyDict_SetItemString(fields.get(), k.c_str(), value.get()) < 0) return;
  }
  Ref extra = Ref::steal(Py_BuildValue("{s:s#,s:O,s:K}", "span", s.name.data(),
                                       static_cast<Py_ssize_t>(s.name.size()), "fields",
                                       fields.get(), "duration_us",
                                       static_cast<unsigned long long>(s.end_us - s.start_us)));
  if (!extra) return;
  Ref args = Ref::steal(
      Py_BuildValue("(is#)", 10, s.name.data(), static_cast<Py_ssize_t>(s.name.size())));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
  Ref method = Ref::steal(PyObject_GetAttrString(log, "log"));
  if (args && kwargs && method) Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

using Item = std::variant<diag::Event, diag::Span>;

// GIL held. Keeps any exception the interrupted Python code has pending.
void log_item(const Item& item) {
  PyObject* saved = PyErr_GetRaisedException();
  if (const auto* e = std::get_if<diag::Event>(&item)) {
    if (PyObject* log = logger()) {
      Ref::steal(PyObject_CallMethod(log, "log", "is", python_level(e->level), e->message.c_str()));
    }
  } else {
    log_span(std::get<diag::Span>(item));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
}

class LogQueue {
 public:
  // Any thread.
  void push(Item item) {
    const bool has_gil = PyGILState_Check();
    std::unique_lock lock(mu_);
    items_.push_back(std::move(item));
    ++pushed_;
    busy_.store(true, std::memory_order_release);
    if (draining_) return;  // the thread logging now, or the task on its way, takes it
    draining_ = true;
    if (has_gil) {
      deliver(lock, pushed_);
    } else {
      hand_to_pool(lock);
    }
  }

  // GIL held.
  void flush() {
    if (!busy_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mu_);
    const uint64_t target = pushed_;
    while (logged_ < target) {
      if (!draining_) {
        draining_ = true;
        deliver(lock, target);
        continue;
      }
      // Called by a logging handler while this thread is logging: the outer loop goes on.
      if (drainer_ == std::this_thread::get_id()) return;
      // Another thread is logging, or the pool task is waiting for the GIL: let it have it.
      // (mu_ is never held while waiting for the GIL.)
      lock.unlock();
      Py_BEGIN_ALLOW_THREADS
      {
        std::unique_lock wait_lock(mu_);
        progress_.wait(wait_lock, [&] { return logged_ >= target || !draining_; });
      }
      Py_END_ALLOW_THREADS
      lock.lock();
    }
  }

 private:
  void drain_on_pool() {
    GilGuard gil;
    std::unique_lock lock(mu_);
    if (gil.ok()) {
      deliver(lock, UINT64_MAX);
    } else {
      drop(lock);  // the interpreter is exiting
    }
  }

  // Logs the queued events up to number `upto`; what arrived later goes to a pool task, so a
  // thread that only wanted its own events logged is not kept busy by other threads' ones.
  // mu_ held on entry and exit, released while logging; the caller set draining_ and holds
  // the GIL.
  void deliver(std::unique_lock<std::mutex>& lock, uint64_t upto) {
    drainer_ = std::this_thread::get_id();
    // A thread that CPython ends at interpreter exit while it logs (see kit/errors.h) must not
    // leave the queue marked as draining: whoever flushes next would wait for it forever.
    struct Ended {
      LogQueue* q;
      std::unique_lock<std::mutex>& lock;
      bool logging = false;
      ~Ended() {
        if (!logging) return;
        lock.lock();
        q->drainer_ = std::thread::id();
        q->drop(lock);
      }
    } ended{this, lock};
    while (!items_.empty() && logged_ < upto) {
      Item item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      ended.logging = true;
      log_item(item);
      ended.logging = false;
      lock.lock();
      ++logged_;
      progress_.notify_all();
    }
    drainer_ = std::thread::id();
    if (items_.empty()) {
      finish(lock);
    } else {
      hand_to_pool(lock);
    }
  }

  // draining_ set; mu_ held on entry and exit.
  void hand_to_pool(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
      rt::blocking_pool().submit([this] { drain_on_pool(); });
      lock.lock();
    } catch (const std::system_error&) {
      lock.lock();
      drop(lock);
    }
  }

  void drop(std::unique_lock<std::mutex>& lock) {
    logged_ += items_.size();
    items_.clear();
    finish(lock);
  }

  void finish(std::unique_lock<std::mutex>&) {
    draining_ = false;
    busy_.store(false, std::memory_order_release);
    progress_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable progress_;
  std::deque<Item> items_;     // guarded by mu_
  uint64_t pushed_ = 0;        // guarded by mu_; events ever queued
  uint64_t logged_ = 0;        // guarded by mu_; events ever logged (or dropped at exit)
  bool draining_ = false;      // guarded by mu_; a thread logs, or a pool task will
  std::thread::id drainer_;    // guarded by mu_; the thread logging now, if any
  std::atomic<bool> busy_{false};  // queued or draining: a hint that lets flush() skip mu_
};

LogQueue& queue() {
  // Leaked: events may still arrive from runtime threads at exit. A child process made by
  // fork() starts with an empty queue of its own: the parent's events are the parent's to
  // log, and its lock or its draining mark may belong to a thread that is not in the child.
  static constinit rt::PerProcess<LogQueue> queues;
  return queues.get([](LogQueue*) { return new LogQueue(); });
}

class LoggingListener : public diag::Listener {
 public:
  void on_event(const diag::Event& e) override { queue().push(e); }
  void on_span(const diag::Span& s) override { queue().push(s); }
};

}  // namespace

void install_log_forwarding() { diag::set_listener(std::make_shared<LoggingListener>()); }

void flush_log_forwarding() { queue().flush(); }

}  // namespace bw::py
