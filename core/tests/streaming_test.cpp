/*
 * Tests three streaming stages. LineSplitter cuts raw byte blocks into lines; it holds back a
 * character that is cut across blocks and rejects a whole block that is not valid UTF-8.
 * parse_sse_line classifies one line as nothing, a parsed chunk or a JSON error. ChunkFeed reads
 * ahead from a body stream, and it must still end the stream for a waiting consumer when the
 * transport drops its read on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "streaming/chunk_feed.h"
#include "streaming/line_splitter.h"
#include "streaming/sse.h"
#include "transport/engine.h"
#include "transport/transfer.h"

namespace bw::streaming {
namespace {

// ---- Line splitter ----

struct SplitCase {
  const char* name;
  // Each block is a separate feed() call on one splitter. The cut points between blocks are where
  // the cases split lines and multi-byte characters.
  std::vector<std::string> blocks;
  std::vector<std::string> lines;  // every line emitted, in order
  std::string rest;                // text after the last line feed
  std::vector<size_t> bad_blocks;  // indexes of the blocks reported as invalid UTF-8
  bool unfinished = false;         // bytes of a character still held back at the end
};

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsTheByteStream) {
  const auto& c = GetParam();
  LineSplitter s;
  std::vector<std::string> lines;
  std::vector<size_t> bad;
  // One splitter serves all blocks, so the partial line and any held-back bytes carry over from
  // one block to the next.
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    // feed() hands each complete line to the callback with its line feed, and returns a fault
    // message only when it rejects the block.
    auto fault = s.feed(c.blocks[i], [&](std::string_view line) { lines.emplace_back(line); });
    if (fault) {
      bad.push_back(i);
      // Only the prefix of the fault text is pinned, so the wording after it may change.
      EXPECT_TRUE(fault->starts_with("invalid utf-8 sequence")) << *fault;
    }
  }
  EXPECT_EQ(lines, c.lines);
  // rest() is the text after the last line feed, which is still waiting for its end.
  EXPECT_EQ(std::string(s.rest()), c.rest);
  EXPECT_EQ(bad, c.bad_blocks);
  // The held-back character bytes stay visible after the last block, because nothing else
  // completed them.
  EXPECT_EQ(s.unfinished_character().has_value(), c.unfinished);
}

// In held_bytes_dropped_with_the_invalid_block, "x" stays as the partial line and the two bytes
// after it are held. Block "A\n" cannot complete them, so the block and the held bytes go, but "x"
// survives and joins "y\n" as "xy\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    testing::Values(
        SplitCase{"several_lines_in_one_block", {"a\nb\n\nc"}, {"a\n", "b\n", "\n"}, "c", {}},
        SplitCase{"line_across_blocks", {"da", "ta: x", "\ny"}, {"data: x\n"}, "y", {}},
        SplitCase{"crlf_kept_for_the_parser", {"a\r\n"}, {"a\r\n"}, "", {}},
        SplitCase{"two_byte_char_cut", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9\n"}, "", {}},
        SplitCase{"four_byte_char_in_three_blocks",
                  {"x\xF0\x9F", "\x98", "\x80\n"}, {"x\xF0\x9F\x98\x80\n"}, "", {}},
        SplitCase{"cut_char_before_line_feed_in_same_block",
                  {"a\nb\xE2", "\x82\xAC\nc"}, {"a\n", "b\xE2\x82\xAC\n"}, "c", {}},
        SplitCase{"invalid_block_is_dropped_whole",
                  {"a\n", "b\xFF\nlost\n", "c\n"}, {"a\n", "c\n"}, "", {1}},
        SplitCase{"invalid_block_keeps_earlier_partial_line",
                  {"par", "\xFFx\n", "tial\n"}, {"partial\n"}, "", {1}},
        SplitCase{"held_bytes_dropped_with_the_invalid_block",
                  {"x\xE2\x82", "A\n", "y\n"}, {"xy\n"}, "", {1}},
        SplitCase{"unfinished_char_at_the_end", {"data\n\xE2\x82"}, {"data\n"}, "", {}, true},
        SplitCase{"empty_blocks_are_harmless", {"", "a", "", "\n"}, {"a\n"}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SSE lines ----

constexpr const char* kChunk =
    R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})";

// kNothing means no value at all, kChunk means a parsed chunk and kJsonError means a value holding
// a kJson error.
enum class Expect { kNothing, kChunk, kJsonError };

struct SseCase {
  const char* name;
  std::string line;
  Expect expect;
};

class ParseSseLineTest : public testing::TestWithParam<SseCase> {};

TEST_P(ParseSseLineTest, Classifies) {
  const auto& c = GetParam();
  // The result has two levels: an optional that is empty for lines that carry no chunk, holding
  // either a chunk or a WickError.
  auto r = parse_sse_line(c.line);
  switch (c.expect) {
    case Expect::kNothing:
      EXPECT_FALSE(r.has_value());
      break;
    case Expect::kChunk:
      ASSERT_TRUE(r.has_value());
      // The error text is printed when a line expected to parse fails.
      ASSERT_TRUE(r->has_value()) << r->error().display();
      EXPECT_EQ((*r)->id, "c1");
      ASSERT_EQ((*r)->choices.size(), 1u);
      EXPECT_EQ((*r)->choices[0].delta.content, "Hi");
      break;
    case Expect::kJsonError:
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().kind(), WickError::Kind::kJson);
      EXPECT_TRUE(r->error().display().starts_with("JSON error: ")) << r->error().display();
      break;
  }
}

// Joins up to three pieces, so a case can wrap kChunk in a prefix and a suffix.
std::string s(const char* a, const char* b = "", const char* c = "") {
  return std::string(a) + b + c;
}

// The padding trimmed around the payload includes non-ASCII white space. A line starting with a
// colon is a comment even if it then reads like data. "data :" is another field name. [DONE]
// yields nothing only as the whole trimmed payload; with trailing text, or with an empty payload,
// the line becomes a JSON error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSseLineTest,
    testing::Values(
        SseCase{"data_with_space", s("data: ", kChunk, "\n"), Expect::kChunk},
        SseCase{"data_without_space", s("data:", kChunk), Expect::kChunk},
        SseCase{"crlf_and_padding", s("  data:   ", kChunk, " \r\n"), Expect::kChunk},
        SseCase{"unicode_padding", s("data:\xC2\xA0", kChunk, "\xE3\x80\x80\n"), Expect::kChunk},
        SseCase{"empty", "", Expect::kNothing},
        SseCase{"blank", " \t\r\n", Expect::kNothing},
        SseCase{"comment", ": keep-alive\n", Expect::kNothing},
        SseCase{"comment_that_looks_like_data", s(":data: ", kChunk), Expect::kNothing},
        SseCase{"event_field", "event: message\n", Expect::kNothing},
        SseCase{"id_field", "id: 42\n", Expect::kNothing},
        SseCase{"retry_field", "retry: 1000\n", Expect::kNothing},
        SseCase{"field_names_are_case_sensitive", s("DATA: ", kChunk), Expect::kNothing},
        SseCase{"space_before_colon_is_another_field", s("data : ", kChunk), Expect::kNothing},
        SseCase{"done", "data: [DONE]\n", Expect::kNothing},
        SseCase{"done_without_space", "data:[DONE]", Expect::kNothing},
        SseCase{"done_with_trailing_text", "data: [DONE] now", Expect::kJsonError},
        SseCase{"empty_data", "data:", Expect::kJsonError},
        SseCase{"garbage", "data: hello", Expect::kJsonError},
        SseCase{"truncated_json", "data: {\"id\":\"c1\",", Expect::kJsonError},
        SseCase{"missing_fields", "data: {}", Expect::kJsonError},
        SseCase{"json_array", "data: [1,2]", Expect::kJsonError}),
    [](const auto& info) { return std::string(info.param.name); });

// The error names the first absent required field, in backticks, after the "JSON error: " prefix.
TEST(ParseSseLine, MissingFieldIsNamed) {
  auto r = parse_sse_line(R"(data: {"object":"x","created":1,"model":"m","choices":[]})");
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().display(), "JSON error: missing field `id`");
}

// A delta carrying only tool calls leaves role and content unset. The arguments fragment is kept
// verbatim even though it is not complete JSON.
TEST(ParseSseLine, ToolCallOnlyDeltaHasNoRoleOrContent) {
  auto r = parse_sse_line(
      R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,)"
      R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})");
  ASSERT_TRUE(r && r->has_value());
  const auto& delta = (*r)->choices.at(0).delta;
  EXPECT_FALSE(delta.role);
  EXPECT_FALSE(delta.content);
  ASSERT_TRUE(delta.tool_calls);
  EXPECT_EQ(delta.tool_calls->at(0).function.arguments, "{\"a\"");
  // A tool call without an id reads back as the empty string.
  EXPECT_EQ(delta.tool_calls->at(0).id, "");
}

// ---- Read-ahead feed ----

// A read that the transport drops on its own (not through close()) must still end the stream
// for a consumer already waiting, or it would wait for good. The transfer is never started:
// the body read parks on it until the engine drops the wait.
TEST(ChunkFeed, ReadDroppedByTheTransportEndsTheStream) {
  // A fresh client state, an empty request and stream mode: the transfer is never started, so a
  // body read on it only ends when the engine drops the wait.
  auto transfer = std::make_shared<http::Transfer>(std::make_shared<http::Client::State>(),
                                                   http::Request{}, http::Transfer::Mode::kStream);
  std::promise<void> ready;
  // The callback may run more than once. The exchange lets only the first call set the promise,
  // because a second set_value would throw.
  std::atomic<bool> fired{false};
  // start() begins the pump that reads ahead from the body. The lambda is how the feed tells the
  // consumer that something can be popped.
  auto feed = ChunkFeed::start(std::make_shared<ChunkStream>(std::make_shared<http::BodyStream>(
                                   transfer, 200, http::Headers{})),
                               [&] {
                                 if (!fired.exchange(true)) ready.set_value();
                               });
  ASSERT_FALSE(feed->demand());
  // The pump's read (the body's first wait) may not have reached the engine yet: drop it
  // until it has.
  auto readied = ready.get_future();
  // Retrying every 20 ms until notified, with a 20 s limit, covers a pump whose read has not yet
  // reached the engine when the first cancel_wait runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    http::Engine::instance().cancel_wait(transfer, 1);
  } while (readied.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(fired) << "the consumer was never told";

  ChunkResult item;
  // The dropped read surfaces as one kNetwork error item, then the feed reports kEnd.
  ASSERT_EQ(feed->try_pop(&item), ChunkFeed::Pop::kItem);
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().kind(), WickError::Kind::kNetwork);
  EXPECT_EQ(feed->try_pop(&item), ChunkFeed::Pop::kEnd);
  // close() is still called after the stream has ended.
  feed->close();
}

}  // namespace
}  // namespace bw::streaming
