// init_otel and otel_feature_enabled. This build carries no telemetry exporter: init_otel
// checks and converts its arguments, then does nothing.
#include "config/wick_config.h"
#include "kit/args.h"
#include "kit/class.h"
#include "kit/convert.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

bool opt_map(PyObject* o, const char* arg, StringMap* out) {
  if (o == nullptr || o == Py_None) return true;
  PyObject* dict;
  return to_dict(o, arg, &dict) && pydict_to_string_map(dict, out);
}

PyObject* init_otel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<5> sig{
        "init_otel",
        {"endpoint", "headers", "service_name", "resource_attributes", "capture_prompts"},
        0};
    std::array<PyObject*, 5> a;
    OtelConfig config;
    std::optional<bool> capture;
    if (!sig.parse(args, nargs, kw, a) || !to_opt(a[0], "endpoint", &config.endpoint, to_str) ||
        !opt_map(a[1], "headers", &config.headers) ||
        !to_opt(a[2], "service_name", &config.service_name, to_str) ||
        !opt_map(a[3], "resource_attributes", &config.resource_attributes) ||
        !to_opt(a[4], "capture_prompts", &capture, to_bool)) {
      return nullptr;
    }
    config.capture_prompts = capture.value_or(false);
    // No exporter to hand the configuration to.
    return none();
  });
}

PyObject* otel_feature_enabled(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("otel_feature_enabled", nargs, kw)) return nullptr;
  Py_RETURN_FALSE;
}

PyMethodDef g_init_otel = {
    "init_otel", fastcall(init_otel), METH_FASTCALL | METH_KEYWORDS,
    "init_otel(endpoint=None, headers=None, service_name=None, resource_attributes=None, "
    "capture_prompts=None)\n--\n\n"
    "Initialise the OTel tracer provider + W3C propagator from Python.\n\n"
    "All kwargs are optional; omitted values fall back to the matching\n"
    "`OTEL_*` env var. Idempotent, safe to call multiple times.\n\n"
    "This build has no telemetry exporter: the call checks its arguments and is then a\n"
    "no-op that succeeds silently. Use `otel_feature_enabled()` to detect this case, for\n"
    "example to log a warning."};

PyMethodDef g_otel_feature_enabled = {
    "otel_feature_enabled", fastcall(otel_feature_enabled), METH_FASTCALL | METH_KEYWORDS,
    "otel_feature_enabled()\n--\n\n"
    "Return True when the module was built with the telemetry exporter.\n\n"
    "When it returns False, `init_otel()` is a no-op."};

Registrar reg_init_otel("init_otel", [] { return make_function(&g_init_otel); });
Registrar reg_otel_enabled("otel_feature_enabled",
                           [] { return make_function(&g_otel_feature_enabled); });

}  // namespace
}  // namespace bw::py
