// Agent records whose Python surface cannot reach every case (errors, tool-call step types,
// the context's message list).
#include <gtest/gtest.h>

#include <regex>

#include "agents/context.h"
#include "agents/step.h"
#include "agents/traits.h"

namespace bw::agents {
namespace {

// llm prefixes the wrapped error's own display text, while other passes its text through with no
// prefix.
TEST(AgentError, DisplayTexts) {
  EXPECT_EQ(AgentError::llm(WickError::network("down")).display(),
            "LLM error: " + WickError::network("down").display());
  EXPECT_EQ(AgentError::tool("calc", "bad").display(), "Tool 'calc' error: bad");
  EXPECT_EQ(AgentError::max_steps_exceeded(0).display(), "Maximum steps (0) exceeded");
  EXPECT_EQ(AgentError::stopped().display(), "Agent was stopped");
  EXPECT_EQ(AgentError::config("x").display(), "Configuration error: x");
  EXPECT_EQ(AgentError::other("blocked by hook").display(), "blocked by hook");
}

// A list of calls displays their names joined by ", " and reports the first call's id; an empty
// list gives an empty id.
TEST(StepType, ToolCallOfAReplyJoinsNamesAndTakesTheFirstId) {
  ToolCall a{std::nullopt, "call_1", "function", {"search", "{}"}};
  ToolCall b{std::nullopt, "call_2", "function", {"calc", "{}"}};
  StepType t = StepType::tool_call(std::vector<ToolCall>{a, b});
  EXPECT_EQ(t.display(), "tool_call:search, calc");
  EXPECT_EQ(t.call_id(), "call_1");
  EXPECT_EQ(StepType::tool_call(std::vector<ToolCall>{}).call_id(), "");
}

TEST(StepType, DisplayForms) {
  const std::pair<StepType, const char*> cases[] = {
      {StepType::think(), "think"},
      {StepType::tool_call("a, b", "id"), "tool_call:a, b"},
      {StepType::tool_result("calc", "id"), "tool_result:calc"},
      {StepType::response(), "response"},
      {StepType::error(), "error"},
      {StepType::wait_for_human(), "wait_for_human"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(type.display(), text);
  // tool_name gives the tool's name for a tool result and nullopt for kinds without one, such as
  // response.
  EXPECT_EQ(StepType::tool_result("calc", "id").tool_name(), "calc");
  EXPECT_EQ(StepType::response().tool_name(), std::nullopt);
}

// A wait-for-human result prints as Continue, not as a kind of its own.
TEST(StepResult, ReprsFoldHumanInputIntoContinue) {
  const std::pair<StepResult, const char*> cases[] = {
      {StepResult::continue_(), "StepResult(Continue)"},
      {StepResult::done("hi"), "StepResult(Done)"},
      {StepResult::tool_calls({}), "StepResult(ToolCalls)"},
      {StepResult::wait_for_human("?"), "StepResult(Continue)"},
      {StepResult::error("bad"), "StepResult(Error)"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result.repr(), text);
}

TEST(AgentStep, ReprTruncatesTheDurationToWholeMilliseconds) {
  AgentStep step(3, StepType::tool_call("calc", "c1"));
  // A fresh step starts as Continue with no usage recorded.
  EXPECT_EQ(step.result.kind(), StepResult::Kind::kContinue);
  EXPECT_FALSE(step.usage.has_value());
  // 12999 microseconds truncate to 12 ms rather than rounding to 13.
  step.duration = std::chrono::microseconds(12999);
  EXPECT_EQ(step.duration_ms(), 12u);
  EXPECT_EQ(step.repr(), "AgentStep(step=3, type=tool_call:calc, duration_ms=12)");
}

// Without a system prompt only the stored user message comes back; once a prompt is set, it comes
// first as a system message.
TEST(AgentContext, MessagesStartWithTheSystemPrompt) {
  AgentContext ctx("a");
  ctx.memory.add_message(Message::user("hi"));
  EXPECT_EQ(ctx.get_messages().size(), 1u);
  ctx.system_prompt = "be brief";
  auto msgs = ctx.get_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, "be brief");
  EXPECT_EQ(msgs[1].role, "user");
}

// Two contexts built the same way still get different ids, each made of "agent_", hex digits, an
// underscore and at least four more hex digits.
TEST(AgentContext, GeneratedIdentifiersAreDistinct) {
  AgentContext a, b;
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(std::regex_match(a.id, std::regex("agent_[0-9a-f]+_[0-9a-f]{4,}")));
}

}  // namespace
}  // namespace bw::agents
