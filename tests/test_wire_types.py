"""The JSON shapes exchanged with model servers, seen from Python, and the image classes."""

import asyncio

import pytest

from brasswick import (
    AsyncWickClient,
    ImageData,
    ImageQuality,
    ImageRequest,
    ImageResponse,
    ImageResponseFormat,
    ImageSize,
    ImageStyle,
    WickClient,
)
from fake_server import text_reply

MESSAGES = [{"role": "user", "content": "hi"}]


@pytest.fixture
def client(fake_server):
    return WickClient(api_key="k", base_url=fake_server.base_url)


def reply_with(fake_server, body):
    fake_server.respond(text_reply(body, content_type="application/json"))


class TestRequestBodies:
    def test_minimal_chat_request_has_messages_then_model(self, fake_server, client):
        client.complete(MESSAGES, model="m")
        assert fake_server.last.body == b'{"messages":[{"content":"hi","role":"user"}],"model":"m"}'

    @pytest.mark.parametrize("temperature, written", [
        (0.7, b'"temperature":0.699999988079071'),
        (1.0, b'"temperature":1.0'),
        (float("nan"), b'"temperature":null'),
        (float("inf"), b'"temperature":null'),
        (1e300, b'"temperature":null'),  # overflows single precision
    ])
    def test_single_precision_fields_are_widened(self, fake_server, client, temperature, written):
        client.complete(MESSAGES, temperature=temperature)
        assert written in fake_server.last.body

    def test_members_in_key_order_with_metadata(self, fake_server):
        async def go():
            c = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
            await c.complete([{"role": "system", "content": "s"}, {"role": "user"}], model="m",
                             max_tokens=3, temperature=0.5, metadata={"b": 1, "a": None})
        asyncio.run(go())
        assert fake_server.last.body == (
            b'{"max_tokens":3,"messages":[{"content":"s","role":"system"},{"role":"user"}],'
            b'"metadata":{"a":null,"b":1},"model":"m","temperature":0.5}')

    def test_text_is_escaped(self, fake_server, client):
        text = 'quote " backslash \\ newline \n tab \t nul \x00 snow \u2603'
        client.complete([{"role": "user", "content": text}])
        assert fake_server.last.json()["messages"][0]["content"] == text


COMPLETION = ('{"id":"c","object":"chat.completion","created":-5,"model":"m",%s'
              '"choices":[{"index":0,"message":%s,"finish_reason":%s}]}')


class TestResponseParsing:
    @pytest.mark.parametrize("message, finish, content, reason", [
        ('{"role":"assistant","content":null}', "null", None, None),
        ('{"role":"assistant"}', '"length"', None, "length"),
        ('{"role":"assistant","content":"x","unknown":[1,{}]}', '"stop"', "x", "stop"),
    ])
    def test_nulls_read_as_absent(self, fake_server, client, message, finish, content, reason):
        reply_with(fake_server, COMPLETION % ("", message, finish))
        choice = client.complete(MESSAGES)["choices"][0]
        assert choice["message"]["content"] == content
        assert choice["finish_reason"] == reason

    def test_usage_is_optional_and_created_may_be_negative(self, fake_server, client):
        reply_with(fake_server, COMPLETION % ('"usage":null,', '{"role":"a"}', "null"))
        r = client.complete(MESSAGES)
        assert "usage" not in r and r["created"] == -5

    @pytest.mark.parametrize("body, error", [
        (COMPLETION % ("", '{"content":"x"}', "null"), "missing field `role`"),
        ('{"object":"o","created":1,"model":"m","choices":[]}', "missing field `id`"),
        (COMPLETION % ('"usage":{"prompt_tokens":1,"total_tokens":2},', '{"role":"a"}', "null"),
         "missing field `completion_tokens`"),
        ('{"id":"c","object":"o","created":"1","model":"m","choices":[]}', "`created`"),
        ('{"id":"c","object":"o","created":1,"model":"m","choices":[{"index":-1,"message":{"role":"a"}}]}',
         "`index`"),
        ('[]', "expected an object"),
    ])
    def test_parse_failures_name_the_field(self, fake_server, client, body, error):
        reply_with(fake_server, body)
        with pytest.raises(RuntimeError, match=r"^Network error: error decoding response body: ") as e:
            client.complete(MESSAGES)
        assert error in str(e.value)

    def test_large_embedding_batch(self, fake_server, client):
        vec = [i / 1536 for i in range(1536)]
        fake_server.respond({"object": "list", "model": "e",
                             "data": [{"object": "embedding", "index": i, "embedding": vec}
                                      for i in range(50)],
                             "usage": {"prompt_tokens": 50, "total_tokens": 50}})
        r = client.embed_batch(["t"] * 50)
        assert [d["index"] for d in r["data"]] == list(range(50))
        import struct
        expected = [struct.unpack("f", struct.pack("f", v))[0] for v in vec]
        assert all(d["embedding"] == expected for d in r["data"])


class TestImages:
    def test_enumerations(self):
        assert [repr(f()) for f in (ImageSize.size_256x256, ImageSize.size_512x512,
                                    ImageSize.size_1024x1024, ImageSize.size_1792x1024,
                                    ImageSize.size_1024x1792)] == [
            "ImageSize(256x256)", "ImageSize(512x512)", "ImageSize(1024x1024)",
            "ImageSize(1792x1024)", "ImageSize(1024x1792)"]
        assert repr(ImageQuality.standard()) == "ImageQuality::Standard"
        assert repr(ImageQuality.hd()) == "ImageQuality::Hd"
        assert repr(ImageStyle.vivid()) == "ImageStyle::Vivid"
        assert repr(ImageStyle.natural()) == "ImageStyle::Natural"
        assert repr(ImageResponseFormat.url()) == "ImageResponseFormat::Url"
        assert repr(ImageResponseFormat.b64_json()) == "ImageResponseFormat::B64Json"
        assert ImageSize.size_256x256() is not ImageSize.size_256x256()

    @pytest.mark.parametrize("cls", [ImageSize, ImageQuality, ImageStyle, ImageResponseFormat,
                                     ImageData, ImageResponse])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    def test_request_builders_return_new_objects(self):
        r = ImageRequest("cat")
        assert repr(r) == "ImageRequest(prompt='cat')" and r.prompt == "cat"
        built = (r.with_model("dall-e-2").with_n(2).with_size(ImageSize.size_512x512())
                 .with_quality(ImageQuality.hd()).with_style(ImageStyle.natural())
                 .with_response_format(ImageResponseFormat.b64_json()).with_user("u"))
        assert built is not r and built.prompt == "cat"
        assert repr(r) == "ImageRequest(prompt='cat')"

    @pytest.mark.parametrize("method, arg, exc", [
        ("with_n", -1, OverflowError),
        ("with_n", 2**32, OverflowError),
        ("with_size", "1024x1024", TypeError),
        ("with_quality", ImageStyle.vivid(), TypeError),
        ("with_model", None, TypeError),
    ])
    def test_request_builder_arguments(self, method, arg, exc):
        with pytest.raises(exc):
            getattr(ImageRequest("p"), method)(arg)

    def test_surface(self):
        assert ImageRequest.__doc__.startswith("Image request builder.")
        assert ImageRequest.with_n.__text_signature__ == "($self, n)"
        assert ImageSize.size_1792x1024.__doc__.startswith("1792x1024 pixels (landscape")
        assert ImageResponse.first_url.__text_signature__ == "($self)"
