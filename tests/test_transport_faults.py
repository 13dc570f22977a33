"""The HTTP layer under the clients: network faults, time limits, cancellation, concurrency,
proxies from the environment and extra trusted roots."""

import asyncio
import gc
import logging
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from brasswick import AsyncWickClient, WickClient
from fake_server import (
    FakeServer,
    Gate,
    completion,
    drop_reply,
    json_reply,
    sse_reply,
    stall_reply,
    stream_lines,
    truncated_reply,
    until,
)

MESSAGES = [{"role": "user", "content": "hi"}]
PROXY_VARS = ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
              "http_proxy", "https_proxy", "all_proxy", "no_proxy"]


def unused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def native_threads() -> set[str]:
    """The ids of the process's threads: a thread that an earlier test's pool lets go while
    these are compared is no thread added."""
    return set(os.listdir("/proc/self/task"))


class TestFaults:
    @pytest.mark.parametrize("reply", [
        pytest.param(drop_reply(), id="connection dropped before answering"),
        pytest.param(truncated_reply(b'{"id": "chatcmpl-1", "object": "chat.completion"}', 12),
                     id="body cut short"),
    ])
    def test_broken_replies_are_network_errors(self, fake_server, reply):
        fake_server.respond(reply, path="/chat/completions")
        client = WickClient(api_key="k", base_url=fake_server.base_url)
        with pytest.raises(RuntimeError, match=r"^Network error: "):
            client.complete(MESSAGES)

    def test_refused_connection(self):
        client = WickClient(api_key="k", base_url=f"http://127.0.0.1:{unused_port()}/v1")
        with pytest.raises(RuntimeError, match=r"^Network error: Failed to connect: "):
            client.list_models()

    def test_time_limit(self, fake_server):
        fake_server.respond(json_reply(completion(), delay=5), path="/chat/completions")
        client = WickClient(api_key="k", base_url=fake_server.base_url, timeout=1)
        with pytest.raises(RuntimeError, match=r"^Timeout: "):
            client.complete(MESSAGES)

    async def test_time_limit_covers_a_streamed_body(self, fake_server):
        fake_server.respond(sse_reply(stream_lines(["a", "b", "c"]), line_delay=0.3),
                            path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url, timeout=1)
        stream = await client.complete_stream(MESSAGES)
        with pytest.raises(RuntimeError, match=r"^Timeout: "):
            async for _ in stream:
                pass

    async def test_body_cut_mid_stream(self, fake_server):
        fake_server.respond(sse_reply(stream_lines(["a", "b"], done=False), abort=True),
                            path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        stream = await client.complete_stream(MESSAGES)
        seen = []
        with pytest.raises(RuntimeError, match=r"^Network error: "):
            async for chunk in stream:
                seen.append(chunk["choices"][0]["delta"]["content"])
        assert seen == [None, "a", "b", None]

    async def test_character_split_across_network_blocks(self, fake_server):
        fake_server.respond(sse_reply(stream_lines(["Grüße", " 世界"]), split_utf8=True),
                            path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        text = "".join([c["choices"][0]["delta"]["content"] or ""
                        async for c in await client.complete_stream(MESSAGES)])
        assert text == "Grüße 世界"

    def test_requests_carry_no_user_agent_or_compression(self, fake_server):
        WickClient(api_key="k", base_url=fake_server.base_url).list_models()
        assert "user-agent" not in fake_server.last.headers
        assert "accept-encoding" not in fake_server.last.headers


class TestCancellation:
    async def test_cancelled_call_closes_its_connection(self, fake_server):
        fake_server.respond(stall_reply(), path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        task = asyncio.ensure_future(client.complete(MESSAGES))
        assert await until(lambda: len(fake_server.requests) == 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await until(lambda: fake_server.disconnects == 1)

    async def test_dropped_stream_closes_its_connection(self, fake_server):
        fake_server.respond(sse_reply(stream_lines(["x"] * 100), line_delay=0.05),
                            path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        stream = await client.complete_stream(MESSAGES)
        await stream.__anext__()
        del stream
        gc.collect()
        assert await until(lambda: fake_server.disconnects == 1)


class TestConcurrency:
    async def test_hundreds_of_calls_in_flight_on_one_client_add_no_threads(self, fake_server):
        reply = json_reply(completion("late"))
        reply.gate = Gate()  # every call stays in flight until the count is taken
        fake_server.respond(reply, path="/chat/completions")
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        await client.list_models()  # the runtime is up
        before = native_threads()
        calls = [asyncio.ensure_future(client.complete(MESSAGES)) for _ in range(200)]
        assert await until(lambda: len(fake_server.requests) == 201)
        during = native_threads()
        reply.gate.set()
        results = await asyncio.gather(*calls)
        assert [r["choices"][0]["message"]["content"] for r in results] == ["late"] * 200
        assert during - before == set()


class TestProxies:
    @pytest.fixture
    def clean_env(self, monkeypatch):
        for name in PROXY_VARS:
            monkeypatch.delenv(name, raising=False)
        return monkeypatch

    @pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
    def test_proxy_from_the_environment(self, fake_server, clean_env, var):
        clean_env.setenv(var, fake_server.url)
        WickClient(api_key="k", base_url="http://model.invalid/v1").list_models()
        assert fake_server.last.target == "http://model.invalid/v1/models"

    def test_no_proxy_sends_direct(self, fake_server, clean_env):
        with FakeServer() as proxy:
            clean_env.setenv("HTTP_PROXY", proxy.url)
            clean_env.setenv("NO_PROXY", "127.0.0.1")
            WickClient(api_key="k", base_url=fake_server.base_url).list_models()
            assert fake_server.last.target == "/v1/models"
            assert proxy.requests == []


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (cert path, key path)."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=brasswick",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    return cert, key


class TestExtraRoots:
    def test_extra_root_is_trusted(self, certificate, monkeypatch):
        cert, key = certificate
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        with FakeServer(ssl_context=context) as server:
            monkeypatch.delenv("BRASSWICK_EXTRA_CA_FILE", raising=False)
            untrusting = WickClient(api_key="k", base_url=server.base_url)
            with pytest.raises(RuntimeError, match=r"^Network error: Failed to connect: "):
                untrusting.list_models()
            monkeypatch.setenv("BRASSWICK_EXTRA_CA_FILE", str(cert))
            trusting = WickClient(api_key="k", base_url=server.base_url)
            assert trusting.list_models()["data"][0]["id"] == "fake-model"

    @pytest.mark.parametrize("contents, expected", [
        (None, "BRASSWICK_EXTRA_CA_FILE={path} could not be read: No such file or directory"),
        ("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
         "BRASSWICK_EXTRA_CA_FILE={path} could not be parsed as a PEM bundle: "),
    ], ids=["unreadable", "not PEM"])
    def test_bad_file_warns_and_the_client_still_works(
            self, fake_server, tmp_path, monkeypatch, caplog, contents, expected):
        path = tmp_path / "roots.pem"
        if contents is not None:
            path.write_text(contents)
        monkeypatch.setenv("BRASSWICK_EXTRA_CA_FILE", str(path))
        with caplog.at_level(logging.WARNING, logger="brasswick"):
            client = WickClient(api_key="k", base_url=fake_server.base_url)
        warnings = [r.getMessage() for r in caplog.records if r.name == "brasswick"]
        assert len(warnings) == 1
        assert warnings[0].startswith(expected.format(path=path))
        assert client.list_models()["object"] == "list"
