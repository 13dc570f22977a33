// A tracer that opens spans for one service and keeps the finished spans it is given.
//
// Thread safety: every member may be called from any thread. The recorded list and the
// current-context slot each sit behind their own mutex, in shared handles, so copies of a
// tracer see the same spans.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "observability/span.h"

namespace bw::observability {

class Tracer {
 public:
  explicit Tracer(std::string service_name);

  const std::string& service_name() const { return service_name_; }

  // A builder for a child of the current context if one is set, else for a new root.
  SpanBuilder start_span(std::string name) const;
  // Keeps the span and, while telemetry export is on (init_otel), exports it.
  void record_span(Span span);
  // Copies, in recording order.
  std::vector<Span> spans() const;
  size_t span_count() const;
  void clear_spans();

  // Spans started afterwards become children of `context` (nullopt: roots again).
  void set_current_context(std::optional<SpanContext> context);

 private:
  struct Recorded {
    std::mutex mu;
    std::vector<Span> spans;  // guarded by mu
  };
  struct Current {
    std::mutex mu;
    std::optional<SpanContext> context;  // guarded by mu
  };

  std::string service_name_;
  std::shared_ptr<Recorded> recorded_;
  std::shared_ptr<Current> current_;
};

}  // namespace bw::observability
