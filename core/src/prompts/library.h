// A named collection of prompt templates with optional categories.
//
// Not synchronised: the owner serialises access (the Python wrapper holds the GIL).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "prompts/template.h"

namespace bw {

class PromptLibrary {
 public:
  // Stores `tmpl` under `name`, replacing any template stored there; categories unchanged.
  void add(std::string name, PromptTemplate tmpl);
  // Stores like add(), then appends `name` to the category's list, even when it is already
  // listed there; lists of other categories keep it too.
  void add_with_category(std::string name, PromptTemplate tmpl, std::string category);

  const PromptTemplate* get(const std::string& name) const;
  bool has(const std::string& name) const { return templates_.contains(name); }
  // Drops `name` from every category list (emptied categories stay known), then removes
  // and returns its template.
  std::optional<PromptTemplate> remove(const std::string& name);

  std::vector<std::string> list() const;
  std::vector<std::string> categories() const;
  // Insertion order, repetitions kept; empty for an unknown category.
  std::vector<std::string> list_by_category(const std::string& category) const;

  // NotFound for a name that is not stored, else the template's own render result.
  std::expected<std::string, TemplateError> render(const std::string& name,
                                                   const TemplateVariables& vars) const;
  std::expected<std::string, TemplateError> render(const std::string& name,
                                                   const StringMap& vars) const;

  size_t len() const { return templates_.size(); }

 private:
  std::unordered_map<std::string, PromptTemplate> templates_;
  std::unordered_map<std::string, std::vector<std::string>> categories_;
};

// A template described with metadata; only the text and defaults reach the template.
struct PromptConfig {
  std::string name;
  std::string template_text;
  std::string description;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  StringMap defaults;

  PromptTemplate into_template() const;
};

// Ready-made templates for common tasks, strict mode off.
namespace common_prompts {
PromptTemplate summarize();
PromptTemplate translate();
PromptTemplate qa();
PromptTemplate code_review();
PromptTemplate classify();
PromptTemplate extract_entities();
PromptTemplate rewrite();
PromptTemplate chain_of_thought();
// All eight, each under its own name and category.
PromptLibrary library();
}  // namespace common_prompts

}  // namespace bw
