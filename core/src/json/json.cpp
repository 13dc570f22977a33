/*
 * Implements Json: construction edge cases, numeric conversions, object and array access, parsing
 * and compact writing. Parsing runs simdjson's DOM parser and copies its tree into Json values, so
 * the result owns all of its strings. Writing walks the variant recursively into one output
 * string.
 */
#include "json/json.h"

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "text/number_format.h"

namespace bw {

Json::Json(double d) {
  // A NaN or infinity leaves v_ as monostate, so Json(NAN) is null and dumps as "null".
  if (std::isfinite(d)) v_ = d;
}

double Json::as_double() const {
  switch (type()) {
    // A u64 above 2^53 can lose precision here; for example, 2^53 + 1 becomes 2^53.
    case Type::kUint: return static_cast<double>(as_u64());
    case Type::kInt: return static_cast<double>(as_i64());
    case Type::kFloat: return as_f64();
    // Non-numbers read as 0.0 and raise no error.
    default: return 0.0;
  }
}

std::optional<int64_t> Json::to_i64() const {
  if (type() == Type::kInt) return as_i64();
  // 9223372036854775808 as a u64 exceeds INT64_MAX and gives nothing, and so does any float, even
  // 3.0.
  if (type() == Type::kUint && as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(as_u64());
  return std::nullopt;
}

std::optional<uint64_t> Json::to_u64() const {
  if (type() == Type::kUint) return as_u64();
  if (type() == Type::kInt && as_i64() >= 0) return static_cast<uint64_t>(as_i64());
  return std::nullopt;
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  // The transparent std::less<> comparator lets a string_view key be looked up without building a
  // std::string.
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

Json& Json::operator[](std::string_view key) {
  // For a value that is neither null nor an object, as_object uses std::get and throws
  // std::bad_variant_access.
  if (is_null()) v_ = JsonObject{};
  auto& o = as_object();
  auto it = o.find(key);
  if (it != o.end()) return it->second;
  return o.emplace(std::string(key), Json()).first->second;
}

void Json::push_back(Json v) {
  if (is_null()) v_ = JsonArray{};
  as_array().push_back(std::move(v));
}

namespace {

Json from_element(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::NULL_VALUE: return Json();
    case element_type::BOOL: return Json(bool(el.get_bool().value_unsafe()));
    // The value goes through set_signed, so a non-negative INT64 from simdjson is stored as u64,
    // which keeps the header's rule.
    case element_type::INT64: return Json(static_cast<int64_t>(el.get_int64().value_unsafe()));
    case element_type::UINT64: return Json(static_cast<uint64_t>(el.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return Json(el.get_double().value_unsafe());
    case element_type::STRING: return Json(std::string(el.get_string().value_unsafe()));
    case element_type::ARRAY: {
      simdjson::dom::array arr = el.get_array().value_unsafe();
      JsonArray out;
      out.reserve(arr.size());
      for (auto child : arr) out.push_back(from_element(child));
      return Json(std::move(out));
    }
    case element_type::OBJECT: {
      JsonObject out;
      // Bind the object first: ranging over value_unsafe() of the temporary result would
      // iterate a dangling reference.
      simdjson::dom::object obj = el.get_object().value_unsafe();
      for (auto field : obj) {
        // With duplicate keys the last one wins: {"a":1,"a":2} gives a = 2.
        out.insert_or_assign(std::string(field.key), from_element(field.value));
      }
      return Json(std::move(out));
    }
  }
  return Json();
}

}  // namespace

std::expected<Json, std::string> Json::parse(std::string_view text) {
  // A thread_local parser reuses its buffers across calls on the same thread and is never shared
  // between threads.
  thread_local simdjson::dom::parser parser;
  auto result = parser.parse(text.data(), text.size(), true);
  // The error text is simdjson's message for the error code.
  if (result.error()) return std::unexpected(std::string(simdjson::error_message(result.error())));
  return from_element(result.value_unsafe());
}

void json_escape_to(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 upward pass through unchanged, so UTF-8 text is written as-is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the unescaped run since `start` in one append before writing the escape.
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Flushes the tail run after the last escaped byte, or the whole string when nothing needed
  // escaping.
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void Json::dump_to(std::string& out) const {
  switch (type()) {
    case Type::kNull: out += "null"; break;
    case Type::kBool: out += as_bool() ? "true" : "false"; break;
    case Type::kUint: out += std::to_string(as_u64()); break;
    case Type::kInt: out += std::to_string(as_i64()); break;
    case Type::kFloat: text::format_json_to(out, as_f64()); break;
    case Type::kString: json_escape_to(out, as_string()); break;
    case Type::kArray: {
      out += '[';
      bool first = true;
      for (const auto& v : as_array()) {
        if (!first) out += ',';
        first = false;
        v.dump_to(out);
      }
      out += ']';
      break;
    }
    case Type::kObject: {
      out += '{';
      bool first = true;
      // The std::map iterates in key byte order, so equal objects always dump to the same text.
      for (const auto& [k, v] : as_object()) {
        if (!first) out += ',';
        first = false;
        json_escape_to(out, k);
        out += ':';
        v.dump_to(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

}  // namespace bw
