/*
 * Tests the JSON wire form of the chat, embedding and model types, plus the image response helpers
 * and the image request defaults. The writing tests compare exact dumped text: keys come out in
 * alphabetical order, unset optionals are left out, floats are widened to double and non-finite
 * numbers become null. The reading tests call the parse functions, which return either a value or
 * an error string. The string names the missing or mistyped field without giving its path.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "types/chat.h"
#include "types/embeddings.h"
#include "types/models.h"

namespace bw {
namespace {

// With only the model and messages set, every optional key is left out, and "messages" precedes
// "model" because the keys are sorted.
TEST(WireWrite, MinimalChatRequestHasOnlyMessagesAndModel) {
  ChatCompletionRequest r("m", {Message::user("hi")});
  EXPECT_EQ(to_json(r).dump(), R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");
}

TEST(WireWrite, FullChatRequestInKeyOrderWithWidenedFloats) {
  Message assistant;
  assistant.role = "assistant";  // no content: the key is omitted
  // The tool call has no index, so no "index" key appears in its dump below.
  assistant.tool_calls = std::vector<ToolCall>{{std::nullopt, "c1", "function", {"f", "{}"}}};
  ChatCompletionRequest r("m", {Message::system("s"), assistant, Message::tool("c1", "r")});
  // The float 0.7f widened to double prints as 0.699999988079071, not 0.7.
  r.temperature = 0.7f;
  r.max_tokens = 5;
  r.stream = true;
  // NAN here and INFINITY below are written as null instead of failing the dump.
  r.top_p = NAN;
  r.stop = std::vector<std::string>{"x"};
  r.presence_penalty = 0.5f;
  r.frequency_penalty = INFINITY;
  r.user = "u";
  ToolDefinition tool;
  tool.function.name = "f";
  tool.function.parameters = ToolParameters{"object", {{"a", Json::object()}}, std::nullopt};
  // The result of the chained setters is discarded, yet the dump shows tools and metadata, so they
  // must change r itself.
  r.with_tools({tool}).with_metadata({{"k", Json(1)}});
  EXPECT_EQ(to_json(r).dump(),
            R"({"frequency_penalty":null,"max_tokens":5,"messages":[)"
            R"({"content":"s","role":"system"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c1"}],)"
            R"("metadata":{"k":1},"model":"m","presence_penalty":0.5,"stop":["x"],"stream":true,)"
            R"("temperature":0.699999988079071,)"
            R"("tools":[{"function":{"name":"f","parameters":{"properties":{"a":{}},"type":"object"}},"type":"function"}],)"
            R"("top_p":null,"user":"u"})");
}

TEST(WireWrite, ToolCallIndexOnlyWhenPresent) {
  ToolCall c{3, "id", "function", {"n", "{}"}};
  EXPECT_EQ(to_json(c).dump(),
            R"({"function":{"arguments":"{}","name":"n"},"id":"id","index":3,"type":"function"})");
}

TEST(WireWrite, EmbeddingInputVariants) {
  // A single string input is written as a bare string and a vector as an array; the four empty
  // members give no keys.
  EmbeddingRequest one{std::string("a"), "m", {}, {}, {}, {}};
  EXPECT_EQ(to_json(one).dump(), R"({"input":"a","model":"m"})");
  EmbeddingRequest batch{std::vector<std::string>{"a", "b"}, "m", "float", 8u, {}, {}};
  EXPECT_EQ(to_json(batch).dump(),
            R"({"dimensions":8,"encoding_format":"float","input":["a","b"],"model":"m"})");
}

// The fixture has null content and finish_reason, an unknown "extra" key and no usage, and the
// parser must accept all of them.
constexpr const char* kCompletion = R"({
  "id": "c", "object": "chat.completion", "created": 1700000000, "model": "m", "extra": [1],
  "choices": [{"index": 0, "finish_reason": null,
               "message": {"role": "assistant", "content": null,
                           "tool_calls": [{"id": "t", "type": "function",
                                           "function": {"name": "f", "arguments": "{\"a\":1}"}}]}}]
})";

TEST(WireRead, CompletionNullsAreAbsentAndUsageOptional) {
  auto c = parse_chat_completion(kCompletion);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->created, 1700000000);
  ASSERT_EQ(c->choices.size(), 1u);
  const auto& m = c->choices[0].message;
  EXPECT_EQ(m.content, std::nullopt);
  EXPECT_EQ(c->choices[0].finish_reason, std::nullopt);
  ASSERT_TRUE(m.tool_calls);
  EXPECT_EQ((*m.tool_calls)[0].function.arguments, R"({"a":1})");
  EXPECT_EQ((*m.tool_calls)[0].index, std::nullopt);
  EXPECT_FALSE(c->usage);
}

// Each body has exactly one fault, and the error text must match it in full. 1.5 is no integer,
// and 4294967296 is 2^32, one past the largest unsigned 32-bit value.
TEST(WireRead, MissingAndMistypedFields) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"content":"x"}}]})",
       "missing field `role`"},
      {R"({"id":"c","object":"o","created":1,"model":"m"})", "missing field `choices`"},
      {R"({"object":"o","created":1,"model":"m","choices":[]})", "missing field `id`"},
      {R"({"id":null,"object":"o","created":1,"model":"m","choices":[]})",
       "invalid type for field `id`: expected a string"},
      {R"({"id":"c","object":"o","created":1.5,"model":"m","choices":[]})",
       "invalid type for field `created`: expected a signed 64-bit integer"},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":4294967296,"message":{"role":"a"}}]})",
       "invalid type for field `index`: expected an unsigned 32-bit integer"},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1}})",
       "missing field `completion_tokens`"},
      {R"([1])", "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_completion(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Truncated input, trailing text and an empty body must fail, whatever their error text.
  EXPECT_FALSE(parse_chat_completion("{\"id\":"));
  EXPECT_FALSE(parse_chat_completion("{} trailing"));
  EXPECT_FALSE(parse_chat_completion(""));
}

// A stream fragment carries only an index and a slice of the arguments.
TEST(WireRead, ChunkToolCallFragment) {
  auto c = parse_chat_completion_chunk(
      R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
      R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"ci"}}]}}]})");
  ASSERT_TRUE(c) << c.error();
  const auto& delta = c->choices[0].delta;
  EXPECT_FALSE(delta.role);
  EXPECT_FALSE(delta.content);
  ASSERT_TRUE(delta.tool_calls);
  const ToolCall& t = (*delta.tool_calls)[0];
  EXPECT_EQ(t.index, 0u);
  // Unlike a missing role in a full completion, the missing id, type and name read as empty
  // strings.
  EXPECT_EQ(t.id, "");
  EXPECT_EQ(t.type, "");
  EXPECT_EQ(t.function.name, "");
  EXPECT_EQ(t.function.arguments, "{\"ci");
}

TEST(WireRead, EmbeddingsKeepSinglePrecisionAndRequireUsage) {
  auto r = parse_embedding_response(
      R"({"object":"list","model":"m","data":[{"object":"embedding","index":0,"embedding":[0.1,0,-2.5e-3]}],)"
      R"("usage":{"prompt_tokens":2,"total_tokens":2}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->data[0].embedding.size(), 3u);
  // 0.1 stored as a float and widened back gives 0.10000000149011612, which shows the vector is
  // single precision.
  EXPECT_EQ(static_cast<double>(r->data[0].embedding[0]), 0.10000000149011612);
  EXPECT_EQ(r->data[0].embedding[1], 0.0f);

  // Usage is required here, while a chat completion may omit it.
  auto missing = parse_embedding_response(R"({"object":"list","model":"m","data":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `usage`");
  auto bad = parse_embedding_response(
      R"({"object":"list","model":"m","data":[{"object":"e","index":0,"embedding":[1,"x"]}],)"
      R"("usage":{"prompt_tokens":2,"total_tokens":2}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type for field `embedding`: expected a number");
}

TEST(WireRead, ModelOptionalFields) {
  auto r = parse_model_list(
      R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"b","object":"model","created":5,"owned_by":"me"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->data[0].created);
  EXPECT_FALSE(r->data[0].owned_by);
  EXPECT_EQ(r->data[1].created, 5);
  EXPECT_EQ(r->data[1].owned_by, "me");
}

}  // namespace
}  // namespace bw

#include "images/images.h"

namespace bw {
namespace {

// Tests the image response helpers and the image request defaults.
TEST(Images, UrlsAndFirstUrl) {
  ImageResponse r;
  EXPECT_EQ(r.first_url(), std::nullopt);
  r.data = {ImageData{std::nullopt, "b64", std::nullopt}, ImageData{"u2", std::nullopt, "p"},
            ImageData{"u3", std::nullopt, std::nullopt}};
  // urls() skips the element that carries only base64 data.
  EXPECT_EQ(r.urls(), (std::vector<std::string>{"u2", "u3"}));
  EXPECT_EQ(r.first_url(), std::nullopt);  // later elements are not consulted
  r.data.erase(r.data.begin());
  EXPECT_EQ(r.first_url(), "u2");
  ImageRequest req;
  req.prompt = "p";
  EXPECT_EQ(req.model, "dall-e-3");
  EXPECT_EQ(req.n, 1u);
  EXPECT_EQ(display(req.size), "1024x1024");
  EXPECT_FALSE(req.style);
}

}  // namespace
}  // namespace bw
