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
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "prompts/rendered_text.h"
#include "prompts/template_error.h"

namespace bw {

namespace prompts {
class NameIndex;
struct RenderPlan;
}  // namespace prompts

class PromptTemplate;

// The variables a render call sees. Implementations wrap a map (below) or borrow the
// caller's data without copying it.
class TemplateVariables {
 public:
  virtual ~TemplateVariables() = default;
  // The value of `name`, valid until the render call returns; nothing when unset.
  virtual std::optional<std::string_view> find(std::string_view name) const = 0;
  // The values of `t`'s names by number (PromptTemplate::names()), for variables that were
  // matched to that template before the call; empty otherwise, and find() answers each name.
  virtual std::span<const std::optional<std::string_view>> matched(const PromptTemplate& t) const {
    (void)t;
    return {};
  }
  // Every value this returns is ASCII (spares the render a scan of each).
  virtual bool ascii() const { return false; }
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
  PromptTemplate();
  explicit PromptTemplate(std::string text);

  const std::string& text() const;
  const StringMap& defaults() const { return defaults_; }
  bool strict() const { return strict_; }

  // Builders: the default for `key` set (replacing), or strict mode switched on.
  PromptTemplate with_default(std::string key, std::string value) &&;
  PromptTemplate with_default(std::string key, std::string value) const&;
  PromptTemplate with_strict() const&;

  // One entry per "{{...}}" occurrence in template order, trimmed, filter text included.
  std::vector<std::string> variables() const;

  // The distinct names the template's own placeholders use, numbered from 0 (names that
  // first-pass values bring in are not among them); for TemplateVariables::matched.
  const prompts::NameIndex& names() const;

  // MissingVariable for the first placeholder, in template order, whose name has no value.
  std::expected<void, TemplateError> validate(const TemplateVariables& vars) const;
  std::expected<void, TemplateError> validate(const StringMap& vars) const;

  // Fails only in strict mode, with MissingVariable.
  std::expected<RenderedText, TemplateError> render_text(const TemplateVariables& vars) const;
  std::expected<std::string, TemplateError> render(const TemplateVariables& vars) const;
  std::expected<std::string, TemplateError> render(const StringMap& vars) const;

 private:
  using Values = std::span<const std::optional<std::string_view>>;

  // Every name's value by slot: `vars` first, then the defaults. Uses `local` when `vars`
  // has no matched values or defaults fill gaps.
  Values resolve(const TemplateVariables& vars,
                 std::vector<std::optional<std::string_view>>& local) const;
  std::optional<std::string_view> lookup(std::string_view name,
                                         const TemplateVariables& vars) const;
  std::expected<void, TemplateError> check_required(Values values) const;
  // False when a first-pass value rules the plan out (the output is then partial).
  bool render_one_pass(Values values, bool values_ascii, RenderedText& out) const;
  void render_two_passes(Values values, const TemplateVariables& vars, bool values_ascii,
                         RenderedText& out) const;

  // Depends on the text alone; shared by copies (the text never changes).
  std::shared_ptr<const prompts::RenderPlan> plan_;
  StringMap defaults_;
  bool defaults_ascii_ = true;
  bool strict_ = false;
};

}  // namespace bw
