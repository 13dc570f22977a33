"""Span export over OTLP/HTTP: a local collector decodes every payload with the OTLP schema's
own message types, so a malformed body fails the test."""

import asyncio
import http.server
import json
import logging
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from child import module_env, run_python
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest,
    ExportTraceServiceResponse,
)
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (
    ExportMetricsServiceRequest,
)
from opentelemetry.proto.metrics.v1.metrics_pb2 import AggregationTemporality
from opentelemetry.proto.trace.v1.trace_pb2 import Span, Status

from brasswick import (
    AgentConfig,
    MetricsCollector,
    SpanStatus,
    Tracer,
    AsyncWickClient,
    ToolCallingAgent,
    ToolRegistry,
    create_tool,
    init_otel,
    otel_feature_enabled,
)
from fake_server import completion, error_reply, tool_call

CHAT = "/chat/completions"
OTEL_VARS = ("OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_SERVICE_NAME",
             "OTEL_RESOURCE_ATTRIBUTES", "BRASSWICK_OTEL_CAPTURE_PROMPTS")


class Collector:
    """An OTLP/HTTP receiver on 127.0.0.1 that keeps each decoded export request.
    ``stall`` makes it accept requests and never answer."""

    def __init__(self, stall=False):
        self.exports = []  # (path, headers with lower-case names, ExportTraceServiceRequest)
        self.metric_exports = []  # (path, headers, ExportMetricsServiceRequest)
        self.lock = threading.Lock()
        self.release = threading.Event()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if stall:
                    collector.release.wait(30)
                    return
                headers = {k.lower(): v for k, v in self.headers.items()}
                if self.path.endswith("/v1/metrics"):
                    metrics = ExportMetricsServiceRequest.FromString(body)
                    with collector.lock:
                        collector.metric_exports.append((self.path, headers, metrics))
                else:
                    request = ExportTraceServiceRequest.FromString(body)
                    with collector.lock:
                        collector.exports.append((self.path, headers, request))
                reply = ExportTraceServiceResponse().SerializeToString()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True).start()

    def spans(self, scope="brasswick"):
        """Every received span of an instrumentation scope (the module's own by default, or a
        user tracer's name) as (service name, resource attributes, span)."""
        out = []
        with self.lock:
            for _, _, request in self.exports:
                for rs in request.resource_spans:
                    resource = attributes(rs.resource.attributes)
                    for ss in rs.scope_spans:
                        if ss.scope.name == scope:
                            out.extend((resource["service.name"], resource, s) for s in ss.spans)
        return out

    def wait_for_spans(self, n, timeout=10.0, scope="brasswick"):
        end = time.monotonic() + timeout
        while len(self.spans(scope)) < n:
            assert time.monotonic() < end, f"{len(self.spans(scope))} spans arrived, expected {n}"
            time.sleep(0.01)
        return self.spans(scope)

    def wait_for_metric(self, name, check, timeout=10.0):
        """The newest exported data point of metric `name` (with its Metric and resource
        attributes) for which check(metric) holds."""
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                exports = list(self.metric_exports)
            for _, _, request in reversed(exports):
                for rm in request.resource_metrics:
                    for sm in rm.scope_metrics:
                        for m in sm.metrics:
                            if m.name == name and check(m):
                                return m, attributes(rm.resource.attributes), sm.scope.name
            assert time.monotonic() < end, f"no export of {name} passed the check"
            time.sleep(0.02)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def value_of(any_value):
    kind = any_value.WhichOneof("value")
    return None if kind is None else getattr(any_value, kind)


def attributes(key_values):
    return {kv.key: value_of(kv.value) for kv in key_values}


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


@pytest.fixture(autouse=True)
def export_off_afterwards(monkeypatch):
    """Export is process-wide: every test starts from a clean environment and leaves export
    off, so no other test's spans go anywhere."""
    for name in OTEL_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OTEL_BSP_SCHEDULE_DELAY", "10")
    yield
    init_otel(endpoint="")


def add(args):
    return args["a"] + args["b"]


@pytest.fixture
def make_agent(fake_server):
    def make(**kw):
        client = AsyncWickClient(api_key="sk-test", base_url=fake_server.base_url,
                                 default_model="m0")
        reg = ToolRegistry()
        reg.register(create_tool("add", "adds", {"type": "object"}, add))
        return ToolCallingAgent(client, reg, **kw)
    return make


def asks_add(call_id="c1"):
    return completion(None, tool_calls=[tool_call(call_id, "add", {"a": 2, "b": 3})])


