/*
 * Keeps prompt templates by name in one hash map and a second map from category to the names filed
 * under it; only add_with_category and remove touch both maps. Lookup, listing and rendering read
 * the templates map alone, and render reports NotFound before handing the variables to the stored
 * template's own render. PromptConfig becomes a template by applying its defaults one at a time,
 * and common_prompts builds eight ready-made templates and a library holding all of them.
 */
#include "prompts/library.h"

#include <algorithm>

namespace bw {

void PromptLibrary::add(std::string name, PromptTemplate tmpl) {
  // Replacing leaves categories_ alone, so a name filed under a category earlier stays listed
  // there with the new template.
  templates_.insert_or_assign(std::move(name), std::move(tmpl));
}

void PromptLibrary::add_with_category(std::string name, PromptTemplate tmpl,
                                      std::string category) {
  // `name` is copied here rather than moved because the next line still needs it for the category
  // list.
  templates_.insert_or_assign(name, std::move(tmpl));
  // operator[] creates the category on first use; nothing checks for repeats, so filing "a" twice
  // under "text" lists it twice.
  categories_[std::move(category)].push_back(std::move(name));
}

const PromptTemplate* PromptLibrary::get(const std::string& name) const {
  auto it = templates_.find(name);
  // unordered_map keeps element addresses across rehashing, so the pointer stays valid until
  // remove() erases that name.
  return it == templates_.end() ? nullptr : &it->second;
}

std::optional<PromptTemplate> PromptLibrary::remove(const std::string& name) {
  // std::erase drops every repetition of the name, and runs even when no template is stored under
  // it.
  for (auto& [category, names] : categories_) std::erase(names, name);
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::nullopt;
  // Moved out before erase, which destroys the element.
  PromptTemplate removed = std::move(it->second);
  templates_.erase(it);
  return removed;
}

std::vector<std::string> PromptLibrary::list() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  // Order is the map's iteration order: unspecified, and it may change after any insertion.
  for (const auto& [name, tmpl] : templates_) names.push_back(name);
  return names;
}

std::vector<std::string> PromptLibrary::categories() const {
  std::vector<std::string> names;
  names.reserve(categories_.size());
  for (const auto& [name, list] : categories_) names.push_back(name);
  return names;
}

std::vector<std::string> PromptLibrary::list_by_category(const std::string& category) const {
  auto it = categories_.find(category);
  // A copy, so callers cannot alter the library's list.
  return it == categories_.end() ? std::vector<std::string>{} : it->second;
}

std::expected<std::string, TemplateError> PromptLibrary::render(
    const std::string& name, const TemplateVariables& vars) const {
  const PromptTemplate* tmpl = get(name);
  if (!tmpl) return std::unexpected(TemplateError::not_found(name));
  return tmpl->render(vars);
}

std::expected<std::string, TemplateError> PromptLibrary::render(const std::string& name,
                                                                const StringMap& vars) const {
  // The wrapper only adapts `vars` to TemplateVariables for the duration of this call.
  return render(name, StringMapVariables(vars));
}

PromptTemplate PromptConfig::into_template() const {
  PromptTemplate tmpl(template_text);
  // Each call is on an rvalue, so the && overload of with_default updates the one template in
  // place instead of copying it per key.
  for (const auto& [key, value] : defaults) tmpl = std::move(tmpl).with_default(key, value);
  return tmpl;
}

namespace common_prompts {

PromptTemplate summarize() {
  return PromptTemplate("Summarize the following text in {{style}} style:\n\n{{text}}\n\nSummary:")
      .with_default("style", "concise");
}

PromptTemplate translate() {
  return PromptTemplate(
      "Translate the following text to {{target_language}}:\n\n{{text}}\n\nTranslation:");
}

PromptTemplate qa() {
  return PromptTemplate(
      "Context:\n{{context}}\n\nQuestion: {{question}}\n\nAnswer based only on the context "
      "provided:");
}

// The empty default makes a missing language render as nothing rather than leaving its
// placeholder.
PromptTemplate code_review() {
  return PromptTemplate(
             "Review the following {{language}} code for issues, improvements, and best "
             "practices:\n\n```{{language}}\n{{code}}\n```\n\nProvide a detailed review:")
      .with_default("language", "");
}

PromptTemplate classify() {
  return PromptTemplate(
      "Classify the following text into one of these categories: {{categories}}\n\nText: "
      "{{text}}\n\nCategory:");
}

PromptTemplate extract_entities() {
  return PromptTemplate(
             "Extract all {{entity_type}} entities from the following text:\n\n{{text}}\n\n"
             "Entities (as JSON array):")
      .with_default("entity_type", "named");
}

PromptTemplate rewrite() {
  return PromptTemplate("Rewrite the following text in {{tone}} tone:\n\n{{text}}\n\nRewritten:")
      .with_default("tone", "professional");
}

PromptTemplate chain_of_thought() {
  return PromptTemplate("{{question}}\n\nLet's think step by step:");
}

PromptLibrary library() {
  PromptLibrary lib;
  // The "text" category ends up listing summarize, translate and rewrite, in that order.
  lib.add_with_category("summarize", summarize(), "text");
  lib.add_with_category("translate", translate(), "text");
  lib.add_with_category("qa", qa(), "qa");
  lib.add_with_category("code_review", code_review(), "code");
  lib.add_with_category("classify", classify(), "classification");
  lib.add_with_category("extract_entities", extract_entities(), "extraction");
  lib.add_with_category("rewrite", rewrite(), "text");
  lib.add_with_category("chain_of_thought", chain_of_thought(), "reasoning");
  return lib;
}

}  // namespace common_prompts
}  // namespace bw
