// The dynamic JSON value shared by every subsystem.
//
// Numbers keep their integer-ness: a non-negative integer is held as u64, a negative one as
// i64, anything else as a finite f64 (a non-finite double becomes null on construction).
// Objects keep their members sorted by key in byte order, which is also the order in which
// they are written.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bw {

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json, std::less<>>;

class Json {
 public:
  enum class Type : uint8_t { kNull, kBool, kUint, kInt, kFloat, kString, kArray, kObject };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int v) { set_signed(v); }
  Json(long v) { set_signed(v); }
  Json(long long v) { set_signed(v); }
  Json(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  Json(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Json(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Json(double d);
  Json(float f) : Json(static_cast<double>(f)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}

  static Json object() { return Json(JsonObject{}); }
  static Json array() { return Json(JsonArray{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() >= Type::kUint && type() <= Type::kFloat; }
  // True for numbers held as integers (u64 or i64).
  bool is_integer() const { return type() == Type::kUint || type() == Type::kInt; }
  bool is_u64() const { return type() == Type::kUint; }
  bool is_i64() const { return type() == Type::kInt; }
  bool is_float() const { return type() == Type::kFloat; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors: callers check the type first.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double (u64/i64 rounded to nearest).
  double as_double() const;
  // An integer number that fits i64 (u64 up to INT64_MAX or any i64).
  std::optional<int64_t> to_i64() const;
  // An integer number that fits u64 (any u64, or a non-negative i64; never a float).
  std::optional<uint64_t> to_u64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Object member lookup; nullptr when this is not an object or the key is absent.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Object member access that inserts null; turns a null value into an empty object first.
  Json& operator[](std::string_view key);
  // Appends to an array; turns a null value into an empty array first.
  void push_back(Json v);

  bool operator==(const Json& other) const = default;

  // Strict RFC 8259 parse of a whole text (trailing garbage is an error).
  static std::expected<Json, std::string> parse(std::string_view text);
  // Compact form: no spaces, members in key order, floats in shortest round-trip form.
  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  void set_signed(int64_t v) {
    if (v >= 0) {
      v_ = static_cast<uint64_t>(v);
    } else {
      v_ = v;
    }
  }

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

// String map (HTTP default headers, telemetry headers and attributes) and metadata map
// (request metadata). Their iteration order is unspecified.
using StringMap = std::unordered_map<std::string, std::string>;
using MetadataMap = std::unordered_map<std::string, Json>;

// Appends `s` as a JSON string literal (quotes and escapes included).
void json_escape_to(std::string& out, std::string_view s);

}  // namespace bw
