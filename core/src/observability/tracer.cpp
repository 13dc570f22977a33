/*
 * Opens and records spans for one service. start_span reads the shared current-context slot under
 * its mutex to choose a child or a root context. record_span queues an OTLP copy when export is
 * on, then appends the span to the shared recorded list under a second mutex. The constructor
 * allocates both slots once behind shared pointers, so copies of a Tracer share them.
 */
#include "observability/tracer.h"

#include "observability/span_export.h"
#include "telemetry/exporter.h"

namespace bw::observability {

Tracer::Tracer(std::string service_name)
    : service_name_(std::move(service_name)),
      recorded_(std::make_shared<Recorded>()),
      current_(std::make_shared<Current>()) {}

SpanBuilder Tracer::start_span(std::string name) const {
  SpanContext context;
  {
    std::lock_guard lock(current_->mu);
    // The lock is held only while the slot is read; building the SpanBuilder afterwards takes no
    // lock.
    context = current_->context ? SpanContext::child(*current_->context) : SpanContext::root();
  }
  SpanBuilder b(std::move(name), std::move(context));
  b.service_name = service_name_;
  return b;
}

void Tracer::record_span(Span span) {
  // Exported as well as kept: the tracer's name is the instrumentation scope. submit() only
  // queues, so recording never waits for the collector.
  if (telemetry::export_enabled()) {
    // A name set on the span itself overrides the tracer's as the scope. Conversion and queueing
    // happen before the list's mutex is taken, so that mutex is never held while exporting.
    telemetry::submit(to_span_data(span, span.service_name.value_or(service_name_)));
  }
  std::lock_guard lock(recorded_->mu);
  recorded_->spans.push_back(std::move(span));
}

std::vector<Span> Tracer::spans() const {
  std::lock_guard lock(recorded_->mu);
  return recorded_->spans;
}

size_t Tracer::span_count() const {
  std::lock_guard lock(recorded_->mu);
  return recorded_->spans.size();
}

void Tracer::clear_spans() {
  std::lock_guard lock(recorded_->mu);
  recorded_->spans.clear();
}

void Tracer::set_current_context(std::optional<SpanContext> context) {
  std::lock_guard lock(current_->mu);
  current_->context = std::move(context);
}

}  // namespace bw::observability
