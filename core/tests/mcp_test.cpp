/*
 * Tests the parts of the MCP client that work on text without a live server: spawning child
 * commands, encoding requests, decoding responses, error texts, splitting stdio output into lines,
 * parsing event streams and resolving endpoint addresses. The parsers are fed input in separate
 * blocks to show that state carried between feeds gives the same result as a single block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/child_process.h"
#include "mcp/error.h"
#include "mcp/line_framer.h"
#include "mcp/sse_parser.h"
#include "mcp/types.h"
#include "mcp/web.h"

namespace bw::mcp {
namespace {

// ---- child processes ----

TEST(McpChildProcess, RefusesANulAnywhereItWouldCutTheText) {
  using namespace std::string_literals;
  // A command with no NUL spawns. Each copy below puts one NUL in a different place: the program,
  // an argument, an environment key or an environment value. Every copy must fail with the same
  // invalid-argument message.
  const ChildProcess::Command good{"true", {"a"}, {{"K", "v"}}};
  ASSERT_TRUE(ChildProcess::spawn(good));
  std::vector<ChildProcess::Command> bad(4, good);
  bad[0].program = "tr\0ue"s;
  bad[1].args = {"a", "before\0after"s};
  bad[2].env = {{"K\0"s, "v"}};
  bad[3].env = {{"K", "v\0w"s}};
  for (const auto& command : bad) {
    auto child = ChildProcess::spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "Invalid argument (os error 22)");
  }
}

// ---- messages ----

TEST(McpMessages, RequestsKeepTheProtocolsMemberOrder) {
  // With no params the member is left out, and members keep the jsonrpc, id, method, params order.
  EXPECT_EQ(encode_request(7, "tools/list", std::nullopt),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(
      encode_request(1, "initialize", initialize_params()),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"brasswick","version":"0.2.5"}}})");
  // Missing arguments become an empty object, the quote in the name is escaped, and these members
  // come out in key order.
  EXPECT_EQ(call_tool_params("a\"b", std::nullopt), R"({"arguments":{},"name":"a\"b"})");
}

struct IdCase {
  std::string id_json;
  int64_t key;
};
class McpIdKey : public testing::TestWithParam<IdCase> {};
TEST_P(McpIdKey, ReadsNumbersAndDigitStrings) {
  auto id = Json::parse(GetParam().id_json);
  ASSERT_TRUE(id);
  EXPECT_EQ(id_key(*id), GetParam().key);
}
// Numbers, and strings made of an optional sign then digits, are read. Anything else gives -1: a
// leading space, trailing letters, an empty string, a bare or doubled sign, or any value outside
// int64, whether a string one past the maximum or a number beyond it.
INSTANTIATE_TEST_SUITE_P(Cases, McpIdKey,
                         testing::Values(IdCase{"5", 5}, IdCase{"-3", -3}, IdCase{"\"12\"", 12},
                                         IdCase{"\"+12\"", 12}, IdCase{"\"-12\"", -12},
                                         IdCase{"\" 12\"", -1}, IdCase{"\"12a\"", -1},
                                         IdCase{"\"\"", -1}, IdCase{"\"-\"", -1},
                                         IdCase{"\"+-1\"", -1},
                                         IdCase{"\"9223372036854775807\"", INT64_MAX},
                                         IdCase{"\"9223372036854775808\"", -1},
                                         IdCase{"\"-9223372036854775808\"", INT64_MIN},
                                         IdCase{"18446744073709551615", -1}));

TEST(McpMessages, DecodesResponses) {
  // A digit-string id still yields key 4, and the error member becomes a failed reply whose text
  // carries the code and the message.
  auto r = parse_response(
      R"({"jsonrpc":"2.0","id":"4","error":{"code":-32601,"message":"Method not found"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, 4);
  Reply reply = reply_of(std::move(*r));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "Server error [-32601]: Method not found");

  // A response with neither result nor error yields a null value, not a failure.
  auto bare = parse_response(R"({"jsonrpc":"2.0","id":2})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*reply_of(std::move(*bare)), Json());
}

TEST(McpMessages, NonResponsesAreNotDecoded) {
  // Each text fails for one reason: it is not JSON or not an object, jsonrpc is missing or wrong,
  // the id is null or an array, it is a notification or request rather than a response, or it has
  // an error without a code.
  for (const char* text :
       {"server starting", "", "[]", R"({"id":1,"result":{}})", R"({"jsonrpc":"2.0","result":{}})",
        R"({"jsonrpc":2,"id":1})", R"({"jsonrpc":"2.0","id":null})",
        R"({"jsonrpc":"2.0","id":[1]})", R"({"jsonrpc":"2.0","method":"notifications/message"})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})"}) {
    EXPECT_FALSE(parse_response(text)) << text;
  }
}

TEST(McpMessages, DecodesResults) {
  // Unknown members and capabilities are ignored, and a server with no version leaves that field
  // empty.
  auto init = Json::parse(R"({"protocolVersion":"x","capabilities":{"tools":{"listChanged":true},
      "experimental":{}},"serverInfo":{"name":"s"},"extra":1})");
  auto ok = decode_initialize_result(*init);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->server_info.name, "s");
  EXPECT_FALSE(ok->server_info.version);

  // A missing required member names the field in the error text, and a member of the wrong type
  // also gives a JSON error.
  auto missing =
      decode_initialize_result(*Json::parse(R"({"protocolVersion":"x","capabilities":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "JSON error: missing field `serverInfo`");
  auto wrong = decode_initialize_result(*Json::parse(
      R"({"protocolVersion":"x","capabilities":{"tools":{"listChanged":1}},)"
      R"("serverInfo":{"name":"s"}})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), McpError::Kind::kJson);

  // inputSchema may be null but must be present, as the last list case shows.
  auto tools = decode_list_tools(*Json::parse(R"({"tools":[{"name":"a","inputSchema":null},
      {"name":"b","description":"d","inputSchema":{"type":"object"}}]})"));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[1].description, "d");
  EXPECT_FALSE(decode_list_tools(Json()));
  EXPECT_FALSE(decode_list_tools(*Json::parse(R"({"tools":[{"name":"a"}]})")));

  // An absent isError is filled in as false, and structuredContent is kept.
  auto call =
      decode_call_tool_result(*Json::parse(R"({"content":[],"structuredContent":{"x":1}})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->dump(), R"({"content":[],"isError":false,"structuredContent":{"x":1}})");
}

TEST(McpErrors, DisplayTexts) {
  EXPECT_EQ(McpError::connection_failed("No URL specified").display(),
            "Connection failed: No URL specified");
  EXPECT_EQ(McpError::server_disconnected().display(), "Server disconnected");
  EXPECT_EQ(McpError::timeout().display(), "Request timed out");
  EXPECT_EQ(McpError::invalid_response("x").display(), "Invalid response: x");
  EXPECT_EQ(McpError::protocol("x").display(), "Protocol error: x");
  EXPECT_EQ(McpError::tool("x").display(), "Tool error: x");
  EXPECT_EQ(McpError::io("x").display(), "I/O error: x");
  EXPECT_EQ(McpError::json("x").display(), "JSON error: x");
}

// ---- event streams ----

std::vector<SseEvent> parse(const std::vector<std::string>& blocks) {
  SseParser p;
  std::vector<SseEvent> out;
  for (const auto& b : blocks) p.feed(b, [&](SseEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

// ---- stdio line framing ----

struct FrameCase {
  const char* name;
  std::vector<std::string> blocks;
  std::vector<std::string> lines;  // every line, the one ended by the end of input included
};

class McpLineFramer : public testing::TestWithParam<FrameCase> {};

// With an 8-byte limit the framer never holds more than 8 bytes after any feed, and finish hands
// over a last line that has no newline.
TEST_P(McpLineFramer, SplitsLinesAndSkipsOverlongOnes) {
  LineFramer framer(/*max_line=*/8);
  std::vector<std::string> got;
  auto on_line = [&](std::string_view l) { got.emplace_back(l); };
  for (const auto& b : GetParam().blocks) {
    framer.feed(b, on_line);
    EXPECT_LE(framer.buffered(), 8u);
  }
  framer.finish(on_line);
  EXPECT_EQ(got, GetParam().lines);
}

