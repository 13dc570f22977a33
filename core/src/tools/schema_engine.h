// The validation algorithm, written once over a "model" of JSON-like values so that it can
// run on bw::Json (schema.cpp) and, without converting anything, on other representations of
// the same values (the Python binding checks plain dicts and lists in place).
//
// A model M is a struct of static functions over a nullable handle type M::Value:
//   Kind kind(Value)                           the value's JSON kind
//   bool boolean(Value)                        kBool
//   double number(Value)                       kInteger or kFloat, as a double
//   std::optional<uint64_t> non_negative_integer(Value)
//   std::string_view string(Value)             kString, UTF-8
//   size_t code_points(Value)                  kString
//   size_t array_size(Value); Value array_at(Value, size_t)
//   bool each_member(Value obj, F f)           f(std::string_view key, M::Key, Value) -> bool
//                                              (false stops; each_member then returns false)
//   bool each_member_sorted(Value obj, F f)    the same, in byte-wise key order
//   Value member(Value obj, M::Key)            nullptr when absent
//   M::Key key_of(Value string)
//   bool equal(Value, Value)                   deep JSON equality, numbers by value and kind
//   void debug_to(std::string&, Value)         the debug form used in enum/const messages
// Errors are reported in key order (each_member_sorted); the yes/no check, where order does
// not matter, walks members in whatever order each_member gives, which is cheapest.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/number_format.h"
#include "tools/pattern_cache.h"
#include "tools/schema.h"

namespace bw::tools::engine {

enum class Kind : uint8_t { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

// The location of the value being checked, as a chain of stack frames; it is rendered to a
// string only when an error is reported, so valid values cost no allocation.
struct PathNode {
  enum Type : uint8_t { kRoot, kKey, kIndex };
  const PathNode* parent = nullptr;
  Type type = kRoot;
  std::string_view key;  // the property name, or the caller's prefix at the root
  size_t index = 0;
};

inline void render(std::string& out, const PathNode& node) {
  switch (node.type) {
    case PathNode::kRoot: out.append(node.key); break;
    case PathNode::kKey:
      render(out, *node.parent);
      if (!out.empty()) out += '.';
      out.append(node.key);
      break;
    case PathNode::kIndex:
      render(out, *node.parent);
      fmt::format_to(std::back_inserter(out), "[{}]", node.index);
      break;
  }
}

// `key` equals the literal `word`; callers have checked that the lengths match, so the
// comparison compiles to a few integer compares.
template <size_t N>
bool same(std::string_view key, const char (&word)[N]) {
  return std::memcmp(key.data(), word, N - 1) == 0;
}

inline const char* type_name(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInteger: return "integer";
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "null";
}

// Whether kind `k` has the type `word`; nullopt for a word that imposes nothing.
inline std::optional<bool> has_type(std::string_view word, Kind k) {
  switch (word.size()) {
    case 4:
      if (same(word, "null")) return k == Kind::kNull;
      break;
    case 5:
      if (same(word, "array")) return k == Kind::kArray;
      break;
    case 6:
      if (same(word, "string")) return k == Kind::kString;
      if (same(word, "object")) return k == Kind::kObject;
      if (same(word, "number")) return k == Kind::kInteger || k == Kind::kFloat;
      break;
    case 7:
      if (same(word, "integer")) return k == Kind::kInteger;
      if (same(word, "boolean")) return k == Kind::kBool;
      break;
    default: break;
  }
  return std::nullopt;
}

inline std::string num(double v) { return text::format_display(v); }

// Collects errors into `errors`, or, with no error list, answers only "valid or not" and
// stops at the first violation. Every check returns false exactly when it found a violation
// in that second mode, so callers propagate `false` straight up.
template <class M>
class Validator {
 public:
  using Value = typename M::Value;

  explicit Validator(std::vector<SchemaValidationError>* errors) : errors_(errors) {}

