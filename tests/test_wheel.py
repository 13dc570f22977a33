"""The self-contained wheel (scripts/wheel.sh), installed with pip alone into a fresh virtual
environment in a bare Debian root (scripts/bare_root.sh: no compiler, no development packages,
no libcurl, ICU, RE2 or OpenSSL, no CA bundle) and used there by an unprivileged user. The
servers it talks to run here, on 127.0.0.1, which the root shares.

Needs root and debootstrap, which CI has. Skipped in the sanitizer build's run of the suite,
which repeats the plain run's. BRASSWICK_WHEEL names a wheel to test instead of building one,
BRASSWICK_BARE_ROOT the directory of the root (build/bare-root, kept between runs)."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import zipfile
from pathlib import Path

import pytest

import brasswick
from fake_server import FakeServer

REPO = Path(__file__).resolve().parent.parent
NOBODY = "65534:65534"
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
PROBE_DIR = "/opt/probe"  # inside the root
# What a manylinux wheel may take from the system: the C library and its parts, the C++
# runtime and libgcc, zlib, the loader.
ALLOWED_LIBRARIES = {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
                     "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
                     "ld-linux-x86-64.so.2"}


def _sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root (debootstrap, chroot)"),
    pytest.mark.skipif(shutil.which("debootstrap") is None, reason="needs debootstrap"),
    pytest.mark.skipif(_sanitized(), reason="the plain run of the suite covers the wheel"),
]


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed ({done.returncode}):\n"
                    f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return done.stdout


@pytest.fixture(scope="module")
def wheel():
    if os.environ.get("BRASSWICK_WHEEL"):
        return Path(os.environ["BRASSWICK_WHEEL"])
    _run(["bash", "scripts/wheel.sh"], cwd=REPO)
    (found,) = (REPO / "dist").glob("brasswick-*.whl")
    return found


class BareRoot:
    def __init__(self, path):
        self.path = path

    def run(self, *args, env=None):
        """Runs a command in the root as nobody, with only the given environment."""
        base = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8"}
        return subprocess.run([CHROOT, f"--userspec={NOBODY}", self.path, *args],
                              capture_output=True, text=True, timeout=300,
                              env={**base, **(env or {})})

    def probe(self, *args, env=None):
        done = self.run(f"{PROBE_DIR}/venv/bin/python", f"{PROBE_DIR}/wheel_probe.py", *args,
                        env=env)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)


@pytest.fixture(scope="module")
def root(wheel):
    path = Path(os.environ.get("BRASSWICK_BARE_ROOT", REPO / "build" / "bare-root"))
    _run(["bash", "scripts/bare_root.sh", str(path)], cwd=REPO)
    probe = path / PROBE_DIR.lstrip("/")
    shutil.rmtree(probe, ignore_errors=True)
    probe.mkdir(parents=True)
    shutil.copy(wheel, probe)
    for helper in ("wheel_probe.py", "mcp_stdio_server.py"):
        shutil.copy(REPO / "tests" / helper, probe)
    _run([CHROOT, path, "/usr/local/bin/python3.12", "-m", "venv", f"{PROBE_DIR}/venv"])
    _run([CHROOT, path, f"{PROBE_DIR}/venv/bin/python", "-m", "pip", "install", "-q",
          "--no-index", "--no-cache-dir", "--disable-pip-version-check",
          f"{PROBE_DIR}/{wheel.name}"])
    _run(["chmod", "-R", "a+rX", probe])
    return BareRoot(path)


def host_probe(*args):
    """The same probe with the module under test here (the normal build)."""
    return json.loads(_run([sys.executable, str(REPO / "tests" / "wheel_probe.py"), *args]))


@pytest.fixture(scope="module")
def certificates(root, tmp_path_factory):
    """A test CA and a certificate for 127.0.0.1 signed by it. The CA is placed in the root
    as a bundle and as a hashed directory: (root path of the bundle, of the directory, server
    context)."""
    d = tmp_path_factory.mktemp("ca")
    openssl = ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes"]
    _run([*openssl, "-x509", "-days", "1", "-subj", "/CN=brasswick test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign", "-keyout", d / "ca.key", "-out", d / "ca.pem"])
    _run([*openssl, "-subj", "/CN=127.0.0.1", "-keyout", d / "leaf.key", "-out", d / "leaf.csr"])
    (d / "leaf.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                "extendedKeyUsage=serverAuth\n")
    _run(["openssl", "x509", "-req", "-in", d / "leaf.csr", "-CA", d / "ca.pem", "-CAkey",
          d / "ca.key", "-CAcreateserial", "-days", "1", "-extfile", d / "leaf.ext",
          "-out", d / "leaf.pem"])
    probe = root.path / PROBE_DIR.lstrip("/")
    shutil.copy(d / "ca.pem", probe / "ca.pem")
    subject_hash = _run(["openssl", "x509", "-hash", "-noout", "-in", d / "ca.pem"]).strip()
    (probe / "certs").mkdir(exist_ok=True)
    shutil.copy(d / "ca.pem", probe / "certs" / f"{subject_hash}.0")
    _run(["chmod", "-R", "a+rX", probe])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(d / "leaf.pem", d / "leaf.key")
    return f"{PROBE_DIR}/ca.pem", f"{PROBE_DIR}/certs", context


@pytest.fixture
def tls_server(certificates):
    with FakeServer(ssl_context=certificates[2]) as server:
        yield server


class ConnectProxy:
    """A minimal HTTP proxy that only tunnels (CONNECT), recording each target."""

    def __init__(self):
        self.tunnels = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            method, target, _ = head.split(b"\r\n", 1)[0].decode().split(" ", 2)
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.tunnels.append(target)
            host, port = target.rsplit(":", 1)
            with socket.create_connection((host, int(port))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pump = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
                pump.start()
                self._pump(client, upstream)
                pump.join(timeout=5)

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self._listener.close()


class TestWheel:
    def test_tag_and_contents(self, wheel):
        assert re.fullmatch(r"brasswick-[\w.]+-cp312-cp312-manylinux_2_\d+_x86_64\.whl",
                            wheel.name)
        with zipfile.ZipFile(wheel) as z:
            names = z.namelist()
        assert {"brasswick.pyi", "brasswick-stubs/__init__.pyi"} <= set(names)
        # Everything is linked into the module: auditwheel had no library to add beside it.
        assert [n for n in names if n.endswith(".so") or ".so." in n] == [
            "brasswick.cpython-312-x86_64-linux-gnu.so"]
        assert wheel.stat().st_size <= 15 * 2**20

    def test_module_needs_only_what_manylinux_allows(self, root):
        module = root.probe("import")["file"]
        assert module.startswith(f"{PROBE_DIR}/venv/lib/python3.12/site-packages/")
        done = root.run("ldd", module)
        assert done.returncode == 0, done.stderr
        assert "not found" not in done.stdout
        needed = {Path(line.split()[0]).name for line in done.stdout.splitlines() if line.strip()}
        assert needed - ALLOWED_LIBRARIES == set()

    def test_same_surface_as_the_module_under_test(self, root):
        public = len([n for n in dir(brasswick) if not n.startswith("_")])
        assert root.probe("import")["names"] == public


class TestInTheBareRoot:
    def test_chat_stream_and_models(self, root, fake_server):
        seen = root.probe("client", fake_server.base_url)
        assert seen["reply"] and "".join(seen["stream"])
        assert seen == host_probe("client", fake_server.base_url)

    @pytest.mark.parametrize("trust", [None, "BRASSWICK_EXTRA_CA_FILE", "SSL_CERT_FILE",
                                       "SSL_CERT_DIR"])
    def test_https_trusts_only_the_roots_it_is_given(self, root, certificates, tls_server,
                                                      trust):
        bundle, directory, _ = certificates
        env = {} if trust is None else {trust: directory if trust == "SSL_CERT_DIR" else bundle}
        seen = root.probe("models", tls_server.base_url, env=env)
        if trust is None:  # the root has no CA bundle at all
            assert seen["error"].startswith("Network error: Failed to connect: ")
        else:
            assert "fake-model" in seen["models"]

    def test_https_through_a_proxy(self, root, certificates, tls_server):
        proxy = ConnectProxy()
        try:
            seen = root.probe("models", tls_server.base_url,
                              env={"HTTPS_PROXY": proxy.url,
                                   "BRASSWICK_EXTRA_CA_FILE": certificates[0]})
        finally:
            proxy.close()
        assert "fake-model" in seen["models"]
        assert proxy.tunnels == [tls_server.base_url.split("/")[2]]

    def test_text_services_match_the_module_under_test(self, root):
        """Guardrails, sentence chunking and case-insensitive search (ICU with its trimmed
        data), schema patterns (RE2), templates (case mapping)."""
        seen = root.probe("text")
        assert seen == host_probe("text")
        assert seen["hits"] and seen["hits"][0][0] == "de"
        assert len(seen["chunks"]) > 1

    def test_mcp_server_over_stdio(self, root):
        seen = root.probe("mcp", f"{PROBE_DIR}/mcp_stdio_server.py")
        assert seen == {"tools": ["echo", "add", "nothing"], "echo": "from the root"}
