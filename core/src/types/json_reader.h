// Field-by-field reading of wire types from a simdjson DOM. Internal to core/src/types.
//
// A Reader keeps the first error and turns later reads into no-ops, so a parse function can
// read every field straight through and check ok() once. Rules shared by every wire type:
//   required  missing key -> "missing field `x`"; null is a type error
//   optional  missing key or null -> absent
//   defaulted missing key or null -> the default
// Unknown keys are never looked at.
#pragma once

// simdjson's accessors trip GCC 12's dangling-pointer heuristics on correct code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <simdjson.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace bw::wire {

using simdjson::dom::element;
using simdjson::dom::object;

class Reader {
 public:
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string msg) {
    if (ok()) error_ = std::move(msg);
  }

  // The member `key` of `o`: nullopt when missing or null. Records "missing field" when
  // `required` and the key is missing.
  std::optional<element> field(object o, std::string_view key, bool required);

  // Typed conversions of one value; `key` names the field in error messages.
  bool to(element e, std::string_view key, std::string& out);
  bool to(element e, std::string_view key, int64_t& out);
  bool to(element e, std::string_view key, uint64_t& out);
  bool to(element e, std::string_view key, uint32_t& out);
  bool to(element e, std::string_view key, float& out);
  bool to(element e, std::string_view key, object& out);
  // Any value, kept as it is.
  bool to(element e, std::string_view key, Json& out);

  template <class T>
  void required(object o, std::string_view key, T& out) {
    if (auto e = field_or_null(o, key)) to(*e, key, out);
  }
  template <class T>
  void optional(object o, std::string_view key, std::optional<T>& out) {
    if (auto e = field(o, key, false)) {
      T v{};
      if (to(*e, key, v)) out = std::move(v);
    }
  }
  // Leaves `out` at its default when the key is missing or null.
  template <class T>
  void defaulted(object o, std::string_view key, T& out) {
    if (auto e = field(o, key, false)) to(*e, key, out);
  }

  // Arrays: `read_item(Reader&, element, T&)` reads one element.
  template <class T, class F>
  void array(element e, std::string_view key, std::vector<T>& out, F&& read_item) {
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) {
      type_error(key, "a sequence");
      return;
    }
    out.reserve(arr.size());
    for (element item : arr) {
      out.emplace_back();
      if (!read_item(*this, item, out.back())) return;
    }
  }
  template <class T, class F>
  void required_array(object o, std::string_view key, std::vector<T>& out, F&& read_item) {
    if (auto e = field_or_null(o, key)) array(*e, key, out, read_item);
  }
  template <class T, class F>
  void optional_array(object o, std::string_view key, std::optional<std::vector<T>>& out,
                      F&& read_item) {
    if (auto e = field(o, key, false)) {
      std::vector<T> v;
      array(*e, key, v, read_item);
      if (ok()) out = std::move(v);
    }
  }

  void type_error(std::string_view key, std::string_view expected);

 private:
  // Missing -> "missing field"; null -> type error; otherwise the element.
  std::optional<element> field_or_null(object o, std::string_view key);

  std::string error_;
};

// One parser per thread, reused so its buffers are allocated once. A document read from it
// is valid until the next parse on the same thread.
simdjson::dom::parser& thread_parser();

// Parses `text` as one JSON document and reads its top-level object with
// `read(Reader&, object, T&)`. The error is the reader's text. `padded` says that at least
// SIMDJSON_PADDING readable bytes follow the text, which spares the parser a copy.
template <class T, class F>
std::expected<T, std::string> parse_object(std::string_view text, F&& read, bool padded = false) {
  element root;
  if (auto err = thread_parser().parse(text.data(), text.size(), !padded).get(root); err) {
    return std::unexpected(std::string(simdjson::error_message(err)));
  }
  Reader r;
  object o;
  T out{};
  if (r.to(root, "", o)) read(r, o, out);
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

// The same for a body the caller owns: its capacity is grown (contents unchanged) so the
// parser can read it in place.
template <class T, class F>
std::expected<T, std::string> parse_object(std::string& body, F&& read) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  return parse_object<T>(std::string_view(body), read, true);
}

}  // namespace bw::wire
