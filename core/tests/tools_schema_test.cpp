/*
 * Tests the schema validator through validate_value, validate_json_schema, is_valid, join_errors
 * and debug_json. Most cases go through displays, which validates from an empty root path and
 * renders each error as it would be shown. The cases pin the text of each message, the order in
 * which errors are collected, how paths are spelled, and which keywords are ignored when
 * malformed. Other cases cover anyOf ending validation early, string length counted in code
 * points, unanchored pattern search on a linear-time engine, and the nesting depth cap.
 */
#include <gtest/gtest.h>

#include "tools/json_debug.h"
#include "tools/schema.h"

namespace bw::tools {
namespace {

Json J(std::string_view text) { return *Json::parse(text); }

std::vector<std::string> displays(std::string_view value, std::string_view schema) {
  std::vector<SchemaValidationError> errors;
  validate_value(J(value), J(schema), "", errors);
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.display());
  return out;
}

using V = std::vector<std::string>;

// Object keys join with '.' and array indexes follow as "[n]". The root "items" does not apply
// here because the value is an object.
TEST(SchemaTest, PathsRenderKeysIndexesAndNesting) {
  const char* schema = R"({"properties": {"user": {"properties": {"tags": {
      "items": {"type": "string"}}}}}, "items": {"minimum": 0}})";
  EXPECT_EQ(displays(R"({"user": {"tags": ["a", "b", 3]}})", schema),
            V{"at 'user.tags[2]': expected type 'string', got 'integer'"});
  EXPECT_EQ(displays("[1, -2]", R"({"items": {"minimum": 0}})"),
            V{"at '[1]': value -2 is less than minimum 0"});
  std::vector<SchemaValidationError> errors;
  // A non-empty starting path is reported as given, and the fractional minimum prints as 0.5.
  validate_value(J("-1"), J(R"({"minimum": 0.5})"), "root", errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, "root");
  EXPECT_EQ(errors[0].message, "value -1 is less than minimum 0.5");
}

// Required names are checked in listed order, and the non-string entry 5 is skipped. Property
// schemas come next and additionalProperties last, so 'z' is reported after 'b'.
TEST(SchemaTest, CollectsErrorsInCheckOrderAndStopsWhereRequired) {
  EXPECT_EQ(displays(R"({"b": 1, "z": 2})", R"({"type": "object", "required": ["a", 5, "c"],
      "properties": {"b": {"type": "string"}}, "additionalProperties": false})"),
            (V{"missing required property 'a'", "missing required property 'c'",
               "at 'b': expected type 'string', got 'integer'",
               "additional property 'z' is not allowed"}));
  // A type mismatch stops before enum and const.
  EXPECT_EQ(displays("1", R"({"type": "string", "enum": ["a"], "const": "a"})"),
            V{"expected type 'string', got 'integer'"});
  // Enum and const are both checked and both reported, with their values in debug form.
  EXPECT_EQ(displays(R"("c")", R"({"enum": ["a", "b"], "const": "a"})"),
            (V{R"(value must be one of [String("a"), String("b")])",
               R"(value must be String("a"))"}));
  // The integer prints exactly, 1e16 prints in full as a maximum, and exclusiveMaximum uses its
  // own wording.
  EXPECT_EQ(displays("150000000000000000", R"({"maximum": 1e16, "exclusiveMaximum": 2.5})"),
            (V{"value 150000000000000000 is greater than maximum 10000000000000000",
               "value 150000000000000000 must be less than 2.5"}));
}

TEST(SchemaTest, AnyOf) {
  const char* schema = R"({"anyOf": [{"type": "string"}, {"type": "number"}], "minimum": 5})";
  EXPECT_EQ(displays("true", schema), V{"value does not match any of the schemas"});
  // The first matching branch ends validation: the sibling "minimum" is not checked.
  EXPECT_EQ(displays("1", schema), V{});
  // An empty anyOf fails any value. A non-array anyOf raises nothing, and the sibling "type" is
  // not reported either.
  EXPECT_EQ(displays("1", R"({"anyOf": []})"), V{"value does not match any of the schemas"});
  EXPECT_EQ(displays("1", R"({"anyOf": {}, "type": "string"})"), V{});
  // A failure inside a branch is reported only as the generic anyOf message, without its inner
  // path.
  EXPECT_EQ(displays(R"({"a": [1, "x"]})",
                     R"({"anyOf": [{"properties": {"a": {"items": {"type": "integer"}}}}]})"),
            V{"value does not match any of the schemas"});
}

