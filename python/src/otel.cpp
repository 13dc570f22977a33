// init_otel and otel_feature_enabled. This build carries no telemetry exporter: init_otel
// checks and converts its arguments, then does nothing.
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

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
