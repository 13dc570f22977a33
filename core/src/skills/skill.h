// Descriptive records of prompt-based skills and the built-in skill configurations. Nothing
// here calls a model: callers build their chat requests from these settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"

namespace bw {

struct SkillConfig {
  std::string name;
  std::string description;
  // Every config keeps "1.0.0" unless a caller assigns another.
  std::string version = "1.0.0";
  std::vector<std::string> tags;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;

  static SkillConfig make(std::string name, std::string description) {
    SkillConfig c;
    c.name = std::move(name);
    c.description = std::move(description);
    return c;
  }
  // Callable only on an rvalue: it moves the prompt in and returns the object by moving it, so
  // make(...).with_system_prompt(...) chains without copies.
  SkillConfig with_system_prompt(std::string prompt) && {
    system_prompt = std::move(prompt);
    return std::move(*this);
  }
};

struct SkillInput {
  std::string text;
  std::optional<Json> context;
  std::unordered_map<std::string, Json> params;

  // The same rvalue chaining as SkillConfig::with_system_prompt, setting the optional context.
  SkillInput with_context(Json value) && {
    context = std::move(value);
    return std::move(*this);
  }
};

struct SkillOutput {
  std::string text;
  std::optional<Json> data;

  // The same rvalue chaining, attaching structured data beside the text.
  SkillOutput with_data(Json value) && {
    data = std::move(value);
    return std::move(*this);
  }
};

// Holds only a configuration.
struct PromptSkill {
  SkillConfig config;
};

SkillConfig summarize_skill();
SkillConfig translate_skill();
SkillConfig extract_skill();
SkillConfig rewrite_skill();
SkillConfig qa_skill();

}  // namespace bw
