"""Spans, metrics and the event bus, side by side with the usual Python choices.

Spans: open a span, set three attributes, end it and record it, with brasswick.Tracer and
with the opentelemetry-sdk tracer exporting to its in-memory exporter through a simple span
processor. Metrics: counter increments and histogram observations with
brasswick.MetricsCollector and with prometheus-client's Counter.inc and Histogram.observe.
Event bus: events per second published to an EventBus with four receivers (drained as they
go, so none lags).

Needs opentelemetry-sdk and prometheus-client (pip install opentelemetry-sdk prometheus-client).
Run: python bench/bench_observability.py [--quick]
"""

import sys
import timeit

import brasswick

try:
    import prometheus_client
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
except ImportError:
    sys.exit("bench_observability needs the peers: pip install opentelemetry-sdk prometheus-client")


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def bench_spans(n):
    tracer = brasswick.Tracer("bench")

    def ours():
        span = tracer.start_span("fetch")
        span.set_attribute("http.method", "GET")
        span.set_attribute("http.status_code", 200)
        span.set_attribute("cache.hit", True)
        span.end()
        tracer.record_span(span)

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    otel = provider.get_tracer("bench")

    def peer():
        span = otel.start_span("fetch")
        span.set_attribute("http.method", "GET")
        span.set_attribute("http.status_code", 200)
        span.set_attribute("cache.hit", True)
        span.end()

    def reset():
        # Both keep every span; start each run from empty so memory growth is alike.
        tracer.clear_spans()
        exporter.clear()

    reset()
    ours(), peer()
    assert tracer.span_count() == 1 and len(exporter.get_finished_spans()) == 1
    t_ours = min(_timed(ours, reset, n) for _ in range(5))
    t_peer = min(_timed(peer, reset, max(n // 10, 100)) for _ in range(5))
    print("span opened, three attributes, ended, recorded (us per span, lower is better)")
    print(f"  brasswick.Tracer                 {t_ours:8.3f}")
    print(f"  opentelemetry-sdk (in-memory)    {t_peer:8.3f}   ratio {t_peer / t_ours:6.1f}x")


def _timed(fn, reset, number):
    reset()
    return timeit.timeit(fn, number=number) / number * 1e6


def bench_metrics(n):
    m = brasswick.MetricsCollector()
    registry = prometheus_client.CollectorRegistry()
    counter = prometheus_client.Counter("requests", "Requests.", registry=registry)
    histogram = prometheus_client.Histogram(
        "latency", "Latency.", buckets=(1, 5, 10, 25, 50, 100, 250, 500, 1000), registry=registry
    )
    inc, rec = m.increment, m.record_histogram

    c_ours = best_us(lambda: inc("requests_total", 1), n)
    c_peer = best_us(lambda: counter.inc(1), n)
    h_ours = best_us(lambda: rec("latency", 42.0), n)
    h_peer = best_us(lambda: histogram.observe(42.0), n)
    print("metrics (us per call, lower is better)")
    print(f"  MetricsCollector.increment       {c_ours:8.3f}")
    print(f"  prometheus Counter.inc           {c_peer:8.3f}   ratio {c_peer / c_ours:6.1f}x")
    print(f"  MetricsCollector.record_histogram{h_ours:8.3f}")
    print(f"  prometheus Histogram.observe     {h_peer:8.3f}   ratio {h_peer / h_ours:6.1f}x")


def bench_bus(n):
    bus = brasswick.EventBus.with_capacity(1024)
    receivers = [bus.subscribe_all() for _ in range(4)]
    event = brasswick.Event.tool_call("search", '{"q": "otters"}')
    batch = [event] * 256
    publish = bus.publish

    def drain():
        for rx in receivers:
            while rx.try_recv() is not None:
                pass

    def one_by_one():
        for _ in range(256):
            publish(event)
        drain()

    def batched():
        bus.publish_batch(batch)
        drain()

    rounds = max(n // 256, 10)
    t_single = min(timeit.repeat(one_by_one, number=rounds, repeat=5)) / (rounds * 256)
    t_batch = min(timeit.repeat(batched, number=rounds, repeat=5)) / (rounds * 256)
    print("event bus with 4 receivers, each event received by all four")
    print(f"  publish + 4 x try_recv           {1 / t_single:12,.0f} events/s")
    print(f"  publish_batch + 4 x try_recv     {1 / t_batch:12,.0f} events/s")


def main():
    n = 20_000 if "--quick" in sys.argv else 200_000
    bench_spans(n)
    bench_metrics(n)
    bench_bus(n)


if __name__ == "__main__":
    main()
