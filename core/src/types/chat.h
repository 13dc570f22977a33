// Chat messages, the chat completion request, and the plain and streamed responses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "types/tools.h"

namespace bw {

struct Message {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  // Read from answers only: the model's refusal text.
  std::optional<std::string> refusal;

  static Message system(std::string content) { return with_role("system", std::move(content)); }
  static Message user(std::string content) { return with_role("user", std::move(content)); }
  static Message assistant(std::string content) {
    return with_role("assistant", std::move(content));
  }
  static Message tool(std::string tool_call_id, std::string content) {
    Message m = with_role("tool", std::move(content));
    m.tool_call_id = std::move(tool_call_id);
    return m;
  }

 private:
  static Message with_role(const char* role, std::string content) {
    Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
  }
};

// Single-precision fields are widened to double when written (0.7 goes out as
// 0.699999988079071); a non-finite one is written as null.
struct ChatCompletionRequest {
  std::string model;
  std::vector<Message> messages;
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<float> top_p;
  std::optional<std::vector<std::string>> stop;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<std::string> user;
  std::optional<MetadataMap> metadata;
  // The per-call options of the chat methods; each written only when set.
  std::optional<Json> tool_choice;  // "none" / "auto" / "required" or {"type": ...}
  std::optional<bool> parallel_tool_calls;
  std::optional<Json> response_format;
  std::optional<int64_t> seed;
  std::optional<bool> logprobs;
  std::optional<uint32_t> top_logprobs;
  std::optional<Json> stream_options;
  // Members written over the ones above (a member of the same name is replaced): what the
  // caller sends beyond the modelled fields (tool definitions given as JSON, an extra body).
  // The client merges its default metadata after these, filling gaps only.
  JsonObject extra;
  // Not part of the body: HTTP headers sent with this request after the client's own,
  // replacing any of the same name (compared case-insensitively).
  std::vector<std::pair<std::string, std::string>> extra_headers;

  ChatCompletionRequest() = default;
  ChatCompletionRequest(std::string model, std::vector<Message> messages)
      : model(std::move(model)), messages(std::move(messages)) {}

  // Builders: replace the field and return the request.
  ChatCompletionRequest& with_tools(std::vector<ToolDefinition> t) {
    tools = std::move(t);
    return *this;
  }
  ChatCompletionRequest& with_metadata(MetadataMap m) {
    metadata = std::move(m);
    return *this;
  }
};

struct Usage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
};

struct Choice {
  uint32_t index = 0;
  Message message;
  std::optional<std::string> finish_reason;
  std::optional<Json> logprobs;  // as the server sent it
};

struct ChatCompletion {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> system_fingerprint;
};

struct ChoiceDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> refusal;
};

struct StreamChoice {
  uint32_t index = 0;
  ChoiceDelta delta;
  std::optional<std::string> finish_reason;
  std::optional<Json> logprobs;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::vector<StreamChoice> choices;
  // Sent on the last chunk when the request asked for it (stream_options.include_usage).
  std::optional<Usage> usage;
  std::optional<std::string> system_fingerprint;
};

Json to_json(const Message& m);
Json to_json(const ChatCompletionRequest& r);

// Parse a whole response text; the error is the JSON reader's text (for example
// "missing field `role`").
std::expected<ChatCompletion, std::string> parse_chat_completion(std::string_view text);
// Parses in place (may grow `body`'s capacity, never its contents).
std::expected<ChatCompletion, std::string> parse_chat_completion(std::string& body);
std::expected<ChatCompletionChunk, std::string> parse_chat_completion_chunk(std::string_view text);
// Parses in place (may grow `body`'s capacity, never its contents).
std::expected<ChatCompletionChunk, std::string> parse_chat_completion_chunk(std::string& body);
std::expected<Message, std::string> parse_message(std::string_view text);

}  // namespace bw
