import math
import re
import threading
import time

import pytest

from brasswick import (
    MetricsCollector,
    MetricValue,
    Span,
    SpanContext,
    SpanKind,
    SpanStatus,
    Tracer,
)

HEX24 = re.compile(r"[0-9a-f]{24}")


class TestSpanIds:
    def test_root_context_ids(self):
        ctx = Tracer().start_span("op").context
        assert HEX24.fullmatch(ctx.trace_id) and HEX24.fullmatch(ctx.span_id)
        assert ctx.parent_span_id is None
        # Trace id first, then span id, from one counter (no other thread makes ids here).
        assert int(ctx.span_id[-8:], 16) == (int(ctx.trace_id[-8:], 16) + 1) % 2**32
        assert repr(ctx) == f"SpanContext(trace_id='{ctx.trace_id}', span_id='{ctx.span_id}')"

    def test_every_span_is_a_root_of_its_own_trace(self):
        tracer = Tracer()
        a, b = tracer.start_span("a").context, tracer.start_span("b").context
        assert a.trace_id != b.trace_id
        assert a.parent_span_id is None and b.parent_span_id is None

    def test_ids_unique_across_threads(self):
        tracer = Tracer()
        found = [[] for _ in range(6)]

        def work(out):
            for _ in range(500):
                ctx = tracer.start_span("x").context
                out += [ctx.trace_id, ctx.span_id]

        threads = [threading.Thread(target=work, args=(out,)) for out in found]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ids = [i for out in found for i in out]
        assert len(set(ids)) == len(ids) == 6000
        assert all(HEX24.fullmatch(i) for i in ids)


class TestSpan:
    def test_new_span(self):
        before = time.time_ns() // 1000
        span = Tracer("svc").start_span("fetch")
        after = time.time_ns() // 1000
        assert span.name == "fetch"
        assert repr(span) == "Span(name='fetch', status=Unset)"
        assert repr(span.kind) == "SpanKind(Internal)"
        assert repr(span.status) == "SpanStatus(Unset)"
        assert before <= span.start_time_us <= after
        assert span.end_time_us is None

    def test_end_stamps_and_restamps(self):
        span = Tracer().start_span("x")
        span.end()
        first = span.end_time_us
        assert first >= span.start_time_us
        span.end()
        assert span.end_time_us >= first

    @pytest.mark.parametrize(
        "status, shown",
        [
            (SpanStatus.unset(), "Unset"),
            (SpanStatus.ok(), "Ok"),
            (SpanStatus.error("x"), 'Error("x")'),
            (SpanStatus.error('say "hi"\\\n\t\x01'), r'Error("say \"hi\"\\\n\t\u{1}")'),
        ],
    )
    def test_status_forms(self, status, shown):
        assert repr(status) == f"SpanStatus({shown})"
        span = Tracer().start_span("job")
        span.end()
        span.set_status(status)  # allowed after end
        assert repr(span) == f"Span(name='job', status={shown})"
        assert repr(span.status) == f"SpanStatus({shown})"

    @pytest.mark.parametrize(
        "value",
        ["s", "\ud800", True, 7, 2**70, -(2**70), 1.5, math.nan, math.inf, None, [1], {"a": 1}, object()],
    )
    def test_set_attribute_accepts_any_value(self, value):
        span = Tracer().start_span("x")
        span.set_attribute("k", value)
        span.set_attribute("k", value)  # replacing a key
        assert repr(span) == "Span(name='x', status=Unset)"

    def test_attribute_value_whose_conversions_raise_is_null(self):
        class Hostile:
            def __index__(self):
                raise ValueError("no index")

            def __float__(self):
                raise ValueError("no float")

        span = Tracer().start_span("x")
        span.set_attribute("k", Hostile())
        span.set_attribute("k", 10**400)  # too big for a float too

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.set_status("ok"),
            lambda s: s.set_attribute(1, "v"),
            lambda s: SpanStatus.error(1),
            lambda s: Tracer(1),
            lambda s: Tracer().record_span("span"),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call(Tracer().start_span("x"))

    @pytest.mark.parametrize("cls", [Span, SpanContext, SpanKind, SpanStatus])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize("name", ["internal", "server", "client", "producer", "consumer"])
    def test_kind_forms(self, name):
        assert repr(getattr(SpanKind, name)()) == f"SpanKind({name.capitalize()})"


