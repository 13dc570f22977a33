/*
 * Serializes tool definitions and tool calls to Json, nesting ToolParameters inside
 * FunctionDefinition inside ToolDefinition. Optional members are written only when set.
 */
#include "types/tools.h"

namespace bw {

Json to_json(const ToolParameters& p) {
  JsonObject o;
  o.emplace("type", p.type);
  o.emplace("properties", p.properties);
  if (p.required) {
    JsonArray req(p.required->begin(), p.required->end());
    o.emplace("required", std::move(req));
  }
  // The defs member goes out under the key "$defs".
  if (p.defs) o.emplace("$defs", *p.defs);
  if (p.definitions) o.emplace("definitions", *p.definitions);
  return Json(std::move(o));
}

Json to_json(const FunctionDefinition& f) {
  JsonObject o;
  o.emplace("name", f.name);
  if (f.description) o.emplace("description", *f.description);
  if (f.parameters) o.emplace("parameters", to_json(*f.parameters));
  return Json(std::move(o));
}

Json to_json(const ToolDefinition& t) {
  JsonObject o;
  o.emplace("type", t.type);
  o.emplace("function", to_json(t.function));
  return Json(std::move(o));
}

Json to_json(const ToolCall& c) {
  JsonObject fn;
  fn.emplace("name", c.function.name);
  fn.emplace("arguments", c.function.arguments);
  JsonObject o;
  // An unset index is left out entirely rather than written as null, while name and arguments
  // always go under a nested "function" object.
  if (c.index) o.emplace("index", *c.index);
  o.emplace("id", c.id);
  o.emplace("type", c.type);
  o.emplace("function", std::move(fn));
  return Json(std::move(o));
}

}  // namespace bw
