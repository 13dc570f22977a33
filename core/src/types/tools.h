// Tool definitions offered to the model and the tool calls it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace bw {

// The parameter schema of a function tool: `properties` maps each property name to its
// JSON Schema. `defs` and `definitions` ("$defs" and "definitions" on the wire) hold the
// sub-schemas that "$ref" members of the properties point to.
struct ToolParameters {
  std::string type = "object";
  JsonObject properties;
  std::optional<std::vector<std::string>> required;
  std::optional<JsonObject> defs;
  std::optional<JsonObject> definitions;
};

struct FunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<ToolParameters> parameters;
};

// Written only (requests never come back from the server).
struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;
};

// `arguments` is the model's JSON text, kept unparsed.
struct FunctionCall {
  std::string name;
  std::string arguments;
};

// Every field but `index` defaults when missing so that streamed fragments parse; `index`
// is written only when present.
struct ToolCall {
  std::optional<uint32_t> index;
  std::string id;
  std::string type;
  FunctionCall function;
};

Json to_json(const ToolParameters& p);
Json to_json(const FunctionDefinition& f);
Json to_json(const ToolDefinition& t);
Json to_json(const ToolCall& c);

}  // namespace bw