TEST(SchemaTest, TypesAndMalformedKeywords) {
  // The kind of number follows the literal: 3.0 counts as "number", not "integer". Type lists,
  // unknown type names, non-object schemas and keywords of the wrong type or range are all
  // ignored.
  EXPECT_EQ(displays("3.0", R"({"type": "integer"})"), V{"expected type 'integer', got 'number'"});
  EXPECT_EQ(displays("3", R"({"type": "integer"})"), V{});
  EXPECT_EQ(displays("-3", R"({"type": "number"})"), V{});
  EXPECT_EQ(displays("null", R"({"type": ["string"]})"), V{});
  EXPECT_EQ(displays("null", R"({"type": "whatever"})"), V{});
  EXPECT_EQ(displays("null", R"(["not", "an", "object"])"), V{});
  EXPECT_EQ(displays(R"("abc")", R"({"minLength": 4.0, "maxLength": -1, "pattern": 5})"), V{});
  EXPECT_EQ(displays(R"({"x": 1})", R"({"additionalProperties": false})"), V{});
  EXPECT_EQ(displays(R"({"x": 1})", R"({"properties": {}, "additionalProperties": {}})"), V{});
}

TEST(SchemaTest, StringLengthCountsCodePoints) {
  // The two bytes \xc3\xa9 form one code point, so with "!" the length is 2.
  EXPECT_EQ(displays("\"\xc3\xa9!\"", R"({"minLength": 2, "maxLength": 2})"), V{});
  EXPECT_EQ(displays("\"\xc3\xa9\"", R"({"minLength": 2})"),
            V{"string length 1 is less than minimum 2"});
}

TEST(SchemaTest, PatternSearchIsUnanchoredAndBadPatternsAreSkipped) {
  EXPECT_EQ(displays(R"("xx42yy")", R"({"pattern": "\\d+"})"), V{});
  EXPECT_EQ(displays(R"("abc")", R"({"pattern": "^\\d+$"})"),
            V{"string does not match pattern '^\\d+$'"});
  EXPECT_EQ(displays(R"("abc")", R"({"pattern": "("})"), V{});
  // Linear-time engine: a classic catastrophic-backtracking pattern returns at once.
  std::string long_a = "\"" + std::string(5000, 'a') + "!\"";
  // 5000 'a's then '!' cannot match, so exactly one error comes back, without the exponential
  // backtracking a backtracking engine would show.
  EXPECT_EQ(displays(long_a, R"({"pattern": "^(a+)+$"})").size(), 1u);
}

TEST(SchemaTest, DebugFormOfJsonValues) {
  // Whole numbers print without a decimal point, 1e16 keeps its exponent here, and strings keep
  // their escapes.
  EXPECT_EQ(debug_json(J(R"([null, true, 1, -2, 1.5, 1e16, "q\"\n", [], {"k": {}}])")),
            R"(Array [Null, Bool(true), Number(1), Number(-2), Number(1.5), Number(1e16), )"
            R"(String("q\"\n"), Array [], Object {"k": Object {}}])");
}

TEST(SchemaTest, EnumComparesNumbersByKind) {
  // 1.0 is parsed as a non-integer number, so it is not equal to the integer 1.
  EXPECT_EQ(displays("1.0", R"({"enum": [1]})"), V{"value must be one of [Number(1)]"});
  EXPECT_EQ(displays(R"({"a": [1]})", R"({"const": {"a": [1]}})"), V{});
}

// Builds a schema and value nested kMaxSchemaDepth + 10 levels. Validation stops at the cap with
// exactly one error. The test is skipped if the JSON reader refuses that depth first.
TEST(SchemaTest, DeepSchemasStopAtTheDepthCap) {
  std::string schema, value;
  for (int i = 0; i < kMaxSchemaDepth + 10; ++i) {
    schema += R"({"items": )";
    value += "[";
  }
  schema += "{}";
  value += "1";
  for (int i = 0; i < kMaxSchemaDepth + 10; ++i) {
    schema += "}";
    value += "]";
  }
  auto schema_json = Json::parse(schema);
  auto value_json = Json::parse(value);
  if (!schema_json || !value_json) GTEST_SKIP() << "reader depth limit below the cap";
  auto r = validate_json_schema(*value_json, *schema_json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().size(), 1u);
  EXPECT_FALSE(is_valid(*value_json, *schema_json));
}

TEST(SchemaTest, JoinAndIsValid) {
  auto r = validate_json_schema(J(R"({"a": -1})"), J(R"({"required": ["b"],
      "properties": {"a": {"minimum": 0}}})"));
  ASSERT_FALSE(r);
  // Errors keep their collection order, each in display form, separated by "; ".
  EXPECT_EQ(join_errors(r.error()),
            "missing required property 'b'; at 'a': value -1 is less than minimum 0");
  EXPECT_TRUE(is_valid(J(R"({"a": 1})"), J(R"({"properties": {"a": {"minimum": 0}}})")));
  EXPECT_FALSE(is_valid(J(R"({"a": -1})"), J(R"({"properties": {"a": {"minimum": 0}}})")));
}

}  // namespace
}  // namespace bw::tools
