/*
 * Reads a model list response. read_list takes the top-level object and runs read_model on each
 * "data" item. In each item, id and object are required, while created and owned_by stay unset
 * when missing or null. The string& overload parses the body in place.
 */
#include "types/models.h"

#include "types/json_reader.h"

namespace bw {
namespace {

using wire::element;
using wire::object;
using wire::Reader;

bool read_model(Reader& r, element e, Model& m) {
  object mo;
  if (!r.to(e, "data", mo)) return false;
  r.required(mo, "id", m.id);
  r.required(mo, "object", m.object);
  r.optional(mo, "created", m.created);
  r.optional(mo, "owned_by", m.owned_by);
  return r.ok();
}

void read_list(Reader& r, object o, ModelList& out) {
  r.required(o, "object", out.object);
  r.required_array(o, "data", out.data, read_model);
}

}  // namespace

std::expected<ModelList, std::string> parse_model_list(std::string_view text) {
  return wire::parse_object<ModelList>(text, read_list);
}
std::expected<ModelList, std::string> parse_model_list(std::string& body) {
  return wire::parse_object<ModelList>(body, read_list);
}

}  // namespace bw