def by_name(spans):
    out = {}
    for _, _, s in spans:
        out.setdefault(s.name, []).append(s)
    return out


def test_feature_enabled():
    assert otel_feature_enabled() is True


class TestExport:
    async def test_agent_run_spans(self, collector, make_agent, fake_server):
        init_otel(endpoint=collector.url, headers={"x-api-key": "k1"}, service_name="svc-arg",
                  resource_attributes={"deployment.environment": "test"})
        config = AgentConfig("calc").with_model("m1").with_temperature(0.5)
        fake_server.script(asks_add(), completion("5", usage=False))
        assert await make_agent(config=config).run("go") == "5"

        received = collector.wait_for_spans(6)
        path, headers, _ = collector.exports[0]
        assert path == "/v1/traces"
        assert headers["content-type"] == "application/x-protobuf"
        assert headers["x-api-key"] == "k1"
        assert {(service, resource.get("deployment.environment"))
                for service, resource, _ in received} == {("svc-arg", "test")}

        spans = by_name(received)
        assert sorted(spans) == ["agent.step", "gen_ai.completion", "invoke_agent calc",
                                 "mcp.tool_call"]
        [run] = spans["invoke_agent calc"]
        step0, step1 = sorted(spans["agent.step"], key=lambda s: s.start_time_unix_nano)
        c0, c1 = sorted(spans["gen_ai.completion"], key=lambda s: s.start_time_unix_nano)
        [tool] = spans["mcp.tool_call"]

        # One trace per run under one root; the step is the parent of its completion and its
        # tool calls.
        assert len({s.trace_id for _, _, s in received}) == 1
        assert len(step0.trace_id) == 16 and len(step0.span_id) == 8
        assert len({s.span_id for _, _, s in received}) == 6
        assert run.parent_span_id == b""
        assert step0.parent_span_id == step1.parent_span_id == run.span_id
        assert attributes(run.attributes) == {"gen_ai.operation.name": "invoke_agent",
                                              "gen_ai.agent.name": "calc"}
        assert run.status.code == Status.STATUS_CODE_UNSET
        assert run.start_time_unix_nano <= step0.start_time_unix_nano
        assert step1.end_time_unix_nano <= run.end_time_unix_nano
        assert c0.parent_span_id == tool.parent_span_id == step0.span_id
        assert c1.parent_span_id == step1.span_id
        assert c0.kind == Span.SPAN_KIND_CLIENT and step0.kind == Span.SPAN_KIND_INTERNAL
        for s in (step0, c0, tool):
            assert 0 < s.start_time_unix_nano <= s.end_time_unix_nano
        assert step0.start_time_unix_nano <= c0.start_time_unix_nano
        assert c0.end_time_unix_nano <= step0.end_time_unix_nano

        assert attributes(step0.attributes) == {
            "agent.name": "calc", "agent.step.number": 0, "gen_ai.request.model": "m1"}
        assert attributes(step1.attributes)["agent.step.number"] == 1
        assert attributes(c0.attributes) == {
            "gen_ai.system": "zelai", "gen_ai.request.model": "m1",
            "gen_ai.request.temperature": 0.5, "gen_ai.request.message_count": 1,
            "gen_ai.usage.input_tokens": 10, "gen_ai.usage.output_tokens": 5,
            "gen_ai.usage.total_tokens": 15, "gen_ai.response.finish_reasons": "tool_calls"}
        kinds = {kv.key: kv.value.WhichOneof("value") for kv in c0.attributes}
        assert kinds["gen_ai.request.temperature"] == "double_value"
        assert kinds["gen_ai.request.message_count"] == "int_value"
        assert "gen_ai.usage.input_tokens" not in attributes(c1.attributes)
        tool_fields = attributes(tool.attributes)
        assert tool_fields["mcp.tool.name"] == "add" and tool_fields["mcp.tool.call_id"] == "c1"
        assert tool_fields["mcp.tool.result_size_bytes"] == 1

        # Each model request names its completion span as the trace parent.
        chats = [r for r in fake_server.requests if r.path.endswith(CHAT)]
        assert [r.headers["traceparent"] for r in chats] == [
            f"00-{c.trace_id.hex()}-{c.span_id.hex()}-01" for c in (c0, c1)]

    async def test_each_run_is_its_own_trace(self, collector, make_agent, fake_server):
        init_otel(endpoint=collector.url)
        agent = make_agent()
        await agent.run("one")
        agent.reset()
        await agent.run("two")
        received = collector.wait_for_spans(6)
        steps = by_name(received)["agent.step"]
        assert len({s.trace_id for s in steps}) == 2
        roots = [s for _, _, s in received if s.parent_span_id == b""]
        assert len(roots) == 2 and {s.trace_id for s in roots} == {s.trace_id for s in steps}

    async def test_failed_completion_has_error_status(self, collector, make_agent, fake_server):
        init_otel(endpoint=collector.url)
        fake_server.script(error_reply(500, "down"))
        with pytest.raises(RuntimeError):
            await make_agent().run("hi")
        spans = by_name(collector.wait_for_spans(3))
        [c] = spans["gen_ai.completion"]
        assert c.status.code == Status.STATUS_CODE_ERROR and "down" in c.status.message
        assert spans["agent.step"][0].status.code == Status.STATUS_CODE_UNSET
        [run] = spans["invoke_agent agent"]
        assert run.status.code == Status.STATUS_CODE_ERROR and "down" in run.status.message

    @pytest.mark.parametrize("kwargs, env, service", [
        ({"service_name": "from-arg"}, {"OTEL_SERVICE_NAME": "from-env"}, "from-arg"),
        ({}, {"OTEL_SERVICE_NAME": "from-env"}, "from-env"),
        ({"resource_attributes": {"service.name": "from-attr"}}, {}, "from-attr"),
        ({}, {"OTEL_RESOURCE_ATTRIBUTES": "service.name=env-attr"}, "env-attr"),
        ({}, {}, "unknown_service"),
    ])
    async def test_service_name(self, collector, make_agent, monkeypatch, kwargs, env,
                                service):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        init_otel(endpoint=collector.url, **kwargs)
        await make_agent().run("hi")
        assert {s for s, _, _ in collector.wait_for_spans(2)} == {service}

    async def test_environment_fallbacks(self, collector, make_agent, monkeypatch):
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url + "/")
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_HEADERS",
                           "authorization=Bearer%20tok, x-tenant = t1")
        monkeypatch.setenv("OTEL_RESOURCE_ATTRIBUTES", "team=core,region=eu")
        init_otel()
        await make_agent().run("hi")
        [(_, resource, _), *_] = collector.wait_for_spans(3)
        path, headers, _ = collector.exports[0]
        assert path == "/v1/traces"
        assert headers["authorization"] == "Bearer tok" and headers["x-tenant"] == "t1"
        assert resource == {"service.name": "unknown_service", "team": "core", "region": "eu"}

    async def test_arguments_replace_environment(self, collector, make_agent, monkeypatch):
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9")
        monkeypatch.setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-env=1")
        init_otel(endpoint=collector.url, headers={"x-arg": "2"})
        await make_agent().run("hi")
        collector.wait_for_spans(2)
        _, headers, _ = collector.exports[0]
        assert headers["x-arg"] == "2" and "x-env" not in headers

    @pytest.mark.parametrize("arg, env, captured", [
        (None, None, False),
        (None, "yes", True),
        (True, None, True),
        (False, "yes", False),
    ])
    async def test_prompt_capture(self, collector, make_agent, monkeypatch, arg, env,
                                  captured):
        if env is not None:
            monkeypatch.setenv("BRASSWICK_OTEL_CAPTURE_PROMPTS", env)
        init_otel(endpoint=collector.url, capture_prompts=arg)
        await make_agent(system_prompt="sys").run("hi")
        [c] = by_name(collector.wait_for_spans(2))["gen_ai.completion"]
        fields = attributes(c.attributes)
        if captured:
            assert json.loads(fields["gen_ai.prompts"]) == [
                {"role": "system", "content": "sys"}, {"role": "user", "content": "hi"}]
            assert fields["gen_ai.completion.content"] == "Hello!"
        else:
            assert "gen_ai.prompts" not in fields and "gen_ai.completion.content" not in fields

    async def test_reinit_replaces_settings(self, make_agent):
        first, second = Collector(), Collector()
        try:
            init_otel(endpoint=first.url, service_name="one")
            await make_agent().run("a")
            first.wait_for_spans(3)
            init_otel(endpoint=second.url, service_name="two")
            await make_agent().run("b")
            assert {s for s, _, _ in second.wait_for_spans(3)} == {"two"}
            assert len(first.spans()) == 3
        finally:
            first.close()
            second.close()

    async def test_no_endpoint_sends_nothing(self, collector, make_agent, fake_server):
        init_otel(endpoint=collector.url)
        init_otel(service_name="no endpoint")
        await make_agent().run("unseen")
        assert "traceparent" not in fake_server.last.headers
        # Spans of a run without an endpoint are never queued: once export is back on, the
        # collector gets the next run's spans and nothing older.
        init_otel(endpoint=collector.url)
        await make_agent().run("seen")
        received = collector.wait_for_spans(3)
        assert len(received) == 3 and len({s.trace_id for _, _, s in received}) == 1