// Only \n ends a line, so \r stays and a blank line is emitted. Exactly 8 bytes is allowed, while
// 9 is dropped together with everything up to its newline, and a dropped line yields nothing, even
// at the end of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, McpLineFramer,
    testing::Values(
        FrameCase{"one_block", {"a\nbb\r\n\nc\n"}, {"a", "bb\r", "", "c"}},
        FrameCase{"split_lines", {"ab", "cd\ne", "f", "\n"}, {"abcd", "ef"}},
        FrameCase{"last_line_needs_no_feed", {"a\nlast"}, {"a", "last"}},
        FrameCase{
            "exactly_the_maximum", {"12345678\n", "1234", "5678\n"}, {"12345678", "12345678"}},
        FrameCase{"one_over_in_one_block", {"123456789\nok\n"}, {"ok"}},
        FrameCase{"one_over_across_blocks", {"12345", "6789", "\nok\n"}, {"ok"}},
        FrameCase{"overlong_skipped_to_its_feed", {"123456789", "abcdefghij", "xyz\nok"}, {"ok"}},
        FrameCase{"overlong_at_the_end", {"ok\n123456789"}, {"ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpLineFramerDefault, SkipsALineOverTheDefault256MiB) {
  LineFramer framer;
  ASSERT_EQ(LineFramer::kDefaultMaxLine, size_t{256} << 20);
  std::vector<std::string> got;
  // Only the first 16 bytes of each line are kept, so the expected lines stay small.
  auto on_line = [&](std::string_view l) { got.emplace_back(l.substr(0, 16)); };
  const std::string mib(size_t{1} << 20, 'x');
  for (int i = 0; i < 256; ++i) framer.feed(mib, on_line);  // exactly the limit: kept
  framer.feed("\n", on_line);
  ASSERT_EQ(got.size(), 1u);
  for (int i = 0; i < 256; ++i) framer.feed(mib, on_line);
  framer.feed("y", on_line);  // one byte over: dropped, and nothing more is held
  // After the overflow no bytes are held. The next newline only ends the dropped line, and the
  // line after it arrives whole.
  EXPECT_EQ(framer.buffered(), 0u);
  framer.feed("\n{\"id\":1}\n", on_line);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(16, 'x'), "{\"id\":1}"}));
}