  bool check(Value v, Value schema, const PathNode& path, int depth) {
    if (M::kind(schema) != Kind::kObject) return true;
    if (depth > kMaxSchemaDepth) {
      return fail(path, [] {
        return fmt::format("schema is nested deeper than {} levels", kMaxSchemaDepth);
      });
    }
    const Keywords k = scan(schema);

    if (k.any_of) {
      if (M::kind(k.any_of) != Kind::kArray) return true;
      Validator probe(nullptr);
      for (size_t i = 0, n = M::array_size(k.any_of); i < n; ++i) {
        if (probe.check(v, M::array_at(k.any_of, i), path, depth + 1)) return true;
      }
      return fail(path, [] { return std::string("value does not match any of the schemas"); });
    }

    const Kind kind = M::kind(v);
    if (k.type && M::kind(k.type) == Kind::kString) {
      std::string_view word = M::string(k.type);
      if (has_type(word, kind) == false) {
        return fail(path, [&] {
          return fmt::format("expected type '{}', got '{}'", word, type_name(kind));
        });
      }
    }

    bool ok = true;
    switch (kind) {
      case Kind::kInteger:
      case Kind::kFloat: ok = check_number(M::number(v), k, path); break;
      case Kind::kString: ok = check_string(v, k, path); break;
      case Kind::kArray: ok = check_array(v, k, path, depth); break;
      case Kind::kObject: ok = check_object(v, k, path, depth); break;
      default: break;
    }
    if (!ok) return false;

    if (k.enum_ && M::kind(k.enum_) == Kind::kArray) {
      const size_t n = M::array_size(k.enum_);
      bool found = false;
      for (size_t i = 0; i < n && !found; ++i) found = M::equal(M::array_at(k.enum_, i), v);
      if (!found && !fail(path, [&] {
            std::string msg = "value must be one of [";
            for (size_t i = 0; i < n; ++i) {
              if (i) msg += ", ";
              M::debug_to(msg, M::array_at(k.enum_, i));
            }
            msg += ']';
            return msg;
          })) {
        return false;
      }
    }

    if (k.const_ && !M::equal(k.const_, v)) {
      return fail(path, [&] {
        std::string msg = "value must be ";
        M::debug_to(msg, k.const_);
        return msg;
      });
    }
    return true;
  }

 private:
  // The members of a schema object that have an effect, found in one pass over its members.
  struct Keywords {
    Value any_of{}, type{}, minimum{}, maximum{}, exclusive_minimum{}, exclusive_maximum{},
        min_length{}, max_length{}, pattern{}, min_items{}, max_items{}, items{}, required{},
        properties{}, additional_properties{}, enum_{}, const_{};
  };

  static Keywords scan(Value schema) {
    Keywords k;
    M::each_member(schema, [&k](std::string_view key, const auto&, Value v) {
      switch (key.size()) {
        case 4:
          if (same(key, "type")) k.type = v;
          else if (same(key, "enum")) k.enum_ = v;
          break;
        case 5:
          if (same(key, "anyOf")) k.any_of = v;
          else if (same(key, "items")) k.items = v;
          else if (same(key, "const")) k.const_ = v;
          break;
        case 7:
          if (same(key, "minimum")) k.minimum = v;
          else if (same(key, "maximum")) k.maximum = v;
          else if (same(key, "pattern")) k.pattern = v;
          break;
        case 8:
          if (same(key, "minItems")) k.min_items = v;
          else if (same(key, "maxItems")) k.max_items = v;
          else if (same(key, "required")) k.required = v;
          break;
        case 9:
          if (same(key, "minLength")) k.min_length = v;
          else if (same(key, "maxLength")) k.max_length = v;
          break;
        case 10:
          if (same(key, "properties")) k.properties = v;
          break;
        case 16:
          if (same(key, "exclusiveMinimum")) k.exclusive_minimum = v;
          else if (same(key, "exclusiveMaximum")) k.exclusive_maximum = v;
          break;
        case 20:
          if (same(key, "additionalProperties")) k.additional_properties = v;
          break;
        default: break;
      }
      return true;
    });
    return k;
  }

  static bool is_number(Value v) {
    Kind k = M::kind(v);
    return k == Kind::kInteger || k == Kind::kFloat;
  }

  static std::optional<uint64_t> limit(Value v) {
    return v ? M::non_negative_integer(v) : std::nullopt;
  }

