import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_server import FakeServer  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def _local_traffic_bypasses_proxies():
    """Tests talk to servers on 127.0.0.1; a proxy configured on the machine must not catch
    that traffic. Tests of proxy handling set their own variables with monkeypatch."""
    local = "127.0.0.1,localhost"
    saved = {name: os.environ.get(name) for name in ("NO_PROXY", "no_proxy")}
    for name, value in saved.items():
        os.environ[name] = f"{value},{local}" if value else local
    yield
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt during the test, as in an interactive session. A
    process started in the background by a shell without job control inherits SIGINT as
    ignored, and then an interrupt (real or from _thread.interrupt_main) is dropped."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def fake_server():
    """A fresh scriptable OpenAI-compatible server (see fake_server.py); its base_url is
    what a client should be configured with."""
    with FakeServer() as server:
        yield server
