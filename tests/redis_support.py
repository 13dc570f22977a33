"""Debian's redis-server, started by the tests on a free local port (plain or TLS)."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca(directory: Path) -> dict[str, Path]:
    """A test CA and a server certificate it signed for the name localhost only."""
    d = Path(directory)
    paths = {name: d / f"{name}.pem" for name in ("ca", "ca_key", "cert", "key")}

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", paths["ca_key"], "-out", paths["ca"], "-days", "2",
        "-subj", "/CN=brasswick test CA")
    run("req", *ec, "-keyout", paths["key"], "-out", d / "server.csr", "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", d / "server.csr", "-CA", paths["ca"], "-CAkey", paths["ca_key"],
        "-CAcreateserial", "-out", paths["cert"], "-days", "2", "-extfile", d / "ext.cnf")
    return paths


class RedisServer:
    """One redis-server process. `restart()` keeps the port (and, with persist=True, the
    data); `pause()`/`resume()` stop and continue the process to make it unresponsive."""

    def __init__(self, *, password: str | None = None, tls: dict[str, Path] | None = None,
                 persist: bool = False, extra_args: tuple[str, ...] = ()):
        if shutil.which("redis-server") is None:
            raise RuntimeError("redis-server is not installed (apt-get install redis-server)")
        self.password = password
        self.tls = tls
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="bw-redis-")
        args = ["redis-server", "--bind", "127.0.0.1", "--dir", self.dir, "--save", "",
                "--protected-mode", "no", "--loglevel", "warning", "--daemonize", "no"]
        args += ["--appendonly", "yes", "--appendfsync", "always"] if persist else \
                ["--appendonly", "no"]
        if password is not None:
            args += ["--requirepass", password]
        if tls is not None:
            args += ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", str(tls["cert"]),
                     "--tls-key-file", str(tls["key"]), "--tls-ca-cert-file", str(tls["ca"]),
                     "--tls-auth-clients", "no"]
        else:
            args += ["--port", str(self.port)]
        self.args = args + list(extra_args)
        self.proc: subprocess.Popen | None = None
        self.start()

    def url(self, db: int | None = None, host: str = "127.0.0.1") -> str:
        scheme = "rediss" if self.tls else "redis"
        auth = ""
        if self.password is not None:
            from urllib.parse import quote
            auth = ":" + quote(self.password, safe="") + "@"
        path = f"/{db}" if db is not None else ""
        return f"{scheme}://{auth}{host}:{self.port}{path}"

    def start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server exited: {self.proc.stderr.read().decode()}")
            try:
                if self.cli("PING") == "PONG":
                    return
            except (OSError, RuntimeError):
                pass
            time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, *args: str, db: int = 0):
        """Runs one command with a minimal RESP client; returns str, int, list or None."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        if self.tls:
            ctx = ssl.create_default_context(cafile=str(self.tls["ca"]))
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        with sock:
            f = sock.makefile("rb")
            commands = []
            if self.password is not None:
                commands.append(("AUTH", self.password))
            if db:
                commands.append(("SELECT", str(db)))
            commands.append(args)
            for c in commands:
                parts = [f"*{len(c)}\r\n".encode()]
                for a in c:
                    b = a if isinstance(a, bytes) else str(a).encode()
                    parts.append(b"$%d\r\n%s\r\n" % (len(b), b))
                sock.sendall(b"".join(parts))
            replies = [_read_reply(f) for _ in commands]
            return replies[-1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _read_reply(f):
    line = f.readline()
    if not line:
        raise OSError("connection closed")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = f.read(n + 2)[:-2]
        try:
            return data.decode()
        except UnicodeDecodeError:
            return data
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read_reply(f) for _ in range(n)]
    raise RuntimeError(f"bad reply {line!r}")
