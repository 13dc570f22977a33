"""Where client settings come from: constructor values, environment, .env, ~/.wick/config.toml.

The parsers are pinned down in core/tests/config_test.cpp; these tests check the layering as
Python users see it, through what the client sends."""

import ctypes
import os

import pytest

from brasswick import AsyncWickClient, WickClient, init_otel, otel_feature_enabled
from fake_server import completion, json_reply

MESSAGES = [{"role": "user", "content": "hi"}]
CONFIG_VARS = [
    "BRASSWICK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ZEL_API_KEY",
    "BRASSWICK_DEFAULT_MODEL", "BRASSWICK_BASE_URL", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
    "ZEL_BASE_URL", "BRASSWICK_TIMEOUT", "BRASSWICK_DEFAULT_METADATA",
    "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_SERVICE_NAME",
    "OTEL_RESOURCE_ATTRIBUTES", "BRASSWICK_OTEL_CAPTURE_PROMPTS", "HOME", "USERPROFILE",
    "DOTENV_ONLY",
]


class Env:
    """An empty configuration world: no config variables, HOME in a temporary directory and
    a working directory without a .env above it."""

    def __init__(self, tmp_path, monkeypatch):
        self.home = tmp_path / "home"
        self.cwd = tmp_path / "work" / "project"
        self.home.mkdir()
        self.cwd.mkdir(parents=True)
        self._mp = monkeypatch
        for name in CONFIG_VARS:
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.chdir(self.cwd)

    def set(self, **values):
        for k, v in values.items():
            self._mp.setenv(k, v)

    def user_file(self, text):
        (self.home / ".wick").mkdir(exist_ok=True)
        (self.home / ".wick" / "config.toml").write_text(text)

    def dotenv(self, text, where=None):
        ((where or self.cwd) / ".env").write_text(text)


@pytest.fixture
def isolated_config(tmp_path, monkeypatch):
    saved = {name: os.environ.get(name) for name in CONFIG_VARS}
    yield Env(tmp_path, monkeypatch)
    # A .env file sets variables behind os.environ's back: restore the C-level environment.
    for name, value in saved.items():
        if value is None:
            os.unsetenv(name)
        else:
            os.environ[name] = value


def sent_key(fake_server):
    return fake_server.last.headers["authorization"].removeprefix("Bearer ")


class TestDefaults:
    def test_builtin_defaults(self, isolated_config):
        c = WickClient()
        assert c.model == "claude-haiku-4.5"
        assert c.base_url.startswith("https://") and c.base_url.endswith("/v1")

    def test_no_api_key_fails_only_when_a_request_is_made(self, fake_server, isolated_config):
        c = WickClient(base_url=fake_server.base_url)
        for call in (lambda: c.complete(MESSAGES), c.list_models, lambda: c.embed("x")):
            with pytest.raises(RuntimeError, match=r"^Config error: API key not configured$"):
                call()
        assert fake_server.requests == []


