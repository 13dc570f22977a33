/*
 * Writes a Session as the compact JSON object shown in session_codec.h and reads it back with
 * simdjson's DOM parser. encode_session appends the fields in a fixed order and passes each string
 * through json_escape_to. decode_session requires every field with the right type and stops at the
 * first one that is missing or wrong, naming it in the error text.
 */
#include "redis/session_codec.h"

#include <simdjson.h>

#include "json/json.h"

namespace bw::redis {

void encode_session(const Session& s, std::string& out) {
  // This is a starting capacity only: escaping and the agent text can make the output longer, and
  // the string then grows as usual.
  size_t size = 96 + s.id.size();
  for (const auto& m : s.history) size += 48 + m.role.size() + m.content.size();
  out.reserve(out.size() + size);
  out += "{\"id\":";
  json_escape_to(out, s.id);
  out += ",\"created_at\":";
  out += std::to_string(s.created_at);
  out += ",\"updated_at\":";
  out += std::to_string(s.updated_at);
  out += ",\"expires_at\":";
  // A missing expiry is written as an explicit null rather than left out, because decode_session
  // requires the key to be present.
  out += s.expires_at ? std::to_string(*s.expires_at) : "null";
  out += ",\"history\":[";
  for (size_t i = 0; i < s.history.size(); ++i) {
    const SessionMessage& m = s.history[i];
    out += i == 0 ? "{\"role\":" : ",{\"role\":";
    json_escape_to(out, m.role);
    out += ",\"content\":";
    json_escape_to(out, m.content);
    out += ",\"agent\":";
    if (m.agent) {
      json_escape_to(out, *m.agent);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
}

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

bool read_string(object obj, std::string_view key, std::string& out) {
  std::string_view v;
  // A missing key and a non-string value both yield a nonzero error code, so both return false and
  // leave `out` untouched.
  if (obj[key].get_string().get(v)) return false;
  out.assign(v);
  return true;
}

// Fails on a missing key, a negative number, a fraction or a value above 2^64-1; for example
// "created_at":-1 is rejected.
bool read_u64(object obj, std::string_view key, uint64_t& out) {
  return !obj[key].get_uint64().get(out);
}

}  // namespace

std::expected<Session, std::string> decode_session(std::string_view bytes) {
  using Err = std::unexpected<std::string>;
  // Per thread: a parser reuses its buffers. Never touched across a suspension point.
  thread_local simdjson::dom::parser parser;
  element root;
  // The `true` argument lets simdjson copy the bytes into padded memory when the input lacks the
  // padding it needs.
  if (auto e = parser.parse(bytes.data(), bytes.size(), true).get(root); e)
    return Err(std::string("not JSON (") + simdjson::error_message(e) + ")");
  object obj;
  if (root.get_object().get(obj)) return Err("not a JSON object");
  Session s;
  if (!read_string(obj, "id", s.id)) return Err("no string \"id\"");
  if (!read_u64(obj, "created_at", s.created_at)) return Err("no integer \"created_at\"");
  if (!read_u64(obj, "updated_at", s.updated_at)) return Err("no integer \"updated_at\"");
  element expires;
  // The key must be present even when its value is null. Keys not named here are ignored.
  if (obj["expires_at"].get(expires)) return Err("no \"expires_at\"");
  if (!expires.is_null()) {
    uint64_t at;
    if (expires.get_uint64().get(at)) return Err("\"expires_at\" is neither null nor an integer");
    s.expires_at = at;
  }
  simdjson::dom::array history;
  if (obj["history"].get_array().get(history)) return Err("no array \"history\"");
  s.history.reserve(history.size());
  for (element item : history) {
    object m;
    if (item.get_object().get(m)) return Err("a history item is not an object");
    SessionMessage msg;
    if (!read_string(m, "role", msg.role) || !read_string(m, "content", msg.content))
      return Err("a history item lacks a string \"role\" or \"content\"");
    element agent;
    if (m["agent"].get(agent)) return Err("a history item lacks \"agent\"");
    if (!agent.is_null()) {
      std::string_view a;
      if (agent.get_string().get(a)) return Err("a history item's \"agent\" is not a string");
      msg.agent = std::string(a);
    }
    s.history.push_back(std::move(msg));
  }
  return s;
}

}  // namespace bw::redis
