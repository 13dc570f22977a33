/*
 * Turns a schema into a tree of Node structs once, then answers whether a value is valid by
 * walking that tree beside the value. Node::compile reads keywords the way the engine does: type,
 * numeric bounds, pattern, required, properties and enum are taken only when their JSON type fits,
 * a non-object schema accepts everything, and anyOf ends the reading of its object. Nodes keep
 * views and pointers into the schema copy owned by CompiledSchema, and compiled patterns come from
 * the shared pattern cache.
 */
#include "tools/schema_compiled.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/pattern_cache.h"
#include "tools/schema.h"

namespace bw::tools {

namespace {

// Bit of a value's JSON type in Node::types.
enum : uint8_t {
  // One bit per kind, so a single mask can admit both integer and float for "number".
  kNullBit = 1,
  kBoolBit = 2,
  kIntegerBit = 4,
  kFloatBit = 8,
  kStringBit = 16,
  kArrayBit = 32,
  kObjectBit = 64,
};

uint8_t bit_of(const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull: return kNullBit;
    case Json::Type::kBool: return kBoolBit;
    case Json::Type::kUint:
    case Json::Type::kInt: return kIntegerBit;
    case Json::Type::kFloat: return kFloatBit;
    case Json::Type::kString: return kStringBit;
    case Json::Type::kArray: return kArrayBit;
    case Json::Type::kObject: return kObjectBit;
  }
  return kNullBit;
}

// The types a "type" word admits; 0 for a word that imposes nothing.
uint8_t types_of(std::string_view word) {
  if (word == "null") return kNullBit;
  if (word == "boolean") return kBoolBit;
  if (word == "integer") return kIntegerBit;
  // "number" gives 4|8 = 12, which admits an integer value (bit 4) as well as a float (bit 8).
  if (word == "number") return kIntegerBit | kFloatBit;
  if (word == "string") return kStringBit;
  if (word == "array") return kArrayBit;
  if (word == "object") return kObjectBit;
  return 0;
}

std::optional<double> number_of(const Json* v) {
  if (v && v->is_number()) return v->as_double();
  return std::nullopt;
}

std::optional<uint64_t> limit_of(const Json* v) { return v ? v->to_u64() : std::nullopt; }

}  // namespace

struct CompiledSchema::Node {
  bool accept_all = false;  // not a schema object, or "anyOf" that is not an array
  bool too_deep = false;    // beyond kMaxSchemaDepth: every value is reported there
  // Kept apart from any_of being empty: "anyOf": [] sets it with no branches, and check then
  // rejects every value.
  bool has_any_of = false;
  std::vector<Node> any_of;
  uint8_t types = 0;  // 0: no type constraint
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<uint64_t> min_length, max_length, min_items, max_items;
  bool has_pattern = false;
  std::shared_ptr<const re2::RE2> pattern;  // null when the pattern does not compile
  std::unique_ptr<Node> items;
  // Views into string values of the schema copy, valid for as long as the CompiledSchema lives.
  std::vector<std::string_view> required;
  bool has_properties = false;
  // In key order, the names apart from the schemas: a pair holding a Node cannot be a member
  // of Node itself.
  std::vector<std::string_view> property_names;
  std::vector<Node> properties;
  bool no_additional = false;
  const Json* enum_ = nullptr;
  const Json* const_ = nullptr;

  static Node compile(const Json& schema, int depth) {
    Node n;
    // Tested before depth, so a non-object schema accepts at any depth, in the same order as the
    // engine.
    if (!schema.is_object()) {
      n.accept_all = true;
      return n;
    }
    if (depth > kMaxSchemaDepth) {
      n.too_deep = true;
      return n;
    }
    if (const Json* any_of = schema.find("anyOf")) {
      if (!any_of->is_array()) {
        n.accept_all = true;
        return n;
      }
      n.has_any_of = true;
      // Other keywords next to anyOf are not read: the node answers from its branches alone.
      for (const Json& sub : any_of->as_array()) n.any_of.push_back(compile(sub, depth + 1));
      return n;
    }
    if (const Json* type = schema.find("type"); type && type->is_string()) {
      n.types = types_of(type->as_string());
    }
    n.minimum = number_of(schema.find("minimum"));
    n.maximum = number_of(schema.find("maximum"));
    n.exclusive_minimum = number_of(schema.find("exclusiveMinimum"));
    n.exclusive_maximum = number_of(schema.find("exclusiveMaximum"));
    n.min_length = limit_of(schema.find("minLength"));
    n.max_length = limit_of(schema.find("maxLength"));
    n.min_items = limit_of(schema.find("minItems"));
    n.max_items = limit_of(schema.find("maxItems"));
    if (const Json* p = schema.find("pattern"); p && p->is_string()) {
      n.has_pattern = true;
      n.pattern = compile_pattern(p->as_string());
    }
    if (const Json* items = schema.find("items")) {
      n.items = std::make_unique<Node>(compile(*items, depth + 1));
    }
    if (const Json* required = schema.find("required"); required && required->is_array()) {
      for (const Json& name : required->as_array()) {
        if (name.is_string()) n.required.push_back(name.as_string());
      }
    }
    if (const Json* props = schema.find("properties"); props && props->is_object()) {
      n.has_properties = true;
      for (const auto& [key, sub] : props->as_object()) {
        n.property_names.push_back(key);
        n.properties.push_back(compile(sub, depth + 1));
      }
      const Json* additional = schema.find("additionalProperties");
      // Only a literal false forbids extra members, and it is read only when properties is an
      // object.
      n.no_additional = additional && additional->is_bool() && !additional->as_bool();
    }
    if (const Json* e = schema.find("enum"); e && e->is_array()) n.enum_ = e;
    // const is kept whatever its JSON type, null included, since any value can be the one
    // required.
    n.const_ = schema.find("const");
    return n;
  }

