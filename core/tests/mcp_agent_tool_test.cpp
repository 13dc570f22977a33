/*
 * Checks how call_outcome turns a decoded tools/call result into either a JSON value or a failure
 * message, case by case, and the exact text of the cancellation notice. Text items become one
 * string joined by newlines, a mix of kinds becomes an array, and isError chooses the failure
 * path.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/agent_tool.h"
#include "mcp/types.h"

namespace bw::mcp {
namespace {

struct OutcomeCase {
  const char* name;
  std::string result;    // a tools/call result as decode_call_tool_result gives it
  bool ok;
  std::string expected;  // the value's JSON text, or the failure message
};

class CallOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(CallOutcome, JoinsTextAndPassesOtherKindsAsJson) {
  auto result = Json::parse(GetParam().result);
  ASSERT_TRUE(result) << result.error();
  auto outcome = call_outcome(*result);
  ASSERT_EQ(outcome.has_value(), GetParam().ok);
  // Both branches are compared as text: the value's dump on success, the error string on failure.
  EXPECT_EQ(outcome ? outcome->dump() : outcome.error(), GetParam().expected);
}

const char* kImage = R"({"type":"image","data":"AA==","mimeType":"image/png"})";

// Joining keeps empty items, so "" then "b" gives a leading newline. On the error path, non-text
// items are appended as their JSON text, and an error with no content falls back to a fixed
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallOutcome,
    testing::Values(
        OutcomeCase{"one_text", R"({"content":[{"type":"text","text":"42"}],"isError":false})",
                    true, R"("42")"},
        OutcomeCase{"texts_joined",
                    R"({"content":[{"type":"text","text":""},{"type":"text","text":"b"}],)"
                    R"("isError":false})",
                    true, R"("\nb")"},
        OutcomeCase{"no_content", R"({"content":[],"isError":false})", true, R"("")"},
        OutcomeCase{"mixed_kinds",
                    std::string(R"({"content":[{"type":"text","text":"a dot"},)") + kImage +
                        R"(],"isError":false})",
                    true,
                    R"(["a dot",{"data":"AA==","mimeType":"image/png","type":"image"}])"},
        OutcomeCase{"error_text", R"({"content":[{"type":"text","text":"no such file"}],)"
                                  R"("isError":true})",
                    false, "no such file"},
        OutcomeCase{"error_with_image",
                    std::string(R"({"content":[{"type":"text","text":"bad"},)") + kImage +
                        R"(],"isError":true})",
                    false, std::string("bad\n") +
                               R"({"data":"AA==","mimeType":"image/png","type":"image"})"},
        OutcomeCase{"error_without_text", R"({"content":[],"isError":true})", false,
                    "The tool reported an error"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// The request id goes in as a number, and the reason is a fixed text.
TEST(McpMessages, CancelledNotification) {
  EXPECT_EQ(cancelled_notification(12),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12,)"
            R"("reason":"Cancelled by the client"}})");
}

}  // namespace
}  // namespace bw::mcp
