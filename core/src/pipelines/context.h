// The records of a linear pipeline: the context handed from step to step and what each step
// returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "types/chat.h"

namespace bw::pipelines {

struct PipelineContext {
  std::vector<Message> messages;
  JsonObject data;
  JsonObject metadata;

  void add_message(Message m) { messages.push_back(std::move(m)); }
  void set(std::string key, Json value) { data.insert_or_assign(std::move(key), std::move(value)); }
  void set_metadata(std::string key, Json value) {
    metadata.insert_or_assign(std::move(key), std::move(value));
  }
  const Json* get(std::string_view key) const {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
  }
  // The text under `key` when it holds a JSON string.
  std::optional<std::string> get_string(std::string_view key) const {
    const Json* v = get(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
};

struct StepOutput {
  std::string text;
  std::optional<Json> data;
  bool continue_pipeline = true;

  static StepOutput make(std::string text) { return {std::move(text), std::nullopt, true}; }
  StepOutput stop() const {
    StepOutput o = *this;
    o.continue_pipeline = false;
    return o;
  }
  StepOutput with_data(Json value) const {
    StepOutput o = *this;
    o.data = std::move(value);
    return o;
  }
};

}  // namespace bw::pipelines