class TestTracer:
    def test_new_tracer(self):
        tracer = Tracer()
        assert tracer.span_count() == 0
        assert tracer.spans() == []
        assert repr(tracer) == "Tracer(service='default', spans=0)"
        assert repr(Tracer(service_name="api")) == "Tracer(service='api', spans=0)"

    def test_record_keeps_copies(self):
        tracer = Tracer("api")
        span = tracer.start_span("op")
        assert tracer.span_count() == 0  # opening does not record
        tracer.record_span(span)  # not ended: nothing checks
        tracer.record_span(span)
        span.set_status(SpanStatus.error("late"))
        span.end()
        recorded = tracer.spans()
        assert len(recorded) == 2 and repr(tracer) == "Tracer(service='api', spans=2)"
        for r in recorded:
            assert repr(r) == "Span(name='op', status=Unset)"
            assert r.end_time_us is None
            assert r.context.span_id == span.context.span_id
        # What spans() hands out is a copy as well.
        recorded[0].set_status(SpanStatus.ok())
        assert repr(tracer.spans()[0]) == "Span(name='op', status=Unset)"
        tracer.clear_spans()
        assert tracer.spans() == [] and tracer.span_count() == 0

    def test_recording_order(self):
        tracer = Tracer()
        for name in "abc":
            tracer.record_span(tracer.start_span(name))
        assert [s.name for s in tracer.spans()] == ["a", "b", "c"]


def hist(count, sum_, min_, max_, buckets):
    shown = ", ".join(f"({b}, {c})" for b, c in buckets)
    return (
        f"MetricValue(Histogram(HistogramData {{ count: {count}, sum: {sum_}, min: {min_}, "
        f"max: {max_}, buckets: [{shown}] }}))"
    )


BOUNDS = ["1.0", "5.0", "10.0", "25.0", "50.0", "100.0", "250.0", "500.0", "1000.0"]


class TestMetricValue:
    @pytest.mark.parametrize(
        "value, shown",
        [
            (MetricValue.counter(3), "Counter(3)"),
            (MetricValue.counter(2**64 - 1), "Counter(18446744073709551615)"),
            (MetricValue.gauge(0.75), "Gauge(0.75)"),
            (MetricValue.gauge(1), "Gauge(1.0)"),
            (MetricValue.gauge(-0.0), "Gauge(-0.0)"),
            (MetricValue.gauge(1e16), "Gauge(1e16)"),
            (MetricValue.gauge(1234567890123456.0), "Gauge(1234567890123456.0)"),
            (MetricValue.gauge(0.0001), "Gauge(0.0001)"),
            (MetricValue.gauge(1.5e-7), "Gauge(1.5e-7)"),
            (MetricValue.gauge(math.nan), "Gauge(NaN)"),
            (MetricValue.gauge(-math.inf), "Gauge(-inf)"),
        ],
    )
    def test_scalar_forms(self, value, shown):
        assert repr(value) == f"MetricValue({shown})"

    @pytest.mark.parametrize(
        "values, shown",
        [
            ([], hist(0, "0.0", "1.7976931348623157e308", "-1.7976931348623157e308", [(b, 0) for b in BOUNDS])),
            (
                [1.0, 1000.0, 2000.0],
                hist(3, "3001.0", "1.0", "2000.0", [(b, 2 if b == "1000.0" else 1) for b in BOUNDS]),
            ),
            # Cumulative: 7 counts in every bucket from 10 up; ints and tuples are accepted.
            ((7,), hist(1, "7.0", "7.0", "7.0", [(b, 0 if b in ("1.0", "5.0") else 1) for b in BOUNDS])),
            # NaN counts and poisons the sum, but moves neither min nor max nor any bucket.
            (
                [math.nan, 2.0],
                hist(2, "NaN", "2.0", "2.0", [(b, 0 if b == "1.0" else 1) for b in BOUNDS]),
            ),
        ],
    )
    def test_histogram_forms(self, values, shown):
        assert repr(MetricValue.histogram(values)) == shown

    @pytest.mark.parametrize(
        "call, exc",
        [
            (lambda: MetricValue.counter(-1), OverflowError),
            (lambda: MetricValue.counter(2**64), OverflowError),
            (lambda: MetricValue.counter(1.0), TypeError),
            (lambda: MetricValue.gauge("1"), TypeError),
            (lambda: MetricValue.histogram("123"), TypeError),
            (lambda: MetricValue.histogram(5), TypeError),
            (lambda: MetricValue.histogram([1.0, "2"]), TypeError),
            (lambda: MetricValue(), TypeError),
        ],
    )
    def test_refused(self, call, exc):
        with pytest.raises(exc):
            call()


