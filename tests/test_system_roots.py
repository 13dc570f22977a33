"""The system's trust anchors: the transport looks for them where the distribution keeps them,
and SSL_CERT_FILE / SSL_CERT_DIR replace those places, as in OpenSSL. (The places themselves
are covered by the core's unit tests; the wheel's test runs in a root that has none.)"""

import shutil
import ssl
import subprocess

import pytest

from brasswick import WickClient
from fake_server import FakeServer

CONNECT_FAILED = r"^Network error: Failed to connect: "


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A server with a self-signed certificate for 127.0.0.1: (server, cert path, hashed dir)."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    d = tmp_path_factory.mktemp("roots")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=brasswick",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)],
                                  check=True, capture_output=True, text=True).stdout.strip()
    (d / "certs").mkdir()
    shutil.copy(cert, d / "certs" / f"{subject_hash}.0")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with FakeServer(ssl_context=context) as server:
        yield server, cert, d / "certs"


@pytest.fixture
def env(monkeypatch):
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "BRASSWICK_EXTRA_CA_FILE"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def models(server):
    return WickClient(api_key="k", base_url=server.base_url).list_models()


@pytest.mark.parametrize("var", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_variable_replaces_the_system_roots(tls, env, var):
    server, cert, certs = tls
    with pytest.raises(RuntimeError, match=CONNECT_FAILED):
        models(server)
    env.setenv(var, str(cert if var == "SSL_CERT_FILE" else certs))
    assert models(server)["object"] == "list"


def test_bundle_that_is_not_there_means_no_roots_not_a_broken_client(tls, env, tmp_path):
    server, cert, _ = tls
    env.setenv("SSL_CERT_FILE", str(tmp_path / "nowhere.pem"))
    env.setenv("SSL_CERT_DIR", str(tmp_path / "nowhere"))
    with pytest.raises(RuntimeError, match=CONNECT_FAILED):
        models(server)
    env.setenv("BRASSWICK_EXTRA_CA_FILE", str(cert))
    assert models(server)["object"] == "list"
