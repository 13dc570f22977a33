/*
 * Writes chat messages and requests as JSON objects and reads completion answers, streamed chunks
 * and messages back through a Reader. Each read_ function takes the Reader and a parsed object and
 * reads members into the output struct. Failures collect in the Reader, and r.ok() reports them.
 * Optional members added later go through lenient(), which converts them with a Reader of its own.
 * The parse_ functions hand read_completion, read_chunk or read_message to wire::parse_object.
 */
#include "types/chat.h"

#include "types/json_reader.h"

namespace bw {
namespace {

using wire::element;
using wire::object;
using wire::Reader;

JsonArray strings_to_json(const std::vector<std::string>& v) {
  return JsonArray(v.begin(), v.end());
}

Json metadata_to_json(const MetadataMap& m) {
  // The sorted object gives the written body a fixed member order.
  return Json(JsonObject(m.begin(), m.end()));
}

// Members added beyond the original answer shape (refusal, logprobs, system_fingerprint, a
// chunk's usage) are read leniently: one of an unexpected type is left out instead of failing
// an answer that parsed before these members were read.
template <class T>
void lenient(Reader& r, object o, std::string_view key, std::optional<T>& out) {
  // The conversion runs on a fresh Reader, so a member of the wrong type leaves its error there
  // and never marks r as failed; out is assigned only after a successful conversion, so it keeps
  // any earlier value otherwise.
  if (auto e = r.field(o, key, false)) {
    Reader own;
    T v{};
    if (own.to(*e, key, v)) out = std::move(v);
  }
}

// Serves both full messages and stream deltas. A missing id, type, name or arguments takes its
// default rather than failing, and a missing function member is skipped. A function member that is
// not an object is recorded as a failure in r.
bool read_tool_call(Reader& r, element e, ToolCall& out) {
  object o;
  if (!r.to(e, "tool_calls", o)) return false;
  r.optional(o, "index", out.index);
  r.defaulted(o, "id", out.id);
  r.defaulted(o, "type", out.type);
  if (auto f = r.field(o, "function", false)) {
    object fo;
    if (r.to(*f, "function", fo)) {
      r.defaulted(fo, "name", out.function.name);
      r.defaulted(fo, "arguments", out.function.arguments);
    }
  }
  return r.ok();
}

void read_message(Reader& r, object o, Message& out) {
  r.required(o, "role", out.role);
  r.optional(o, "content", out.content);
  r.optional(o, "name", out.name);
  r.optional_array(o, "tool_calls", out.tool_calls, read_tool_call);
  r.optional(o, "tool_call_id", out.tool_call_id);
  lenient(r, o, "refusal", out.refusal);
}

bool read_choice(Reader& r, element e, Choice& out) {
  object o;
  if (!r.to(e, "choices", o)) return false;
  r.required(o, "index", out.index);
  object mo;
  r.required(o, "message", mo);
  // The message is read only when every member so far succeeded; otherwise mo never received an
  // object.
  if (r.ok()) read_message(r, mo, out.message);
  r.optional(o, "finish_reason", out.finish_reason);
  lenient(r, o, "logprobs", out.logprobs);
  return r.ok();
}

bool read_usage(Reader& r, object o, Usage& out) {
  r.required(o, "prompt_tokens", out.prompt_tokens);
  r.required(o, "completion_tokens", out.completion_tokens);
  r.required(o, "total_tokens", out.total_tokens);
  return r.ok();
}

bool read_stream_choice(Reader& r, element e, StreamChoice& out) {
  object o;
  if (!r.to(e, "choices", o)) return false;
  r.required(o, "index", out.index);
  object d;
  r.required(o, "delta", d);
  // As in read_choice, the delta's members are read only when the delta object itself was found.
  if (r.ok()) {
    r.optional(d, "role", out.delta.role);
    r.optional(d, "content", out.delta.content);
    r.optional_array(d, "tool_calls", out.delta.tool_calls, read_tool_call);
    lenient(r, d, "refusal", out.delta.refusal);
  }
  r.optional(o, "finish_reason", out.finish_reason);
  lenient(r, o, "logprobs", out.logprobs);
  return r.ok();
}

// Uses the main reader, so a completion whose usage is malformed or lacks a count reports that
// error. A chunk's usage goes through a separate Reader instead.
void read_optional_usage(Reader& r, object o, std::optional<Usage>& out) {
  if (auto u = r.field(o, "usage", false)) {
    object uo;
    Usage usage;
    if (r.to(*u, "usage", uo) && read_usage(r, uo, usage)) out = usage;
  }
}

void read_completion(Reader& r, object o, ChatCompletion& out) {
  r.required(o, "id", out.id);
  r.required(o, "object", out.object);
  r.required(o, "created", out.created);
  r.required(o, "model", out.model);
  r.required_array(o, "choices", out.choices, read_choice);
  read_optional_usage(r, o, out.usage);
  lenient(r, o, "system_fingerprint", out.system_fingerprint);
}

void read_chunk(Reader& r, object o, ChatCompletionChunk& out) {
  r.required(o, "id", out.id);
  r.required(o, "object", out.object);
  r.required(o, "created", out.created);
  r.required(o, "model", out.model);
  r.required_array(o, "choices", out.choices, read_stream_choice);
  // A private Reader makes a malformed usage on a chunk simply absent instead of failing the
  // chunk, the same treatment lenient() gives its members.
  if (auto u = r.field(o, "usage", false)) {
    Reader own;
    object uo;
    Usage usage;
    if (own.to(*u, "usage", uo) && read_usage(own, uo, usage)) out.usage = usage;
  }
  lenient(r, o, "system_fingerprint", out.system_fingerprint);
}

}  // namespace

// Only fields that are set are written. A tool_calls that is set but empty still goes out as an
// empty array.
Json to_json(const Message& m) {
  JsonObject o;
  o.emplace("role", m.role);
  if (m.content) o.emplace("content", *m.content);
  if (m.name) o.emplace("name", *m.name);
  if (m.tool_calls) {
    JsonArray calls;
    calls.reserve(m.tool_calls->size());
    for (const auto& c : *m.tool_calls) calls.push_back(to_json(c));
    o.emplace("tool_calls", std::move(calls));
  }
  if (m.tool_call_id) o.emplace("tool_call_id", *m.tool_call_id);
  if (m.refusal) o.emplace("refusal", *m.refusal);
  return Json(std::move(o));
}

// Members are added with emplace, which never overwrites, so the order of these steps only matters
// for the extra pass at the end.
Json to_json(const ChatCompletionRequest& r) {
  JsonObject o;
  o.emplace("model", r.model);
  JsonArray messages;
  messages.reserve(r.messages.size());
  for (const auto& m : r.messages) messages.push_back(to_json(m));
  o.emplace("messages", std::move(messages));
  if (r.temperature) o.emplace("temperature", Json(*r.temperature));
  if (r.max_tokens) o.emplace("max_tokens", *r.max_tokens);
  if (r.stream) o.emplace("stream", *r.stream);
  if (r.tools) {
    JsonArray tools;
    tools.reserve(r.tools->size());
    for (const auto& t : *r.tools) tools.push_back(to_json(t));
    o.emplace("tools", std::move(tools));
  }
  if (r.top_p) o.emplace("top_p", Json(*r.top_p));
  if (r.stop) o.emplace("stop", strings_to_json(*r.stop));
  if (r.presence_penalty) o.emplace("presence_penalty", Json(*r.presence_penalty));
  if (r.frequency_penalty) o.emplace("frequency_penalty", Json(*r.frequency_penalty));
  if (r.user) o.emplace("user", *r.user);
  if (r.metadata) o.emplace("metadata", metadata_to_json(*r.metadata));
  if (r.tool_choice) o.emplace("tool_choice", *r.tool_choice);
  if (r.parallel_tool_calls) o.emplace("parallel_tool_calls", *r.parallel_tool_calls);
  if (r.response_format) o.emplace("response_format", *r.response_format);
  if (r.seed) o.emplace("seed", *r.seed);
  if (r.logprobs) o.emplace("logprobs", *r.logprobs);
  if (r.top_logprobs) o.emplace("top_logprobs", *r.top_logprobs);
  if (r.stream_options) o.emplace("stream_options", *r.stream_options);
  // extra is applied last with insert_or_assign, so it replaces modelled members. For example,
  // temperature 0.5 combined with extra {"temperature": 1} sends 1.
  for (const auto& [key, value] : r.extra) o.insert_or_assign(key, value);
  return Json(std::move(o));
}

// The view and in-place overloads share read_completion and differ only in how wire::parse_object
// gets the text.
std::expected<ChatCompletion, std::string> parse_chat_completion(std::string_view text) {
  return wire::parse_object<ChatCompletion>(text, read_completion);
}
std::expected<ChatCompletion, std::string> parse_chat_completion(std::string& body) {
  return wire::parse_object<ChatCompletion>(body, read_completion);
}

std::expected<ChatCompletionChunk, std::string> parse_chat_completion_chunk(std::string_view text) {
  return wire::parse_object<ChatCompletionChunk>(text, read_chunk);
}
std::expected<ChatCompletionChunk, std::string> parse_chat_completion_chunk(std::string& body) {
  return wire::parse_object<ChatCompletionChunk>(body, read_chunk);
}

std::expected<Message, std::string> parse_message(std::string_view text) {
  return wire::parse_object<Message>(text, read_message);
}

}  // namespace bw