class TestMetricsCollector:
    def test_counter(self):
        m = MetricsCollector()
        assert m.get_counter("requests") is None
        m.increment("requests", 1)
        m.increment("requests", 1)
        assert m.get_counter("requests") == 2
        m.increment("requests", 0)
        assert m.get_counter("requests") == 2
        assert repr(m) == "MetricsCollector()"

    def test_counter_wraps(self):
        m = MetricsCollector()
        m.increment("n", 2**64 - 1)
        m.increment("n", 2)
        assert m.get_counter("n") == 1

    def test_gauge(self):
        m = MetricsCollector()
        m.gauge("load", 0.5)
        assert m.get_gauge("load") == 0.5
        assert m.get_counter("load") is None
        m.gauge("load", 3)
        assert m.get_gauge("load") == 3.0 and isinstance(m.get_gauge("load"), float)

    # Each step is (method, value); the expected reads are (counter, gauge) afterwards.
    @pytest.mark.parametrize(
        "steps, counter, gauge",
        [
            ([("gauge", 0.5), ("increment", 4)], None, 0.5),
            ([("increment", 4), ("gauge", 0.5)], None, 0.5),
            ([("increment", 4), ("record_histogram", 9.0)], 4, None),
            ([("gauge", 0.5), ("record_histogram", 9.0)], None, 0.5),
            ([("record_histogram", 9.0), ("increment", 4)], None, None),
            ([("record_histogram", 9.0), ("gauge", 2.5)], None, 2.5),
        ],
    )
    def test_kind_changes(self, steps, counter, gauge):
        m = MetricsCollector()
        for method, value in steps:
            getattr(m, method)("x", value)
        assert m.get_counter("x") == counter
        assert m.get_gauge("x") == gauge

    def test_names_are_independent(self):
        m = MetricsCollector()
        m.increment("a", 1)
        m.gauge("b", 2.0)
        m.record_histogram("c", 3.0)
        assert (m.get_counter("a"), m.get_gauge("b")) == (1, 2.0)
        assert m.get_counter("c") is None and m.get_gauge("c") is None

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda m: m.increment("x", -1), OverflowError, "^argument 'value': .*negative"),
            (lambda m: m.increment("x", 2**64), OverflowError, "^argument 'value': .*too big"),
            (lambda m: m.increment("x", 1.5), TypeError, "value"),
            (lambda m: m.increment(1, 1), TypeError, "name"),
            (lambda m: m.gauge("x", "1"), TypeError, "value"),
            (lambda m: m.record_histogram("x", None), TypeError, "value"),
        ],
    )
    def test_refused(self, call, exc, text):
        m = MetricsCollector()
        with pytest.raises(exc, match=text):
            call(m)
        assert m.get_counter("x") is None and m.get_gauge("x") is None