class TestUserSpans:
    async def test_recorded_spans_are_exported_under_the_tracer_name(self, collector):
        init_otel(endpoint=collector.url, service_name="shop")
        tracer = Tracer("checkout")
        ok = tracer.start_span("charge")
        ok.set_attribute("amount", 12.5)
        ok.set_attribute("currency", "EUR")
        ok.set_status(SpanStatus.ok())
        ok.end()
        tracer.record_span(ok)
        failed = tracer.start_span("refund")
        failed.set_status(SpanStatus.error("card declined"))
        failed.end()
        tracer.record_span(failed)
        plain = Tracer("other").start_span("unset")
        Tracer("other").record_span(plain)  # recorded without end(): exported as it stands
        tracer.start_span("never recorded").end()

        got = {s.name: (service, s) for service, _, s in
               collector.wait_for_spans(2, scope="checkout")}
        assert sorted(got) == ["charge", "refund"]
        [(_, _, unset)] = collector.wait_for_spans(1, scope="other")
        assert {service for service, _ in got.values()} == {"shop"}
        charge, refund = got["charge"][1], got["refund"][1]
        # The ids a user logs find the trace as they are: left-padded trace id, span id's tail.
        assert charge.trace_id.hex() == "00000000" + ok.context.trace_id
        assert charge.span_id.hex() == ok.context.span_id[-16:]
        assert charge.parent_span_id == b""
        assert attributes(charge.attributes) == {"amount": 12.5, "currency": "EUR"}
        assert charge.status.code == Status.STATUS_CODE_OK
        assert (refund.status.code, refund.status.message) == (Status.STATUS_CODE_ERROR,
                                                               "card declined")
        assert unset.status.code == Status.STATUS_CODE_UNSET
        assert charge.start_time_unix_nano == ok.start_time_us * 1000
        assert charge.end_time_unix_nano == ok.end_time_us * 1000
        assert unset.end_time_unix_nano >= unset.start_time_unix_nano > 0
        assert charge.kind == Span.SPAN_KIND_INTERNAL
        # Still kept by the tracer as before.
        assert [s.name for s in tracer.spans()] == ["charge", "refund"]

    async def test_nothing_is_exported_without_init(self, collector):
        tracer = Tracer("quiet")
        span = tracer.start_span("s")
        span.end()
        tracer.record_span(span)
        init_otel(endpoint=collector.url)
        later = tracer.start_span("after")
        later.end()
        tracer.record_span(later)
        assert [s.name for _, _, s in collector.wait_for_spans(1, scope="quiet")] == ["after"]


