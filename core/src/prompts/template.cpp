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

PromptTemplate::PromptTemplate(std::string text) : text_(std::move(text)) {
  std::vector<Filtered> found;
  PlaceholderScanner scan(text_, PlaceholderForm::kFiltered);
  Placeholder ph;
  // An empty view may not point into the text (a filter of white space trims to nothing).
  const auto at = [base = text_.data()](std::string_view v) {
    return v.empty() ? 0 : static_cast<size_t>(v.data() - base);
  };
  while (scan.next(&ph)) {
    found.push_back(
        {ph.begin, ph.end, at(ph.name), ph.name.size(), at(ph.filter), ph.filter.size()});
  }
  if (!found.empty()) filtered_ = std::make_shared<const std::vector<Filtered>>(std::move(found));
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
  if (filtered_) {
    const std::string_view text = text_;
    first.reserve(text_.size() + text_.size() / 2);
    size_t copied = 0;
    std::string substitute;
    for (const Filtered& ph : *filtered_) {
      first.append(text_, copied, ph.begin - copied);
      const std::string_view name = text.substr(ph.name_at, ph.name_len);
      const std::string_view filter = text.substr(ph.filter_at, ph.filter_len);
      if (auto value = lookup(name, vars)) {
        prompts::apply_filter(*value, filter, first);
      } else {
        substitute.assign("{{").append(name).append("}}");
        prompts::apply_filter(substitute, filter, first);
      }
      copied = ph.end;
    }
    first.append(text_, copied);
    source = first;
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
