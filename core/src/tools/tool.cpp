/*
 * Turns a tool's name, description and stored argument schema into the function definition offered
 * to the model, keeping only the schema keywords that definition carries.
 */
#include "tools/tool.h"

namespace bw::tools {

ToolDefinition Tool::to_definition() const {
  const Json& schema = parameters();
  ToolParameters params;
  if (const Json* properties = schema.find("properties"); properties && properties->is_object()) {
    params.properties = properties->as_object();
  }
  if (const Json* required = schema.find("required"); required && required->is_array()) {
    // The list is assigned only when the schema holds an array, so a missing "required" stays
    // absent rather than becoming empty.
    std::vector<std::string> names;
    for (const Json& item : required->as_array()) {
      // Non-string entries are skipped, not rejected.
      if (item.is_string()) names.push_back(item.as_string());
    }
    params.required = std::move(names);
  }
  // Without the sub-schemas, the properties' "$ref"s would point nowhere.
  if (const Json* defs = schema.find("$defs"); defs && defs->is_object()) {
    params.defs = defs->as_object();
  }
  if (const Json* defs = schema.find("definitions"); defs && defs->is_object()) {
    params.definitions = defs->as_object();
  }

  ToolDefinition definition;
  definition.function.name = std::string(name());
  definition.function.description = std::string(description());
  definition.function.parameters = std::move(params);
  return definition;
}

}  // namespace bw::tools