class TestMetricsExport:
    async def test_collectors_are_exported_cumulatively_at_the_interval(self, collector,
                                                                          monkeypatch):
        monkeypatch.setenv("OTEL_METRIC_EXPORT_INTERVAL", "50")
        m = MetricsCollector()
        m.increment("tm.orders", 2)
        m.gauge("tm.depth", 1.5)
        for v in (3.0, 700.0, 5000.0):
            m.record_histogram("tm.latency", v)
        init_otel(endpoint=collector.url, service_name="shop", headers={"x-key": "k"})

        orders, resource, scope = collector.wait_for_metric("tm.orders", lambda m: True)
        assert resource["service.name"] == "shop" and scope == "brasswick"
        path, headers, _ = collector.metric_exports[0]
        assert path == "/v1/metrics" and headers["x-key"] == "k"
        assert headers["content-type"] == "application/x-protobuf"
        assert orders.sum.is_monotonic
        assert orders.sum.aggregation_temporality == \
            AggregationTemporality.AGGREGATION_TEMPORALITY_CUMULATIVE
        assert [p.as_int for p in orders.sum.data_points] == [2]
        depth, _, _ = collector.wait_for_metric("tm.depth", lambda m: True)
        assert [p.as_double for p in depth.gauge.data_points] == [1.5]
        latency, _, _ = collector.wait_for_metric("tm.latency", lambda m: True)
        [point] = latency.histogram.data_points
        assert (point.count, point.sum, point.min, point.max) == (3, 5703.0, 3.0, 5000.0)
        assert list(point.explicit_bounds) == [1, 5, 10, 25, 50, 100, 250, 500, 1000]
        assert list(point.bucket_counts) == [0, 1, 0, 0, 0, 0, 0, 0, 1, 1]
        assert 0 < point.start_time_unix_nano <= point.time_unix_nano

        # Later exports carry the running totals.
        m.increment("tm.orders", 3)
        collector.wait_for_metric("tm.orders",
                                  lambda m: [p.as_int for p in m.sum.data_points] == [5])

    async def test_export_stops_with_init_otel_off(self, collector, monkeypatch):
        monkeypatch.setenv("OTEL_METRIC_EXPORT_INTERVAL", "50")
        m = MetricsCollector()
        m.increment("tm.stop", 1)
        init_otel(endpoint=collector.url)
        collector.wait_for_metric("tm.stop", lambda m: True)
        init_otel(endpoint="")
        time.sleep(0.2)
        with collector.lock:
            before = len(collector.metric_exports)
        time.sleep(0.3)
        assert len(collector.metric_exports) == before


