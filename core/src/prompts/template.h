// Prompt templates: text with "{{name}}" placeholders, rendered against string variables.
//
// Rendering runs two passes. The first replaces filtered placeholders ("{{ name | upper }}")
// by the filtered value; the second replaces plain placeholders ("{{ name }}") in the
// first pass's output, so a filtered value that holds a plain placeholder is expanded, while
// text inserted by the second pass is never scanned again. A name is looked up first in the
// call's variables, then in the template's defaults.
//
// A value type: copy freely; const methods are safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "prompts/template_error.h"

namespace bw {

// The variables a render call sees. Implementations wrap a map (below) or borrow the
// caller's data without copying it.
class TemplateVariables {
 public:
  virtual ~TemplateVariables() = default;
  // The value of `name`, valid until the render call returns; nothing when unset.
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;
};

class StringMapVariables final : public TemplateVariables {
 public:
  explicit StringMapVariables(const StringMap& map) : map_(map) {}
  std::optional<std::string_view> find(std::string_view name) const override;

 private:
  const StringMap& map_;
};

class PromptTemplate {
 public:
  PromptTemplate() = default;
  explicit PromptTemplate(std::string text);

  const std::string& text() const { return text_; }
  const StringMap& defaults() const { return defaults_; }
  bool strict() const { return strict_; }

  // Builders: the default for `key` set (replacing), or strict mode switched on.
  PromptTemplate with_default(std::string key, std::string value) &&;
  PromptTemplate with_default(std::string key, std::string value) const&;
  PromptTemplate with_strict() const&;

  // One entry per "{{...}}" occurrence in template order, trimmed, filter text included.
  std::vector<std::string> variables() const;

  // MissingVariable for the first placeholder, in template order, whose name has no value.
  std::expected<void, TemplateError> validate(const TemplateVariables& vars) const;
  std::expected<void, TemplateError> validate(const StringMap& vars) const;

  // Fails only in strict mode, with MissingVariable.
  std::expected<std::string, TemplateError> render(const TemplateVariables& vars) const;
  std::expected<std::string, TemplateError> render(const StringMap& vars) const;

 private:
  std::optional<std::string_view> lookup(std::string_view name,
                                         const TemplateVariables& vars) const;

  // A filtered placeholder of text_, as offsets into it.
  struct Filtered {
    size_t begin, end, name_at, name_len, filter_at, filter_len;
  };

  std::string text_;
  // The first rendering pass's matches, found once: they depend on the text alone. Shared by
  // copies (the text never changes); null for an empty template.
  std::shared_ptr<const std::vector<Filtered>> filtered_;
  StringMap defaults_;
  bool strict_ = false;
};

}  // namespace bw
