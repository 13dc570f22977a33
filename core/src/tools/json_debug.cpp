/*
 * Appends a JSON value's debug form to one shared buffer, recursing through arrays and objects.
 * Each case writes a type tag and then its payload. Strings and object keys go through
 * text::debug_str_to for quoting and escaping. Items are separated by ", ".
 */
#include "tools/json_debug.h"

#include "text/number_format.h"
#include "text/repr.h"

namespace bw::tools {

void debug_json_to(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull: out += "Null"; break;
    case Json::Type::kBool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case Json::Type::kUint:
    case Json::Type::kInt:
    case Json::Type::kFloat:
      out += "Number(";
      // Numbers use the value's own JSON text from dump_to inside Number(...).
      v.dump_to(out);
      out += ')';
      break;
    case Json::Type::kString:
      out += "String(";
      text::debug_str_to(out, v.as_string());
      out += ')';
      break;
    case Json::Type::kArray: {
      out += "Array [";
      bool first = true;
      // Each nesting level adds one recursive call, so stack depth grows with the value's depth.
      for (const Json& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_json_to(out, item);
      }
      out += ']';
      break;
    }
    case Json::Type::kObject: {
      out += "Object {";
      bool first = true;
      // Keys appear in the object's iteration order, escaped like string values.
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        text::debug_str_to(out, key);
        out += ": ";
        debug_json_to(out, item);
      }
      out += '}';
      break;
    }
  }
}

std::string debug_json(const Json& v) {
  std::string out;
  debug_json_to(out, v);
  return out;
}

}  // namespace bw::tools
