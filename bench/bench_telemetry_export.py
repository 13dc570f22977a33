"""The cost of recording spans and metrics while they are exported, against not exporting
and against opentelemetry-sdk with its OTLP/HTTP exporters, in one run.

Spans: start a span, set three attributes and a status, end it and record it
(brasswick.Tracer; the SDK's tracer with a BatchSpanProcessor over OTLPSpanExporter).
Metrics: one counter increment and one histogram observation (brasswick.MetricsCollector;
the SDK's meter with a PeriodicExportingMetricReader over OTLPMetricExporter, 1 s interval, as
OTEL_METRIC_EXPORT_INTERVAL=1000 for ours). Both export to the same local OTLP sink, a separate
process answering 200 to every POST. Both span exporters queue at most 2,048 spans and drop
the rest while a tight loop outruns the sink, as they are built to. The cost is the CPU time of this process (all threads:
the exporters' work counts) per operation; wall time is shown too.

Installs opentelemetry-sdk and opentelemetry-exporter-otlp-proto-http with pip when missing.
Run: python bench/bench_telemetry_export.py [--quick]
"""

import os
import subprocess
import sys
import textwrap
import time

import brasswick

try:
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
except ImportError:
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "opentelemetry-sdk",
                    "opentelemetry-exporter-otlp-proto-http"], check=True)
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor
from opentelemetry.trace import Status, StatusCode

SINK = textwrap.dedent("""
    import http.server, sys
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
        def log_message(self, *a):
            pass
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    print(s.server_address[1], flush=True)
    s.serve_forever()
""")


def cost(fn, n):
    """(CPU us, wall us) per call of fn over n calls."""
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(n):
        fn()
    return (time.process_time() - cpu0) / n * 1e6, (time.perf_counter() - wall0) / n * 1e6


def best(fn, n, repeat=3):
    return min((cost(fn, n) for _ in range(repeat)), key=lambda r: r[0])


def main(quick):
    n = 20_000 if quick else 100_000
    sink = subprocess.Popen([sys.executable, "-c", SINK], stdout=subprocess.PIPE, text=True)
    endpoint = f"http://127.0.0.1:{sink.stdout.readline().strip()}"
    os.environ["OTEL_METRIC_EXPORT_INTERVAL"] = "1000"
    try:
        tracer = brasswick.Tracer("bench")
        counter = [0]

        def ours_span():
            span = tracer.start_span("fetch")
            span.set_attribute("http.method", "GET")
            span.set_attribute("http.status_code", 200)
            span.set_attribute("cache.hit", True)
            span.set_status(brasswick.SpanStatus.ok())
            span.end()
            tracer.record_span(span)
            counter[0] += 1
            if counter[0] % 10_000 == 0:
                tracer.clear_spans()  # the tracer keeps every span; bound the memory alike

        metrics = brasswick.MetricsCollector()

        def ours_metrics():
            metrics.increment("requests", 1)
            metrics.record_histogram("latency_ms", 12.5)

        brasswick.init_otel(endpoint="")
        span_off = best(ours_span, n)
        metric_off = best(ours_metrics, n)
        brasswick.init_otel(endpoint=endpoint, service_name="bench")
        span_on = best(ours_span, n)
        metric_on = best(ours_metrics, n)
        brasswick.init_otel(endpoint="")

        provider = TracerProvider()
        provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=endpoint + "/v1/traces")))
        otel = provider.get_tracer("bench")

        def sdk_span():
            span = otel.start_span("fetch")
            span.set_attribute("http.method", "GET")
            span.set_attribute("http.status_code", 200)
            span.set_attribute("cache.hit", True)
            span.set_status(Status(StatusCode.OK))
            span.end()

        reader = PeriodicExportingMetricReader(
            OTLPMetricExporter(endpoint=endpoint + "/v1/metrics"), export_interval_millis=1000)
        meter_provider = MeterProvider(metric_readers=[reader])
        meter = meter_provider.get_meter("bench")
        sdk_counter = meter.create_counter("requests")
        sdk_hist = meter.create_histogram("latency_ms")

        def sdk_metrics():
            sdk_counter.add(1)
            sdk_hist.record(12.5)

        span_sdk = best(sdk_span, n)
        metric_sdk = best(sdk_metrics, n)
        provider.shutdown()
        meter_provider.shutdown()
    finally:
        sink.kill()

    print(f"{n} operations per row; CPU of this process (all threads) and wall time per op")
    print(f"{'':34}{'CPU us':>9}{'wall us':>9}")
    rows = [("spans, export off", span_off), ("spans, export on", span_on),
            ("spans, opentelemetry-sdk + OTLP", span_sdk), ("metrics, export off", metric_off),
            ("metrics, export on", metric_on), ("metrics, opentelemetry-sdk + OTLP", metric_sdk)]
    for name, (cpu, wall) in rows:
        print(f"{name:34}{cpu:9.2f}{wall:9.2f}")
    print(f"spans:   export on / off = {span_on[0] / span_off[0]:.2f}x (target <= 1.5x); "
          f"sdk / ours on = {span_sdk[0] / span_on[0]:.1f}x (target >= 5x)")
    print(f"metrics: export on / off = {metric_on[0] / metric_off[0]:.2f}x (target <= 1.5x); "
          f"sdk / ours on = {metric_sdk[0] / metric_on[0]:.1f}x (target >= 5x)")


if __name__ == "__main__":
    main("--quick" in sys.argv)
