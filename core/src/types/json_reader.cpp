/*
 * Holds the Reader's out-of-line conversions from simdjson elements to wire field types, plus the
 * per-thread parser. Every conversion reports failure through type_error, which builds the message
 * and hands it to fail, so only the first error of a parse survives. field and field_or_null
 * return nothing once an error is recorded, which turns every later read into a no-op.
 */
#include "types/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace bw::wire {

simdjson::dom::parser& thread_parser() {
  // Being thread_local, each thread parses with its own parser, so parses on different threads
  // never share buffers.
  thread_local simdjson::dom::parser parser;
  return parser;
}

void Reader::type_error(std::string_view key, std::string_view expected) {
  // An empty key comes from the top-level conversion in parse_object, where there is no field name
  // to report.
  if (key.empty()) {
    fail(fmt::format("invalid type: expected {}", expected));
  } else {
    fail(fmt::format("invalid type for field `{}`: expected {}", key, expected));
  }
}

std::optional<element> Reader::field(object o, std::string_view key, bool required) {
  if (!ok()) return std::nullopt;
  element e;
  if (o.at_key(key).get(e) != simdjson::SUCCESS) {
    if (required) fail(fmt::format("missing field `{}`", key));
    return std::nullopt;
  }
  // Null counts as absent and records no error, so optional and defaulted reads simply skip it.
  if (e.is_null()) return std::nullopt;
  return e;
}

std::optional<element> Reader::field_or_null(object o, std::string_view key) {
  if (!ok()) return std::nullopt;
  element e;
  if (o.at_key(key).get(e) != simdjson::SUCCESS) {
    fail(fmt::format("missing field `{}`", key));
    return std::nullopt;
  }
  return e;
}

bool Reader::to(element e, std::string_view key, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) {
    type_error(key, "a string");
    return false;
  }
  out.assign(s.data(), s.size());
  return true;
}

bool Reader::to(element e, std::string_view key, int64_t& out) {
  if (e.get_int64().get(out) != simdjson::SUCCESS) {
    type_error(key, "a signed 64-bit integer");
    return false;
  }
  return true;
}

bool Reader::to(element e, std::string_view key, uint64_t& out) {
  if (e.get_uint64().get(out) != simdjson::SUCCESS) {
    type_error(key, "an unsigned 64-bit integer");
    return false;
  }
  return true;
}

bool Reader::to(element e, std::string_view key, uint32_t& out) {
  uint64_t v = 0;
  // The value is read as 64-bit and then range-checked: 4294967295 passes, while 4294967296 or any
  // negative number gives a type error.
  if (e.get_uint64().get(v) != simdjson::SUCCESS || v > std::numeric_limits<uint32_t>::max()) {
    type_error(key, "an unsigned 32-bit integer");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::to(element e, std::string_view key, float& out) {
  // Integers are accepted too (an embedding may contain a bare 0).
  double d = 0;
  if (e.get_double().get(d) != simdjson::SUCCESS) {
    type_error(key, "a number");
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

bool Reader::to(element e, std::string_view key, object& out) {
  if (e.get_object().get(out) != simdjson::SUCCESS) {
    type_error(key, "an object");
    return false;
  }
  return true;
}

// Rare members (log probabilities) go through text: one small extra parse, no second
// converter from the DOM to keep in step with Json's own.
bool Reader::to(element e, std::string_view key, Json& out) {
  // Re-serializes the element as compact text, then parses that text into Json.
  auto value = Json::parse(simdjson::minify(e));
  if (!value) {
    type_error(key, "a JSON value");
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace bw::wire
