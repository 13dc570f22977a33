/*
 * Converts embedding requests to Json and reads embedding responses from a simdjson DOM.
 * parse_embedding_response hands read_response to wire::parse_object, which walks the top-level
 * fields through one Reader. read_data runs once for each "data" item, and read_floats fills that
 * item's vector. The Reader keeps only the first error, so every step reads straight on and the
 * result is checked once at the end.
 */
#include "types/embeddings.h"

#include "types/json_reader.h"

namespace bw {
namespace {

using wire::element;
using wire::object;
using wire::Reader;

// The hot loop of a large embeddings response: one simdjson number per value, no per-value
// bookkeeping beyond the type check.
bool read_floats(Reader& r, element e, std::vector<float>& out) {
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) {
    r.type_error("embedding", "a sequence");
    return false;
  }
  // The vector is sized once from the array length and filled by index, so it never grows value by
  // value.
  out.resize(arr.size());
  size_t i = 0;
  for (element v : arr) {
    double d;
    if (v.get_double().get(d) != simdjson::SUCCESS) {
      r.type_error("embedding", "a number");
      return false;
    }
    out[i++] = static_cast<float>(d);
  }
  return true;
}

bool read_data(Reader& r, element e, EmbeddingData& out) {
  object o;
  if (!r.to(e, "data", o)) return false;
  r.required(o, "object", out.object);
  // A missing key has already recorded "missing field", which makes ok() false; only a null value
  // reaches the else branch while ok() is still true.
  if (auto f = r.field(o, "embedding", true)) {
    read_floats(r, *f, out.embedding);
  } else if (r.ok()) {
    r.type_error("embedding", "a sequence");  // present but null
  }
  r.required(o, "index", out.index);
  return r.ok();
}

void read_response(Reader& r, object o, EmbeddingResponse& out) {
  r.required(o, "object", out.object);
  r.required_array(o, "data", out.data, read_data);
  r.required(o, "model", out.model);
  object uo;
  r.required(o, "usage", uo);
  // The usage fields are read only after the usage object converted, so `uo` is never queried
  // while unset.
  if (r.ok()) {
    r.required(uo, "prompt_tokens", out.usage.prompt_tokens);
    r.required(uo, "total_tokens", out.usage.total_tokens);
  }
}

}  // namespace

Json to_json(const EmbeddingRequest& r) {
  JsonObject o;
  if (const auto* one = std::get_if<std::string>(&r.input)) {
    o.emplace("input", *one);
  } else {
    const auto& batch = std::get<std::vector<std::string>>(r.input);
    o.emplace("input", JsonArray(batch.begin(), batch.end()));
  }
  o.emplace("model", r.model);
  if (r.encoding_format) o.emplace("encoding_format", *r.encoding_format);
  if (r.dimensions) o.emplace("dimensions", *r.dimensions);
  if (r.user) o.emplace("user", *r.user);
  if (r.metadata) o.emplace("metadata", Json(JsonObject(r.metadata->begin(), r.metadata->end())));
  return Json(std::move(o));
}

// The text is not marked as padded, so the parser copies it before parsing; the string& overload
// below avoids that copy.
std::expected<EmbeddingResponse, std::string> parse_embedding_response(std::string_view text) {
  return wire::parse_object<EmbeddingResponse>(text, read_response);
}
std::expected<EmbeddingResponse, std::string> parse_embedding_response(std::string& body) {
  return wire::parse_object<EmbeddingResponse>(body, read_response);
}

}  // namespace bw
