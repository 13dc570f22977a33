/*
 * Adapts bw::Json to the value model the shared validation engine expects, and puts the collecting
 * and yes/no entry points on top of it. JsonModel hands out raw pointers into the caller's value
 * and schema, so both must outlive each call. validate_value and is_valid differ only in whether
 * the engine receives an error list.
 */
#include "tools/schema.h"

#include "tools/json_debug.h"
#include "tools/schema_engine.h"

namespace bw::tools {
namespace {

struct JsonModel {
  using Value = const Json*;
  using Key = std::string_view;

  static engine::Kind kind(Value v) {
    switch (v->type()) {
      case Json::Type::kNull: return engine::Kind::kNull;
      case Json::Type::kBool: return engine::Kind::kBool;
      case Json::Type::kUint:
      case Json::Type::kInt: return engine::Kind::kInteger;
      case Json::Type::kFloat: return engine::Kind::kFloat;
      case Json::Type::kString: return engine::Kind::kString;
      case Json::Type::kArray: return engine::Kind::kArray;
      case Json::Type::kObject: return engine::Kind::kObject;
    }
    // Reached only for a type value outside the listed enumerators.
    return engine::Kind::kNull;
  }
  static bool boolean(Value v) { return v->as_bool(); }
  static double number(Value v) { return v->as_double(); }
  static std::optional<uint64_t> non_negative_integer(Value v) { return v->to_u64(); }
  static std::string_view string(Value v) { return v->as_string(); }
  static size_t code_points(Value v) {
    size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); e.g. "é" is 0xC3 0xA9,
    // only 0xC3 counts, giving 1.
    for (char c : v->as_string()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  static size_t array_size(Value v) { return v->as_array().size(); }
  static Value array_at(Value v, size_t i) { return &v->as_array()[i]; }
  template <class F>
  static bool each_member(Value v, F&& f) {
    for (const auto& [key, member] : v->as_object()) {
      // The key is passed twice, once for messages and once as the model's Key, which for this
      // model is the same string_view.
      if (!f(std::string_view(key), std::string_view(key), &member)) return false;
    }
    return true;
  }
  template <class F>
  static bool each_member_sorted(Value v, F&& f) {
    return each_member(v, f);  // a JsonObject keeps its keys sorted
  }
  static Value member(Value v, Key key) { return v->find(key); }
  static Key key_of(Value s) { return s->as_string(); }
  static bool equal(Value a, Value b) { return *a == *b; }
  static void debug_to(std::string& out, Value v) { debug_json_to(out, *v); }
};

}  // namespace

std::string SchemaValidationError::display() const {
  if (path.empty()) return message;
  return fmt::format("at '{}': {}", path, message);
}

void validate_value(const Json& value, const Json& schema, std::string_view path,
                    std::vector<SchemaValidationError>& errors) {
  // The caller's prefix becomes the root's key, so with path "args" a property "x" renders as
  // "args.x", and with an empty prefix as plain "x".
  engine::PathNode root{nullptr, engine::PathNode::kRoot, path, 0};
  engine::Validator<JsonModel>(&errors).check(&value, &schema, root, 0);
}

bool is_valid(const Json& value, const Json& schema) {
  // This path is never rendered: with no error list the engine's fail returns before building a
  // path.
  engine::PathNode root;
  return engine::Validator<JsonModel>(nullptr).check(&value, &schema, root, 0);
}

std::expected<void, std::vector<SchemaValidationError>> validate_json_schema(const Json& value,
                                                                             const Json& schema) {
  std::vector<SchemaValidationError> errors;
  validate_value(value, schema, "", errors);
  // An empty list means no violation, so the result holds success.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return {};
}

std::string join_errors(const std::vector<SchemaValidationError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i].display();
  }
  return out;
}

}  // namespace bw::tools
