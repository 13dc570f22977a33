// SpanKind, SpanStatus, SpanContext, Span, Tracer, MetricValue and MetricsCollector.
//
// None of these hold Python objects, and every core call is short and never waits for
// anything that a GIL holder could be waiting on, so they run with the GIL held.
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "kit/def.h"
#include "kit/registry.h"
#include "kit/sequence.h"
#include "observability/metrics.h"
#include "observability/prometheus.h"
#include "observability/tracer.h"

namespace bw::py {
namespace {

using observability::HistogramData;
using observability::MetricsCollector;
using observability::MetricValue;
using observability::Span;
using observability::SpanContext;
using observability::SpanKind;
using observability::SpanStatus;
using observability::Tracer;

// ---- SpanKind, SpanStatus ----

PyObject* make_kind_type() {
  // The docstring of each value and method opens with a signature line, then "--" and a blank
  // line, the layout CPython reads as the text signature; the repr takes its text from kind_name.
  return Define<SpanKind>("SpanKind", "Span kind indicating the type of operation.")
      .value<SpanKind::kInternal>("internal()\n--\n\nInternal operation.")
      .value<SpanKind::kServer>("server()\n--\n\nServer operation (handling incoming request).")
      .value<SpanKind::kClient>("client()\n--\n\nClient operation (making outgoing request).")
      .value<SpanKind::kProducer>("producer()\n--\n\nProducer operation (sending message).")
      .value<SpanKind::kConsumer>("consumer()\n--\n\nConsumer operation (receiving message).")
      .repr<[](SpanKind k) { return fmt::format("SpanKind({})", observability::kind_name(k)); }>()
      .make();
}

PyObject* make_status_type() {
  // unset and ok take no arguments, and error moves the message into the status; the repr wraps
  // whatever SpanStatus::debug returns.
  return Define<SpanStatus>("SpanStatus", "Span status indicating success or failure.")
      .method<[] { return SpanStatus::unset(); }>("unset()\n--\n\nUnset status.")
      .method<[] { return SpanStatus::ok(); }>("ok()\n--\n\nSuccessful operation.")
      .method<[](std::string m) { return SpanStatus::error(std::move(m)); }>(
          "error(message)\n--\n\nError with message.")
      .repr<[](const SpanStatus& s) { return "SpanStatus(" + s.debug() + ")"; }>()
      .make();
}

// ---- SpanContext, Span ----

PyObject* make_context_type() {
  // The three IDs are exposed as properties over the context's fields.
  return Define<SpanContext>("SpanContext", "Span context for distributed tracing.")
      .prop<&SpanContext::trace_id>("trace_id", "Get the trace ID.")
      .prop<&SpanContext::span_id>("span_id", "Get the span ID.")
      .prop<&SpanContext::parent_span_id>("parent_span_id", "Get the parent span ID.")
      .repr<[](const SpanContext& c) {
        // parent_span_id is left out of the repr; only trace_id and span_id are shown.
        return fmt::format("SpanContext(trace_id='{}', span_id='{}')", c.trace_id, c.span_id);
      }>()
      .make();
}

// str, then bool (before int: a bool is an int too), then anything with __index__ that fits
// 64 bits, then anything float() accepts (NaN and infinities become null); the rest is null.
Json attribute_value(PyObject* v) {
  // A str is read through its UTF-8 form with an explicit length, so an embedded NUL character
  // stays in the value instead of cutting it short.
  if (PyUnicode_Check(v)) {
    Py_ssize_t len;
    const char* data = PyUnicode_AsUTF8AndSize(v, &len);
    if (data) return Json(std::string_view(data, static_cast<size_t>(len)));
    PyErr_Clear();  // lone surrogates: not representable, so null like any other stranger
    return Json();
  }
  // This check must come before the __index__ branch, because True passes PyIndex_Check and would
  // otherwise become the number 1.
  if (PyBool_Check(v)) return Json(v == Py_True);
  // PyNumber_Index turns the object into an int first, so any type with __index__ is accepted, not
  // only int.
  if (PyIndex_Check(v)) {
    Ref idx = Ref::steal(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      // Beyond 64 bits, overflow is set instead of an exception being raised; for 2**70 the value
      // falls through to the float branch and becomes a finite double, while 10**400 makes
      // PyFloat_AsDouble raise and ends up null.
      long long n = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (!overflow && !(n == -1 && PyErr_Occurred())) return Json(n);
    }
    // Clears anything PyNumber_Index or the conversion raised, so the float attempt starts with no
    // exception pending.
    PyErr_Clear();
  }
  // Types with __index__ are tried again here so an int too big for 64 bits can still become a
  // double; any type filling nb_float, such as Decimal or Fraction, also qualifies.
  if (PyFloat_Check(v) || PyIndex_Check(v) ||
      (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float)) {
    // -1.0 together with a pending exception marks failure; a real -1.0 has no exception pending
    // and is kept.
    double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) return Json(d);  // Json(d) is null unless finite
    PyErr_Clear();
  }
  // Lists, dicts, None and other objects become null instead of raising, so setting an attribute
  // never fails because of the value's type.
  return Json();
}

// The value arrives as a raw PyObject, so attribute_value, not the binding layer, decides its JSON
// form.
void set_attribute(Span& s, std::string key, PyObject* value) {
  s.set_attribute(std::move(key), attribute_value(value));
}

PyObject* make_span_type() {
  // set_status stores the given status in place of the old one, and end leaves the timing work to
  // Span::end.
  return Define<Span>("Span", "A tracing span for observability.")
      .prop<&Span::name>("name", "Get the span name.")
      .prop<&Span::context>("context", "Get the span context.")
      .prop<&Span::kind>("kind", "Get the span kind.")
      .prop<&Span::status>("status", "Get the span status.")
      .prop<&Span::start_time_us>("start_time_us",
                                  "Get the start time (Unix timestamp microseconds).")
      .prop<&Span::end_time_us>("end_time_us", "Get the end time (Unix timestamp microseconds).")
      .method<[](Span& s, const SpanStatus& st) { s.status = st; }>(
          "set_status($self, status)\n--\n\nSet the status.")
      .method<&set_attribute>("set_attribute($self, key, value)\n--\n\nSet an attribute.")
      .method<[](Span& s) { s.end(); }>("end($self)\n--\n\nEnd the span.")
      .repr<[](const Span& s) {
        return fmt::format("Span(name='{}', status={})", s.name, s.status.debug());
      }>()
      .make();
}

// ---- Tracer ----

PyObject* make_tracer_type() {
  return Define<Tracer>("Tracer",
                        "Tracer(service_name=\"default\")\n--\n\n"
                        "Tracer for creating and managing spans.")
      .init<[](std::string name) { return Tracer(std::move(name)); }>()
      .method<[](const Tracer& t, std::string name) {
        // The span is started through a const Tracer, and the started span is returned to the
        // caller; recording it is a separate step through record_span.
        return t.start_span(std::move(name)).start();
      }>("start_span($self, name)\n--\n\nStart a new span.")
      .method<[](Tracer& t, const Span& s) { t.record_span(s); }>(
          "record_span($self, span)\n--\n\nRecord a completed span.")
      .method<[](const Tracer& t) { return t.spans(); }>(
          "spans($self)\n--\n\nGet all recorded spans.")
      .method<[](const Tracer& t) { return t.span_count(); }>(
          "span_count($self)\n--\n\nGet recorded spans count.")
      .method<[](Tracer& t) { t.clear_spans(); }>(
          "clear_spans($self)\n--\n\nClear all recorded spans.")
      .repr<[](const Tracer& t) {
        // The repr reports the service name and the number of spans recorded at that moment.
        return fmt::format("Tracer(service='{}', spans={})", t.service_name(), t.span_count());
      }>()
      .make();
}

// ---- MetricValue, MetricsCollector ----

MetricValue histogram_of(Seq<double> values) {
  // Each value is observed in order into a fresh histogram, so an empty sequence gives a histogram
  // with no observations.
  HistogramData h;
  for (double v : values.items) h.observe(v);
  return MetricValue::histogram(std::move(h));
}

PyObject* make_metric_value_type() {
  // counter is bound to a uint64_t parameter and gauge to a double, so the binding layer converts
  // and checks both arguments.
  return Define<MetricValue>("MetricValue", "Metric value types.")
      .method<[](uint64_t v) { return MetricValue::counter(v); }>(
          "counter(value)\n--\n\nCreate a counter value.")
      .method<[](double v) { return MetricValue::gauge(v); }>(
          "gauge(value)\n--\n\nCreate a gauge value.")
      .method<&histogram_of>(
          "histogram(values)\n--\n\nCreate a histogram value from recorded values.")
      .repr<[](const MetricValue& v) { return "MetricValue(" + v.debug() + ")"; }>()
      .make();
}

// Counters sit on hot paths: an exact int skips the general integer protocol.
PyObject* increment(MetricsCollector& c, std::string_view name, PyObject* value) {
  // On failure, PyLong_AsUnsignedLongLong returns (uint64_t)-1 with an exception set, for example
  // for -5 or 2**64. That exception is cleared so that to_u64 raises its own error naming the
  // argument.
  uint64_t v;
  if (PyLong_CheckExact(value)) {
    v = PyLong_AsUnsignedLongLong(value);
    // Negative or too large: the general path raises the error naming the argument.
    if (v == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      // to_u64 is run again on the same object and sets the exception, so returning null passes
      // that exception back to Python.
      if (!to_u64(value, "value", &v)) return nullptr;
    }
  } else if (!to_u64(value, "value", &v)) {
    return nullptr;
  }
  // The counter under this name is increased by v.
  c.increment(name, v);
  return none();
}

PyObject* make_collector_type() {
  using C = MetricsCollector&;
  // render_prometheus passes the whole collector to the Prometheus renderer and returns the text
  // it produces.
  return Define<MetricsCollector>("MetricsCollector",
                                  "MetricsCollector()\n--\n\n"
                                  "Metrics collector for gathering application metrics.")
      .init<[] { return MetricsCollector(); }>()
      .method<&increment>(
          "increment($self, name, value)\n--\n\nIncrement a counter.")
      .method<[](C c, std::string_view name, double v) { c.gauge(name, v); }>(
          "gauge($self, name, value)\n--\n\nSet a gauge value.")
      .method<[](C c, std::string_view name, double v) { c.record_histogram(name, v); }>(
          "record_histogram($self, name, value)\n--\n\nRecord a histogram observation.")
      .method<[](const MetricsCollector& c, std::string_view name) { return c.get_counter(name); }>(
          "get_counter($self, name)\n--\n\nGet a counter value.")
      .method<[](const MetricsCollector& c, std::string_view name) { return c.get_gauge(name); }>(
          "get_gauge($self, name)\n--\n\nGet a gauge value.")
      .method<[](const MetricsCollector& c) { return observability::render_prometheus(c); }>(
          "render_prometheus($self)\n--\n\n"
          "Render the metrics in the Prometheus text exposition format (for a /metrics page).")
      .repr<[](const MetricsCollector&) { return std::string("MetricsCollector()"); }>()
      .make();
}

// Each Registrar ties an exported name to the factory that builds its Python type.
Registrar reg_kind("SpanKind", make_kind_type);
Registrar reg_status("SpanStatus", make_status_type);
Registrar reg_context("SpanContext", make_context_type);
Registrar reg_span("Span", make_span_type);
Registrar reg_tracer("Tracer", make_tracer_type);
Registrar reg_metric_value("MetricValue", make_metric_value_type);
Registrar reg_collector("MetricsCollector", make_collector_type);

}  // namespace
}  // namespace bw::py