def _families(text):
    from prometheus_client.parser import text_string_to_metric_families
    return {f.name: f for f in text_string_to_metric_families(text)}


class TestPrometheusExposition:
    def test_parsed_by_prometheus_client(self):
        m = MetricsCollector()
        m.increment("http.requests-total", 3)
        m.gauge("queue depth", 7.5)
        m.gauge("9lives", float("inf"))
        for v in (0.5, 7.0, 7.0, 2000.0):
            m.record_histogram("latency_ms", v)
        families = _families(m.render_prometheus())
        # The parser names a counter's family without its "_total" suffix.
        assert sorted(families) == ["_9lives", "http_requests", "latency_ms", "queue_depth"]
        assert families["http_requests"].type == "counter"
        assert [(s.name, s.value) for s in families["http_requests"].samples] == [
            ("http_requests_total", 3)]
        assert families["queue_depth"].type == "gauge"
        assert families["queue_depth"].samples[0].value == 7.5
        assert families["_9lives"].samples[0].value == float("inf")
        hist = families["latency_ms"]
        assert hist.type == "histogram"
        buckets = {s.labels["le"]: s.value for s in hist.samples if s.name == "latency_ms_bucket"}
        assert buckets == {"1": 1, "5": 1, "10": 3, "25": 3, "50": 3, "100": 3, "250": 3,
                           "500": 3, "1000": 3, "+Inf": 4}
        others = {s.name: s.value for s in hist.samples if s.name != "latency_ms_bucket"}
        assert others == {"latency_ms_sum": 2014.5, "latency_ms_count": 4}

    def test_empty_and_clashing_names(self):
        m = MetricsCollector()
        assert m.render_prometheus() == ""
        m.increment("a.b", 1)
        m.increment("a_b", 2)  # the same name once sanitised: the first key wins
        text = m.render_prometheus()
        assert text == "# TYPE a_b counter\na_b 1\n"
        assert [s.value for s in _families(text)["a_b"].samples] == [1]


class TestPrometheusServer:
    def test_a_real_prometheus_scrapes_the_page(self, tmp_path):
        import http.server
        import json
        import shutil
        import socket
        import subprocess
        import threading
        import time
        import urllib.parse
        import urllib.request

        if shutil.which("prometheus") is None:
            pytest.skip("needs Debian's prometheus package")
        m = MetricsCollector()
        m.increment("orders.created", 42)
        m.gauge("queue_depth", 3.5)
        for v in (2.0, 30.0):
            m.record_histogram("latency_ms", v)

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = m.render_prometheus().encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        page = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=page.serve_forever, args=(0.05,), daemon=True).start()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = tmp_path / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n"
            "scrape_configs:\n  - job_name: app\n    static_configs:\n"
            f"      - targets: ['127.0.0.1:{page.server_address[1]}']\n")
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--web.listen-address=127.0.0.1:{port}",
             f"--storage.tsdb.path={tmp_path / 'data'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def query(q):
            url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
            with urllib.request.urlopen(url, timeout=5) as r:
                result = json.load(r)["data"]["result"]
            return {json.dumps(x["metric"], sort_keys=True): float(x["value"][1]) for x in result}

        try:
            deadline = time.monotonic() + 60
            got = {}
            while time.monotonic() < deadline:
                try:
                    got = query("orders_created")
                    if got:
                        break
                except OSError:
                    pass
                time.sleep(0.5)
            assert list(got.values()) == [42.0]
            assert list(query("queue_depth").values()) == [3.5]
            assert list(query('latency_ms_bucket{le="5"}').values()) == [1.0]
            assert list(query('latency_ms_bucket{le="+Inf"}').values()) == [2.0]
            assert list(query("latency_ms_sum").values()) == [32.0]
        finally:
            proc.terminate()
            proc.wait(30)
            page.shutdown()
            page.server_close()
