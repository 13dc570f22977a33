// Forwards the core's diagnostic events to Python's `logging` under the logger "brasswick".
//
// Warnings keep their level; spans are logged at DEBUG with `span` (the name), `fields` (a dict)
// and `duration_us` set on the record, so handlers and tests can read them. The logger is
// looked up on the first event, not at import.
#include "diagnostics/diagnostics.h"
#include "kit/convert.h"
#include "kit/gil.h"
#include "kit/log_forward.h"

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

class LoggingListener : public diag::Listener {
 public:
  void on_event(const diag::Event& e) override {
    GilGuard gil;
    if (!gil.ok()) return;
    // Keep any exception the calling Python code has pending.
    PyObject* saved = PyErr_GetRaisedException();
    if (PyObject* log = logger()) {
      Ref r = Ref::steal(PyObject_CallMethod(log, "log", "is", python_level(e.level), e.message.c_str()));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
  }

  void on_span(const diag::Span& s) override {
    GilGuard gil;
    if (!gil.ok()) return;
    PyObject* saved = PyErr_GetRaisedException();
    log_span(s);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
  }

 private:
  static void log_span(const diag::Span& s) {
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
    Ref args = Ref::steal(Py_BuildValue("(is#)", 10, s.name.data(), static_cast<Py_ssize_t>(s.name.size())));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    Ref method = Ref::steal(PyObject_GetAttrString(log, "log"));
    if (args && kwargs && method) Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
};

}  // namespace

void install_log_forwarding() { diag::set_listener(std::make_shared<LoggingListener>()); }

}  // namespace bw::py
