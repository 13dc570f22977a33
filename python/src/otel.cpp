// init_otel and otel_feature_enabled: set-up of the span exporter (telemetry/exporter.h).
#include "kit/def.h"
#include "kit/gil.h"
#include "kit/registry.h"
#include "telemetry/exporter.h"

namespace bw::py {
namespace {

// How long interpreter exit may wait for the last spans to reach the collector.
constexpr std::chrono::milliseconds kExitFlush{2000};

PyObject* flush_at_exit(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  telemetry::shutdown(kExitFlush);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_flush_def = {"_brasswick_otel_flush", &flush_at_exit, METH_NOARGS, nullptr};

// Registered on the first set-up that turns export on. atexit runs its hooks last-registered
// first, so this runs before the module's own exit hook stops threads from taking the GIL.
bool register_exit_flush() {
  static bool registered = false;
  if (registered) return true;
  registered = register_at_exit(g_flush_def);
  return registered;
}

PyObject* init_otel(std::optional<std::string> endpoint, std::optional<StringMap> headers,
                    std::optional<std::string> service_name,
                    std::optional<StringMap> resource_attributes,
                    std::optional<bool> capture_prompts) {
  telemetry::OtelArgs args{std::move(endpoint), std::move(headers), std::move(service_name),
                           std::move(resource_attributes), capture_prompts};
  telemetry::init(args);
  if (telemetry::export_enabled() && !register_exit_flush()) return nullptr;
  Py_RETURN_NONE;
}

Registrar reg_init_otel("init_otel", [] {
  return function<&init_otel>(
      "init_otel(endpoint=None, headers=None, service_name=None, resource_attributes=None, "
      "capture_prompts=None)\n--\n\n"
      "Initialise the OTel tracer provider + W3C propagator from Python.\n\n"
      "All kwargs are optional; omitted values fall back to the matching\n"
      "`OTEL_*` env var. Idempotent, safe to call multiple times.\n\n"
      "This build carries the telemetry exporter: the agent's spans are sent over OTLP/HTTP\n"
      "(protobuf) to `{endpoint}/v1/traces` in batches from the background runtime, and\n"
      "requests made inside a span carry a W3C `traceparent` header. Each call replaces the\n"
      "previous settings; with no endpoint in the arguments or in\n"
      "OTEL_EXPORTER_OTLP_ENDPOINT, nothing is exported. Spans are dropped rather than\n"
      "queued without bound when the collector is slow or down, and the rest are flushed\n"
      "briefly at interpreter exit. A build without the exporter would make this call a\n"
      "no-op that succeeds silently; `otel_feature_enabled()` lets callers detect that case\n"
      "if they want to log a warning.");
});
Registrar reg_otel_enabled("otel_feature_enabled", [] {
  return function<[] { return true; }>(
      "otel_feature_enabled()\n--\n\n"
      "Return True when the module was built with the telemetry exporter.\n\n"
      "When it returns False, `init_otel()` is a no-op. This build has the exporter.");
});

}  // namespace
}  // namespace bw::py
