/*
 * Exercises ToolRegistry and ToolExecutor through EchoTool, a tool that returns its arguments and
 * counts how often it really runs. The tests register tools, build an executor over the registry
 * and compare each ToolResult's fields and rendered message content. Comparing the call count
 * before and after a request shows whether that request reached the tool or was stopped by lookup,
 * schema validation or argument parsing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/executor.h"

namespace bw::tools {
namespace {

// Dereferences the parse result unchecked, so it is only given literal text that parses.
Json J(std::string_view text) { return *Json::parse(text); }

// Echoes its arguments, or fails with a fixed message when they contain "fail".
class EchoTool : public Tool {
 public:
  EchoTool(std::string name, Json schema) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "echo"; }
  const Json& parameters() const override { return schema_; }
  std::expected<Json, std::string> execute(Json args) const override {
    calls.fetch_add(1);
    if (args.find("fail")) return std::unexpected(std::string("it \"failed\""));
    return args;
  }

  // Mutable and atomic because execute is const and runs from four threads at once in the
  // concurrency test.
  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
  Json schema_;
};

const char* kSchema = R"({"type": "object", "required": ["x"],
    "properties": {"x": {"type": "integer"}}, "additionalProperties": false})";

TEST(ToolExecutorTest, OutcomesAndTheirMessages) {
  auto tool = std::make_shared<EchoTool>("echo", J(kSchema));
  ToolRegistry registry;
  registry.register_shared(tool);
  ToolExecutor executor(registry);

  ToolResult ok = executor.execute_with_id("c1", "echo", J(R"({"x": 1})"));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.tool_call_id, "c1");
  EXPECT_EQ(ok.result, J(R"({"x": 1})"));
  EXPECT_TRUE(ok.execution_time_ms.has_value());
  EXPECT_EQ(ok.to_message_content(), R"({"x":1})");

  // The tool was never found, so no time is measured and the name is still echoed back.
  ToolResult missing = executor.execute("nope", Json::object());
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "Tool 'nope' not found");
  EXPECT_EQ(missing.name, "nope");
  EXPECT_FALSE(missing.execution_time_ms);

  // Both schema violations come back joined by "; " after one prefix. The call count stays at 1,
  // so the tool never ran.
  ToolResult invalid = executor.execute("echo", J(R"({"x": "a", "y": 2})"));
  EXPECT_EQ(invalid.error,
            "Invalid arguments: at 'x': expected type 'integer', got 'string'; "
            "additional property 'y' is not allowed");
  EXPECT_FALSE(invalid.execution_time_ms);
  EXPECT_EQ(tool->calls, 1);

  // With the second constructor argument false, arguments that break the schema (no "x", an extra
  // key) still reach the tool, as the count of 2 shows.
  ToolResult failed = ToolExecutor(registry, false).execute("echo", J(R"({"fail": 1})"));
  EXPECT_EQ(failed.error, "it \"failed\"");
  EXPECT_TRUE(failed.execution_time_ms.has_value());
  EXPECT_EQ(failed.to_message_content(), R"({"error": "it "failed""})");
  EXPECT_EQ(tool->calls, 2);

  ToolCall call;
  call.id = "c2";
  call.function.name = "echo";
  // execute_call parses the arguments from text; text that is not JSON fails before any lookup or
  // validation, with the call id kept.
  call.function.arguments = "{not json";
  ToolResult unparsable = executor.execute_call(call);
  EXPECT_EQ(unparsable.tool_call_id, "c2");
  EXPECT_TRUE(unparsable.error->starts_with("Failed to parse arguments: "));
}

// A default result is neither successful nor carries an error, so it renders the "Unknown error"
// fallback. Once successful, an unset result renders as "{}", while an explicit null renders as
// "null".
TEST(ToolExecutorTest, MessageContentEdgeCases) {
  ToolResult r;
  EXPECT_EQ(r.to_message_content(), R"({"error": "Unknown error"})");
  r.success = true;
  EXPECT_EQ(r.to_message_content(), "{}");
  r.result = Json();
  EXPECT_EQ(r.to_message_content(), "null");
  r.result = Json("hi");
  EXPECT_EQ(r.to_message_content(), "\"hi\"");
}

// The executor holds the tool handles it saw when it was built, so later changes to the registry
// do not reach it.
TEST(ToolExecutorTest, ExecutorCopiesHandlesAtConstruction) {
  ToolRegistry registry;
  registry.register_shared(std::make_shared<EchoTool>("a", Json::object()));
  ToolExecutor executor(registry);
  registry.register_shared(std::make_shared<EchoTool>("b", Json::object()));
  registry.unregister("a");
  EXPECT_TRUE(executor.has_tool("a"));
  EXPECT_FALSE(executor.has_tool("b"));
}

// Registering a second tool under the same name replaces the first. Its definition is normalised:
// type forced to "object", the non-string entry dropped from required, the schema's description
// dropped. A non-object schema becomes an empty object.
TEST(ToolRegistryTest, ReplaceAndDefinitions) {
  ToolRegistry registry;
  registry.register_tool(std::make_unique<EchoTool>("t", Json::object()));
  registry.register_tool(std::make_unique<EchoTool>(
      "t", J(R"({"type": "array", "required": ["a", 1], "description": "dropped",
                 "properties": {"a": {"type": "string"}}})")));
  EXPECT_EQ(registry.size(), 1u);
  ASSERT_EQ(registry.definitions().size(), 1u);
  EXPECT_EQ(to_json(registry.definitions()[0]).dump(),
            R"({"function":{"description":"echo","name":"t","parameters":{"properties":)"
            R"({"a":{"type":"string"}},"required":["a"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(to_json(EchoTool("u", Json("x")).to_definition()).dump(),
            R"({"function":{"description":"echo","name":"u","parameters":{"properties":{},)"
            R"("type":"object"}},"type":"function"})");
  EXPECT_TRUE(registry.unregister("t"));
  EXPECT_FALSE(registry.unregister("t"));
  EXPECT_TRUE(registry.empty());
}

// Four threads each make 500 pairs of calls. Only "abc" matches "^a", so 2000 of the 4000 calls
// pass validation and reach the tool.
TEST(ToolExecutorTest, ConcurrentCallsFromManyThreads) {
  auto tool = std::make_shared<EchoTool>("echo", J(R"({"properties": {"s": {"pattern": "^a"}}})"));
  ToolRegistry registry;
  registry.register_shared(tool);
  const ToolExecutor executor(registry);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!executor.execute("echo", J(R"({"s": "abc"})")).success) ++failures;
        if (executor.execute("echo", J(R"({"s": "bc"})")).success) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(tool->calls, 2000);
}

}  // namespace
}  // namespace bw::tools