TEST(McpSse, SplitsEventsAcrossBlocks) {
  // The first event is split mid-data. The second has a space-padded value and a value with no
  // space after the colon, and both are read as bare text. The comment and its blank line make no
  // event, and the trailing data with no blank line after it is never dispatched.
  auto events = parse({"event: message\ndata: {\"a\"", ":1}\n",
                       "\ndata:  x \ndata:y\n\n: comment\n\n", "data: tail"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "message");
  EXPECT_EQ(events[0].data, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(events[1].data, (std::vector<std::string>{"x", "y"}));
}

TEST(McpSse, AcceptsCrlfFraming) {
  // The CR at the end of the first block and the LF at the start of the next form one line end.
  auto events = parse({"event: endpoint\r\ndata: /m?s=1\r\n\r", "\ndata: 2\r\n\r\n"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "endpoint");
  EXPECT_EQ(events[0].data.front(), "/m?s=1");
  EXPECT_EQ(events[1].data.front(), "2");
}

TEST(McpSse, DecodesUtf8AcrossBlocksAndReplacesFaults) {
  // A two-byte sequence split across blocks is decoded whole, and the invalid byte is replaced.
  auto events = parse({"data: \xC3", "\xA9 \xFF!\n\n"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.front(), "\xC3\xA9 \xEF\xBF\xBD!");
}

// ---- addresses ----

struct ResolveCase {
  const char* base;
  const char* reference;
  std::optional<std::string> expected;
};
class McpResolve : public testing::TestWithParam<ResolveCase> {};
TEST_P(McpResolve, StaysOnTheOrigin) {
  const auto& c = GetParam();
  EXPECT_EQ(resolve_same_origin(c.base, c.reference), c.expected) << c.reference;
}
// Relative references resolve against the base's directory and drop its query, while a query-only
// reference keeps the path. Scheme and host compare without regard to case, and the reference is
// returned as written. A different port or scheme, a network-path reference or an empty reference
// gives no address, while a URL inside the query is just text.
INSTANTIATE_TEST_SUITE_P(
    Cases, McpResolve,
    testing::Values(ResolveCase{"http://h:1/sse", "/messages/?session_id=ab",
                                "http://h:1/messages/?session_id=ab"},
                    ResolveCase{"http://h:1/a/sse?x=1", "msg", "http://h:1/a/msg"},
                    ResolveCase{"http://h:1", "msg", "http://h:1/msg"},
                    ResolveCase{"http://h:1/sse", "?s=2", "http://h:1/sse?s=2"},
                    ResolveCase{"http://h:1/sse", "HTTP://H:1/m", "HTTP://H:1/m"},
                    ResolveCase{"http://h:1/sse", "http://h:2/m", std::nullopt},
                    ResolveCase{"http://h:1/sse", "https://h:1/m", std::nullopt},
                    ResolveCase{"http://h:1/sse", "//evil/m", std::nullopt},
                    ResolveCase{"http://h:1/sse", "/m?next=http://evil/",
                                "http://h:1/m?next=http://evil/"},
                    ResolveCase{"http://h:1/sse", "", std::nullopt}));

TEST(McpWeb, StatusTextsAndSlashes) {
  // A known code gets its reason phrase and an unknown one gets a placeholder. Every trailing
  // slash is removed, not just one.
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(strip_trailing_slashes("http://h/x//"), "http://h/x");
}

}  // namespace
}  // namespace bw::mcp
