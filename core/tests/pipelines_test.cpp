/*
 * Checks the workflow step and workflow builders and the pipeline context's typed reads. Builders
 * return a changed copy and leave the object they were called on as it was.
 */
#include <gtest/gtest.h>

#include "pipelines/context.h"
#include "pipelines/workflow.h"

namespace bw::pipelines {
namespace {

struct InputCase {
  const char* text;
  Json want;
};

class WorkflowInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(WorkflowInputTest, ReadsJsonTextOrNull) {
  // The earlier input is replaced. Valid JSON text is parsed, and anything else, such as prose, a
  // capitalised True, a cut-off array or empty text, becomes null rather than a string.
  auto step = WorkflowStep::make("a", "A", "agent").with_input(Json("before"));
  EXPECT_EQ(step.with_input_text(GetParam().text).input, GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkflowInputTest,
    testing::Values(InputCase{R"({"q": 1})", Json(JsonObject{{"q", Json(1)}})},
                    InputCase{"[1, \"two\", null]", Json(JsonArray{Json(1), Json("two"), Json()})},
                    InputCase{"5", Json(5)},
                    InputCase{"\"text\"", Json("text")},
                    InputCase{"{'q': 1}", Json()},  // a Python dict's str()
                    InputCase{"Summarise the report", Json()},
                    InputCase{"True", Json()},
                    InputCase{"[1, 2", Json()},
                    InputCase{"", Json()}));

TEST(Workflow, BuildersLeaveTheReceiver) {
  auto step = WorkflowStep::make("b", "B", "writer");
  // Repeated dependencies are both kept, while a second condition replaces the first.
  auto dep = step.depends_on("a").depends_on("a").condition("x > 1").condition("y");
  EXPECT_TRUE(step.dependencies.empty());
  EXPECT_EQ(dep.dependencies, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(dep.when, "y");

  auto w = Workflow::make("w", "W");
  auto two = w.step(step).step(dep);
  EXPECT_TRUE(w.steps.empty());
  ASSERT_EQ(two.steps.size(), 2u);
  EXPECT_EQ(two.steps[1].dependencies.size(), 2u);
}

TEST(PipelineContext, TypedReads) {
  PipelineContext c;
  c.set("n", Json(3));
  c.set("s", Json("three"));
  c.set("s", Json("four"));
  c.add_message(Message::user("hi"));
  // get_string gives a value only for strings, and a later set replaces an earlier value under the
  // same key.
  EXPECT_EQ(c.get_string("n"), std::nullopt);
  EXPECT_EQ(c.get_string("s"), "four");
  EXPECT_EQ(c.get_string("missing"), std::nullopt);
  ASSERT_NE(c.get("n"), nullptr);
  EXPECT_EQ(*c.get("n"), Json(3));
  EXPECT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.data.size(), 2u);
}

}  // namespace
}  // namespace bw::pipelines
