// init_otel and otel_feature_enabled. This build carries no telemetry exporter: init_otel
// checks and converts its arguments, then does nothing.
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

// Module functions declared like methods: the docstring's text signature gives the name, the
// parameters and their defaults; the implementation's C++ types choose the converters.
struct NoInstance {};

template <auto F>
PyObject* function(const char* doc) {
  using M = detail::Method<NoInstance, F>;
  const Signature* sig = parse_signature(doc);
  if (!sig) return nullptr;
  if (sig->has_self || sig->size() != M::kN) {
    PyErr_Format(PyExc_SystemError, "brasswick: '%s' declares %zu parameter(s)%s but takes %zu",
                 sig->name.c_str(), sig->size(), sig->has_self ? " and $self" : "", M::kN);
    return nullptr;
  }
  M::sig = sig;
  // Static storage: the function object keeps pointing at it.
  static PyMethodDef def{sig->name.c_str(), fastcall(&M::call), METH_FASTCALL | METH_KEYWORDS,
                         doc};
  return make_function(&def);
}

void init_otel(std::optional<std::string>, std::optional<StringMap>, std::optional<std::string>,
               std::optional<StringMap>, std::optional<bool>) {
  // No exporter to hand the configuration to.
}

Registrar reg_init_otel("init_otel", [] {
  return function<&init_otel>(
      "init_otel(endpoint=None, headers=None, service_name=None, resource_attributes=None, "
      "capture_prompts=None)\n--\n\n"
      "Initialise the OTel tracer provider + W3C propagator from Python.\n\n"
      "All kwargs are optional; omitted values fall back to the matching\n"
      "`OTEL_*` env var. Idempotent, safe to call multiple times.\n\n"
      "This build has no telemetry exporter: the call checks its arguments and is then a\n"
      "no-op that succeeds silently. Use `otel_feature_enabled()` to detect this case, for\n"
      "example to log a warning.");
});
Registrar reg_otel_enabled("otel_feature_enabled", [] {
  return function<[] { return false; }>(
      "otel_feature_enabled()\n--\n\n"
      "Return True when the module was built with the telemetry exporter.\n\n"
      "When it returns False, `init_otel()` is a no-op.");
});

}  // namespace
}  // namespace bw::py
