/*
 * Pins the intent that IntentRouter::classify hands to routing, the contents of the built-in
 * common intents, how IntentRoute stores patterns and keywords, and the printed forms and defaults
 * of orchestration records. Each classify case builds a fresh router, adds its routes in order,
 * and checks the name, the confidence, the echoed input and the empty metadata.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration/intent.h"
#include "orchestration/orchestrator.h"

namespace bw::orchestration {
namespace {

using Words = std::vector<std::string>;

// The intent handed to routing is not visible from Python: pin its name and confidence here.
struct ClassifyCase {
  const char* name;
  std::vector<IntentRoute> routes;
  const char* input;
  const char* intent;
  float confidence;
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, NamesAndScores) {
  const auto& c = GetParam();
  IntentRouter router;
  // Routes are added in the listed order, which is what decides ties.
  for (const auto& r : c.routes) router.route(r);
  Intent i = router.classify(c.input);
  EXPECT_EQ(i.name, c.intent);
  EXPECT_EQ(i.confidence, c.confidence);
  EXPECT_EQ(i.input, c.input);
  EXPECT_TRUE(i.metadata.empty());
}

// Expected confidences are written as sums of their parts. The intent name is the winning route's
// first pattern, or its agent when it has no patterns. A case with no match gives "unknown" at 0,
// and confidence never goes above 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTest,
    testing::Values(
        ClassifyCase{"greeting", {common_intents::greeting("g")}, "Hello there!", "greeting",
                     0.5f + 0.25f + 2 * 0.05f},
        // the first pattern as stored, not lower-cased
        ClassifyCase{"stored_case", {IntentRoute("a").pattern("Billing").pattern("refund")},
                     "REFUND", "Billing", 0.5f + 0.05f},
        ClassifyCase{"agent_when_no_patterns", {IntentRoute("helper").keyword("refund")},
                     "refund", "helper", 0.25f + 0.05f},
        ClassifyCase{"capped_at_one",
                     {IntentRoute("a").patterns({"a", "b"}).keywords({"a", "b"})}, "ab", "a",
                     1.0f},
        // equal confidence: the earlier route wins; priority plays no part
        ClassifyCase{"tie_keeps_first",
                     {IntentRoute("x").pattern("one"), IntentRoute("y").pattern("two").priority(9)},
                     "one two", "one", 0.55f},
        ClassifyCase{"strictly_better_later",
                     {IntentRoute("x").pattern("one"), IntentRoute("y").pattern("two").keyword("one")},
                     "one two", "two", 0.85f},
        ClassifyCase{"unknown", {common_intents::code("c")}, "lunch?", "unknown", 0.0f},
        ClassifyCase{"no_routes", {}, "", "unknown", 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Each built-in intent passes the agent through, lists exactly these patterns and keywords in this
// order, and has priority 0.
TEST(IntentRouteTest, CommonIntentsContents) {
  struct Row {
    IntentRoute route;
    Words patterns;
    Words keywords;
  };
  std::vector<Row> rows = {
      {common_intents::greeting("a"),
       {"greeting", "hello", "hi", "hey"},
       {"hello", "hi", "hey", "good morning", "good afternoon", "good evening"}},
      {common_intents::question("a"),
       {"question", "help", "ask", "query"},
       {"what", "how", "why", "when", "where", "who", "?", "help", "explain"}},
      {common_intents::code("a"),
       {"code", "programming", "development"},
       {"code", "function", "class", "bug", "error", "compile", "debug", "refactor"}},
      {common_intents::search("a"),
       {"search", "find", "lookup"},
       {"search", "find", "look up", "lookup", "query"}},
      {common_intents::task("a"),
       {"task", "action", "do", "execute"},
       {"create", "delete", "update", "add", "remove", "run", "execute"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.route.agent(), "a");
    EXPECT_EQ(row.route.patterns(), row.patterns);
    EXPECT_EQ(row.route.keywords(), row.keywords);
    EXPECT_EQ(row.route.priority(), 0);
  }
}

TEST(IntentRouteTest, KeywordsStoredLowerCasedPatternsAsGiven) {
  IntentRoute r("a");
  r.pattern("ÉCOLE").patterns({"Hi"}).keyword("HELLO").keywords({"ΟΔΟΣ", "İ"});
  EXPECT_EQ(r.patterns(), (Words{"ÉCOLE", "Hi"}));
  EXPECT_EQ(r.keywords(), (Words{"hello", "οδος", "i\u0307"}));
}

TEST(OrchestrationReprTest, Records) {
  // repr shows only the agent and the session id. The defaults are 50 history entries and a
  // 3600-second session lifetime, and a negative minimum confidence is raised to 0.
  OrchestrationResult result{"coder", "done", std::nullopt, "s-1"};
  EXPECT_EQ(repr(result), "OrchestrationResult(agent='coder', session_id='s-1')");
  OrchestratorConfig config;
  EXPECT_EQ(config.history_limit, 50u);
  EXPECT_EQ(config.session_ttl_secs, 3600);
  EXPECT_EQ(config.set_min_routing_confidence(-2).min_routing_confidence, 0.0f);
  EXPECT_EQ(repr(OrchestrationStrategy::kAdaptive), "OrchestrationStrategy::Adaptive");
}

}  // namespace
}  // namespace bw::orchestration