class TestEnvironment:
    @pytest.mark.parametrize("env, key", [
        ({"OPENAI_API_KEY": "openai", "ANTHROPIC_API_KEY": "anthropic"}, "openai"),
        ({"BRASSWICK_API_KEY": "", "ZEL_API_KEY": "zel"}, "zel"),
        ({"BRASSWICK_API_KEY": "bw", "OPENAI_API_KEY": "openai"}, "bw"),
    ])
    def test_api_key_precedence(self, fake_server, isolated_config, env, key):
        isolated_config.set(**env)
        WickClient(base_url=fake_server.base_url).list_models()
        assert sent_key(fake_server) == key

    @pytest.mark.parametrize("env, url", [
        ({"OPENAI_BASE_URL": "http://openai/v1", "ANTHROPIC_BASE_URL": "http://anthropic/v1"},
         "http://anthropic/v1"),
        ({"ZEL_BASE_URL": "http://zel/v1", "BRASSWICK_BASE_URL": ""}, "http://zel/v1"),
        ({"BRASSWICK_BASE_URL": "http://bw/v1", "ANTHROPIC_BASE_URL": "http://a/v1"},
         "http://bw/v1"),
    ])
    def test_base_url_precedence(self, isolated_config, env, url):
        isolated_config.set(**env)
        assert WickClient().base_url == url

    def test_constructor_values_win(self, fake_server, isolated_config):
        isolated_config.set(BRASSWICK_API_KEY="env", BRASSWICK_DEFAULT_MODEL="env-model",
                            BRASSWICK_BASE_URL="http://env/v1")
        c = WickClient(api_key="ctor", base_url=fake_server.base_url, default_model="ctor-model")
        c.complete(MESSAGES)
        assert (c.model, sent_key(fake_server)) == ("ctor-model", "ctor")
        assert fake_server.last.json()["model"] == "ctor-model"

    @pytest.mark.parametrize("value, sent", [
        ('{"team": "x", "n": 1}', {"team": "x", "n": 1}),
        ("[1, 2]", None),
        ("{broken", None),
    ])
    async def test_default_metadata(self, fake_server, isolated_config, value, sent):
        isolated_config.set(BRASSWICK_DEFAULT_METADATA=value)
        await AsyncWickClient(api_key="k", base_url=fake_server.base_url).complete(MESSAGES)
        assert fake_server.last.json().get("metadata") == sent

    async def test_constructor_metadata_replaces_environment(self, fake_server, isolated_config):
        isolated_config.set(BRASSWICK_DEFAULT_METADATA='{"a": 1}')
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url, default_metadata={})
        await c.complete(MESSAGES)
        assert "metadata" not in fake_server.last.json()

    @pytest.mark.parametrize("env_timeout, file_line, times_out", [
        ("1", None, True),
        ("+1", None, True),
        ("1s", "timeout = 1", True),  # invalid variable: the file applies
        ("abc", None, False),  # falls back to 60
        (None, 'timeout = "1"', False),  # quoted: no file timeout
    ])
    def test_timeout_sources(self, fake_server, isolated_config, env_timeout, file_line, times_out):
        fake_server.respond(json_reply(completion(), delay=1.5))
        if env_timeout is not None:
            isolated_config.set(BRASSWICK_TIMEOUT=env_timeout)
        if file_line is not None:
            isolated_config.user_file(file_line + "\n")
        c = WickClient(api_key="k", base_url=fake_server.base_url)
        if times_out:
            with pytest.raises(RuntimeError, match=r"^Timeout: "):
                c.complete(MESSAGES)
        else:
            assert c.complete(MESSAGES)["id"] == "chatcmpl-fake"

    def test_zero_timeout_fails_every_request(self, fake_server, isolated_config):
        with pytest.raises(RuntimeError, match=r"^Timeout: "):
            WickClient(api_key="k", base_url=fake_server.base_url, timeout=0).list_models()


class TestUserFile:
    def test_values_and_syntax(self, fake_server, isolated_config):
        isolated_config.user_file(
            "# settings\n[client]\n"
            'model = "file-model"\r\n'
            "api_key=ignored-without-spaces\n"
            f"base_url = {fake_server.base_url}\n"
            "api_key = file-key\n")
        c = WickClient()
        c.list_models()
        assert (c.model, c.base_url) == ("file-model", fake_server.base_url)
        assert sent_key(fake_server) == "file-key"

    def test_environment_beats_file(self, isolated_config):
        isolated_config.user_file("model = file\nbase_url = http://file/v1\n")
        isolated_config.set(BRASSWICK_DEFAULT_MODEL="env")
        c = WickClient()
        assert (c.model, c.base_url) == ("env", "http://file/v1")

    def test_home_fallbacks(self, isolated_config, monkeypatch, tmp_path):
        profile = tmp_path / "profile"
        (profile / ".wick").mkdir(parents=True)
        (profile / ".wick" / "config.toml").write_text("model = from-profile\n")
        isolated_config.set(USERPROFILE=str(profile), HOME="")
        assert WickClient().model == "claude-haiku-4.5"  # an empty HOME does not fall back
        monkeypatch.delenv("HOME")
        assert WickClient().model == "from-profile"

    def test_unreadable_file_is_skipped(self, isolated_config):
        isolated_config.user_file("model = ok\n")
        (isolated_config.home / ".wick" / "config.toml").write_bytes(b"model = x\n\xff\xfe\n")
        assert WickClient().model == "claude-haiku-4.5"