  bool check(const Json& v) const {
    if (accept_all) return true;
    if (too_deep) return false;
    if (has_any_of) {
      for (const Node& sub : any_of) {
        if (sub.check(v)) return true;
      }
      return false;
    }
    const uint8_t bit = bit_of(v);
    // With types 12 an integer (bit 4) passes and a string (bit 16) fails; types 0 lets every kind
    // through.
    if (types && !(types & bit)) return false;
    switch (bit) {
      case kIntegerBit:
      case kFloatBit:
        if (!check_number(v.as_double())) return false;
        break;
      case kStringBit:
        if (!check_string(v.as_string())) return false;
        break;
      case kArrayBit:
        if (!check_array(v.as_array())) return false;
        break;
      case kObjectBit:
        if (!check_object(v)) return false;
        break;
      default: break;
    }
    if (enum_) {
      bool found = false;
      for (const Json& e : enum_->as_array()) {
        if (e == v) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return !const_ || *const_ == v;
  }

  bool check_number(double x) const {
    if (minimum && x < *minimum) return false;
    if (maximum && x > *maximum) return false;
    if (exclusive_minimum && x <= *exclusive_minimum) return false;
    if (exclusive_maximum && x >= *exclusive_maximum) return false;
    return true;
  }

  bool check_string(std::string_view s) const {
    // Length is counted only when a bound exists, one per byte that is not a UTF-8 continuation
    // byte.
    if (min_length || max_length) {
      size_t len = 0;
      for (char c : s) len += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (min_length && len < *min_length) return false;
      if (max_length && len > *max_length) return false;
    }
    // A pattern that did not compile leaves pattern null and lets the string pass; PartialMatch
    // searches anywhere in the string rather than anchoring it.
    if (has_pattern && pattern &&
        !re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *pattern)) {
      return false;
    }
    return true;
  }

  bool check_array(const JsonArray& a) const {
    if (min_items && a.size() < *min_items) return false;
    if (max_items && a.size() > *max_items) return false;
    if (items) {
      for (const Json& e : a) {
        if (!items->check(e)) return false;
      }
    }
    return true;
  }

  bool check_object(const Json& v) const {
    const JsonObject& o = v.as_object();
    for (std::string_view name : required) {
      // Non-string names were dropped at compile time, so each name here is a key to look for.
      if (!o.contains(name)) return false;
    }
    if (!has_properties) return true;
    // Both sides are in key order: one walk pairs members with their property schemas.
    auto member = o.begin();
    size_t prop = 0;
    while (member != o.end()) {
      while (prop < properties.size() && property_names[prop] < member->first) ++prop;
      // E.g. properties a, c against members a, b, c: a matches index 0; b finds "c" not below it
      // and counts as additional; c matches index 1.
      if (prop < properties.size() && property_names[prop] == member->first) {
        if (!properties[prop].check(member->second)) return false;
        // Keys are unique on both sides, so a matched property never pairs with a later member.
        ++prop;
      } else if (no_additional) {
        return false;
      }
      ++member;
    }
    return true;
  }
};

// Compiles from the member schema_, which is built first by declaration order, so the nodes' views
// and pointers refer to storage this object owns rather than to the argument.
CompiledSchema::CompiledSchema(const Json& schema)
    : schema_(schema), root_(std::make_unique<Node>(Node::compile(schema_, 0))) {}

// Defined here, where Node is complete, because destroying the unique_ptr<Node> needs its full
// type.
CompiledSchema::~CompiledSchema() = default;

bool CompiledSchema::is_valid(const Json& value) const { return root_->check(value); }

}  // namespace bw::tools