  bool check_number(double x, const Keywords& k, const PathNode& path) {
    if (k.minimum && is_number(k.minimum)) {
      double m = M::number(k.minimum);
      if (x < m && !fail(path, [&] {
            return fmt::format("value {} is less than minimum {}", num(x), num(m));
          })) {
        return false;
      }
    }
    if (k.maximum && is_number(k.maximum)) {
      double m = M::number(k.maximum);
      if (x > m && !fail(path, [&] {
            return fmt::format("value {} is greater than maximum {}", num(x), num(m));
          })) {
        return false;
      }
    }
    if (k.exclusive_minimum && is_number(k.exclusive_minimum)) {
      double m = M::number(k.exclusive_minimum);
      if (x <= m && !fail(path, [&] {
            return fmt::format("value {} must be greater than {}", num(x), num(m));
          })) {
        return false;
      }
    }
    if (k.exclusive_maximum && is_number(k.exclusive_maximum)) {
      double m = M::number(k.exclusive_maximum);
      if (x >= m && !fail(path, [&] {
            return fmt::format("value {} must be less than {}", num(x), num(m));
          })) {
        return false;
      }
    }
    return true;
  }

  bool check_string(Value s, const Keywords& k, const PathNode& path) {
    const auto min = limit(k.min_length);
    const auto max = limit(k.max_length);
    if (min || max) {
      const size_t len = M::code_points(s);
      if (min && len < *min && !fail(path, [&] {
            return fmt::format("string length {} is less than minimum {}", len, *min);
          })) {
        return false;
      }
      if (max && len > *max && !fail(path, [&] {
            return fmt::format("string length {} is greater than maximum {}", len, *max);
          })) {
        return false;
      }
    }
    if (k.pattern && M::kind(k.pattern) == Kind::kString) {
      std::string_view pattern = M::string(k.pattern);
      if (pattern_search(pattern, M::string(s)) == false && !fail(path, [&] {
            return fmt::format("string does not match pattern '{}'", pattern);
          })) {
        return false;
      }
    }
    return true;
  }

  bool check_array(Value a, const Keywords& k, const PathNode& path, int depth) {
    const size_t size = M::array_size(a);
    const auto min = limit(k.min_items);
    const auto max = limit(k.max_items);
    if (min && size < *min && !fail(path, [&] {
          return fmt::format("array length {} is less than minimum {}", size, *min);
        })) {
      return false;
    }
    if (max && size > *max && !fail(path, [&] {
          return fmt::format("array length {} is greater than maximum {}", size, *max);
        })) {
      return false;
    }
    if (k.items) {
      for (size_t i = 0; i < size; ++i) {
        PathNode child{&path, PathNode::kIndex, {}, i};
        if (!check(M::array_at(a, i), k.items, child, depth + 1)) return false;
      }
    }
    return true;
  }

  bool check_object(Value o, const Keywords& k, const PathNode& path, int depth) {
    if (k.required && M::kind(k.required) == Kind::kArray) {
      for (size_t i = 0, n = M::array_size(k.required); i < n; ++i) {
        Value name = M::array_at(k.required, i);
        if (M::kind(name) != Kind::kString || M::member(o, M::key_of(name))) continue;
        if (!fail(path, [&] {
              return fmt::format("missing required property '{}'", M::string(name));
            })) {
          return false;
        }
      }
    }
    if (!k.properties || M::kind(k.properties) != Kind::kObject) return true;

    auto check_property = [&](std::string_view key, const auto& handle, Value sub) {
      Value member = M::member(o, handle);
      if (!member) return true;
      PathNode child{&path, PathNode::kKey, key, 0};
      return check(member, sub, child, depth + 1);
    };
    if (!each_in_order(k.properties, check_property)) return false;

    Value additional = k.additional_properties;
    if (additional && M::kind(additional) == Kind::kBool && !M::boolean(additional)) {
      return each_in_order(o, [&](std::string_view key, const auto& handle, Value) {
        if (M::member(k.properties, handle)) return true;
        return fail(path, [&] {
          return fmt::format("additional property '{}' is not allowed", key);
        });
      });
    }
    return true;
  }

  // Members of `obj` in the order their errors are reported; any order for a yes/no check.
  template <class F>
  bool each_in_order(Value obj, F&& f) {
    if (errors_) return M::each_member_sorted(obj, f);
    return M::each_member(obj, f);
  }

  // Records a violation; returns false (stop) in the yes/no mode, true (go on) otherwise.
  template <class MakeMessage>
  bool fail(const PathNode& path, MakeMessage&& make_message) {
    if (!errors_) return false;
    SchemaValidationError& e = errors_->emplace_back();
    render(e.path, path);
    e.message = make_message();
    return true;
  }

  std::vector<SchemaValidationError>* errors_;
};

}  // namespace bw::tools::engine