class TestDotenv:
    def test_dotenv_in_an_ancestor_fills_unset_variables(self, fake_server, isolated_config):
        isolated_config.dotenv(
            f"BRASSWICK_API_KEY=dotenv-key\nBRASSWICK_DEFAULT_MODEL='dotenv-model'\n"
            f'BRASSWICK_BASE_URL="{fake_server.base_url}"\nDOTENV_ONLY=yes # comment\n',
            where=isolated_config.cwd.parent)
        isolated_config.set(BRASSWICK_DEFAULT_MODEL="already-set")
        c = WickClient()
        c.list_models()
        assert sent_key(fake_server) == "dotenv-key"
        assert c.model == "already-set"
        # The file changed the process environment (below os.environ's snapshot).
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        assert getenv(b"DOTENV_ONLY") == b"yes"

    def test_malformed_line_stops_loading(self, isolated_config):
        isolated_config.dotenv("BRASSWICK_DEFAULT_MODEL=first\nthis is not valid\n"
                               "BRASSWICK_BASE_URL=http://never/v1\n")
        c = WickClient()
        assert c.model == "first"
        assert c.base_url != "http://never/v1"

    def test_nearest_file_wins(self, isolated_config):
        isolated_config.dotenv("BRASSWICK_DEFAULT_MODEL=near\n")
        isolated_config.dotenv("BRASSWICK_DEFAULT_MODEL=far\n", where=isolated_config.cwd.parent)
        assert WickClient().model == "near"


class TestBuilderLayering:
    async def test_telemetry_settings_stay_out_of_model_requests(self, fake_server,
                                                                 isolated_config):
        isolated_config.set(OTEL_SERVICE_NAME="svc", BRASSWICK_OTEL_CAPTURE_PROMPTS="YES",
                            OTEL_EXPORTER_OTLP_HEADERS="x-env-otel=1",
                            BRASSWICK_DEFAULT_MODEL="env-model")
        c = AsyncWickClient(api_key="k", base_url=fake_server.base_url,
                            otel_endpoint="http://collector", otel_headers={"x-otel": "b"},
                            otel_resource_attributes={"r": "v"}, otel_capture_prompts=False)
        assert (c.model, c.base_url) == ("env-model", fake_server.base_url)
        await c.complete(MESSAGES)
        req = fake_server.last
        assert "x-otel" not in req.headers and "x-env-otel" not in req.headers
        assert req.headers["authorization"] == "Bearer k"
        assert req.json() == {"model": "env-model", "messages": MESSAGES}

    def test_reread_on_every_construction(self, isolated_config):
        isolated_config.set(BRASSWICK_DEFAULT_MODEL="one")
        assert WickClient().model == "one"
        isolated_config.set(BRASSWICK_DEFAULT_MODEL="two")
        assert WickClient().model == "two"
        isolated_config.user_file("model = three\n")
        os.environ.pop("BRASSWICK_DEFAULT_MODEL")
        assert AsyncWickClient().model == "three"


class TestTelemetrySetup:
    def test_exporter_in_this_build(self):
        assert otel_feature_enabled() is True
        try:
            assert init_otel() is None
            assert init_otel(endpoint="http://collector:4317", headers={"a": "b"},
                             service_name="svc", resource_attributes={"k": "v"},
                             capture_prompts=True) is None
            assert init_otel(None, None, None, None, None) is None
        finally:
            init_otel(endpoint="")  # export is process-wide: leave it off for other tests

    @pytest.mark.parametrize("kwargs, text", [
        ({"headers": {"a": 1}}, "value for key 'a' must be a string"),
        ({"headers": "x"}, "headers"),
        ({"resource_attributes": ["k=v"]}, "resource_attributes"),
        ({"endpoint": 1}, "endpoint"),
        ({"service_name": b"s"}, "service_name"),
        ({"capture_prompts": 1}, "capture_prompts"),
    ])
    def test_argument_errors(self, kwargs, text):
        with pytest.raises(TypeError) as e:
            init_otel(**kwargs)
        assert text in str(e.value)

    def test_surface(self):
        assert init_otel.__text_signature__ == (
            "(endpoint=None, headers=None, service_name=None, resource_attributes=None, "
            "capture_prompts=None)")
        assert init_otel.__doc__.startswith("Initialise the OTel tracer provider + W3C propagator")
        assert otel_feature_enabled.__text_signature__ == "()"
