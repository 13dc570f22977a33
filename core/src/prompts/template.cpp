#include "prompts/template.h"

#include "prompts/filters.h"
#include "prompts/placeholders.h"
#include "text/unicode.h"

namespace bw {

using prompts::Placeholder;
using prompts::PlaceholderForm;
using prompts::PlaceholderScanner;

std::string TemplateError::display() const {
  switch (kind) {
    case Kind::kNotFound:
      return "Template not found: " + detail;
    case Kind::kMissingVariable:
      return "Missing required variable: " + detail;
    case Kind::kInvalidSyntax:
      return "Invalid template syntax: " + detail;
    case Kind::kRenderError:
      return "Render error: " + detail;
  }
  return detail;
}

std::optional<std::string_view> StringMapVariables::find(std::string_view name) const {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

PromptTemplate PromptTemplate::with_default(std::string key, std::string value) && {
  defaults_.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

PromptTemplate PromptTemplate::with_default(std::string key, std::string value) const& {
  return PromptTemplate(*this).with_default(std::move(key), std::move(value));
}

PromptTemplate PromptTemplate::with_strict() const& {
  PromptTemplate copy = *this;
  copy.strict_ = true;
  return copy;
}

std::optional<std::string_view> PromptTemplate::lookup(std::string_view name,
                                                       const TemplateVariables& vars) const {
  if (auto v = vars.find(name)) return v;
  if (defaults_.empty()) return std::nullopt;
  auto it = defaults_.find(std::string(name));
  if (it == defaults_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> PromptTemplate::variables() const {
  std::vector<std::string> names;
  PlaceholderScanner scan(text_, PlaceholderForm::kExtraction);
  Placeholder ph;
  while (scan.next(&ph)) names.emplace_back(ph.name);
  return names;
}

std::expected<void, TemplateError> PromptTemplate::validate(const TemplateVariables& vars) const {
  PlaceholderScanner scan(text_, PlaceholderForm::kExtraction);
  Placeholder ph;
  while (scan.next(&ph)) {
    std::string_view name = text::trim(ph.name.substr(0, ph.name.find('|')));
    if (!lookup(name, vars)) {
      return std::unexpected(TemplateError::missing_variable(std::string(name)));
    }
  }
  return {};
}

std::expected<void, TemplateError> PromptTemplate::validate(const StringMap& vars) const {
  return validate(StringMapVariables(vars));
}

std::expected<std::string, TemplateError> PromptTemplate::render(
    const TemplateVariables& vars) const {
  if (strict_) {
    if (auto ok = validate(vars); !ok) return std::unexpected(std::move(ok.error()));
  }

  // First pass: filtered placeholders. A missing name filters the text "{{name}}", which
  // the second pass then sees as a plain placeholder.
  std::string first;
  std::string_view source = text_;
  {
    PlaceholderScanner scan(text_, PlaceholderForm::kFiltered);
    Placeholder ph;
    size_t copied = 0;
    bool any = false;
    std::string substitute;
    while (scan.next(&ph)) {
      if (!any) first.reserve(text_.size() + text_.size() / 2);
      any = true;
      first.append(text_, copied, ph.begin - copied);
      if (auto value = lookup(ph.name, vars)) {
        prompts::apply_filter(*value, ph.filter, first);
      } else {
        substitute.assign("{{").append(ph.name).append("}}");
        prompts::apply_filter(substitute, ph.filter, first);
      }
      copied = ph.end;
    }
    if (any) {
      first.append(text_, copied);
      source = first;
    }
  }

  // Second pass: plain placeholders over the first pass's output.
  std::string out;
  out.reserve(source.size() + source.size() / 2);
  PlaceholderScanner scan(source, PlaceholderForm::kPlain);
  Placeholder ph;
  size_t copied = 0;
  while (scan.next(&ph)) {
    out.append(source.substr(copied, ph.begin - copied));
    if (auto value = lookup(ph.name, vars)) {
      out.append(*value);
    } else if (strict_) {
      out.append("{{ ").append(ph.name).append(" }}");
    }
    copied = ph.end;
  }
  out.append(source.substr(copied));
  return out;
}

std::expected<std::string, TemplateError> PromptTemplate::render(const StringMap& vars) const {
  return render(StringMapVariables(vars));
}

}  // namespace bw