class TestTraceparent:
    async def test_absent_outside_spans(self, collector, fake_server):
        init_otel(endpoint=collector.url)
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        await client.complete([{"role": "user", "content": "hi"}])
        assert "traceparent" not in fake_server.last.headers

    async def test_absent_when_export_off(self, make_agent, fake_server):
        await make_agent().run("hi")
        assert "traceparent" not in fake_server.last.headers

    async def test_tool_requests_belong_to_the_tool_span(self, collector, fake_server):
        """A tool that calls a model itself sends the tool call's span as its parent."""
        from brasswick import WickClient

        inner = WickClient(api_key="k", base_url=fake_server.base_url)

        def ask(args):
            return inner.complete([{"role": "user", "content": "inner"}])["choices"][0][
                "message"]["content"]

        reg = ToolRegistry()
        reg.register(create_tool("ask", "asks", {"type": "object"}, ask))
        agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                                 reg)
        init_otel(endpoint=collector.url)
        fake_server.script(completion(None, tool_calls=[tool_call("c1", "ask")]),
                           completion("inner answer"), completion("done"), path=CHAT)
        assert await agent.run("go") == "done"
        [tool] = by_name(collector.wait_for_spans(5))["mcp.tool_call"]
        [inner_request] = [r for r in fake_server.requests
                           if r.json()["messages"][0]["content"] == "inner"]
        assert inner_request.headers["traceparent"] == (
            f"00-{tool.trace_id.hex()}-{tool.span_id.hex()}-01")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestUnreachableCollector:
    async def test_dead_collector_costs_the_run_nothing(self, make_agent, fake_server, caplog):
        caplog.set_level(logging.DEBUG, logger="brasswick")
        init_otel(endpoint=f"http://127.0.0.1:{closed_port()}")
        fake_server.script(asks_add(), completion("5"))
        assert await asyncio.wait_for(make_agent().run("go"), 20) == "5"
        assert "traceparent" in fake_server.last.headers

        def failures():
            return [r for r in caplog.records
                    if r.getMessage().startswith("telemetry export failed")]
        end = time.monotonic() + 10
        while not failures():
            assert time.monotonic() < end, "the failed export was not reported"
            await asyncio.sleep(0.01)
        assert {r.levelno for r in failures()} == {logging.DEBUG}

    @pytest.mark.parametrize("stall", [False, True])
    def test_exit_flushes_and_never_hangs(self, fake_server, stall):
        """Spans still queued at interpreter exit are sent; a collector that never answers
        holds exit up only briefly (the subprocess time-out guards against a hang)."""
        collector = Collector(stall=stall)
        script = textwrap.dedent(f"""
            import asyncio, brasswick
            brasswick.init_otel(endpoint={collector.url!r}, service_name="exiting")
            async def main():
                client = brasswick.AsyncWickClient(api_key="k",
                                                   base_url={fake_server.base_url!r})
                agent = brasswick.ToolCallingAgent(client, brasswick.ToolRegistry())
                print(await agent.run("hi"))
            asyncio.run(main())
        """)
        env = module_env({k: v for k, v in os.environ.items() if k not in OTEL_VARS},
                         OTEL_BSP_SCHEDULE_DELAY="600000")  # nothing goes out before exit
        try:
            out = run_python(code=script, env=env, timeout=60)
            assert out.returncode == 0, out.stderr
            assert out.stdout.strip() == "Hello!"
            if not stall:
                assert {s.name for _, _, s in collector.spans()} == {
                    "invoke_agent agent", "agent.step", "gen_ai.completion"}
        finally:
            collector.close()
