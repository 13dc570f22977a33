/*
 * Renders a PromptTemplate from a caller's variables plus the template's own defaults. resolve
 * maps each name of the shared RenderPlan to a value view, strict mode checks the required names
 * against those views, and render_text runs the plan's one-pass steps, falling back to the defined
 * two passes when a first-pass value is not neutral. Output is gathered as a RenderedText of views
 * and owned text, which render joins into one string. Copies share one immutable plan through
 * shared_ptr; defaults, their ASCII flag and strict mode belong to each copy.
 */
#include "prompts/template.h"

#include "prompts/filters.h"
#include "prompts/placeholders.h"
#include "prompts/render_plan.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace bw {

using prompts::Placeholder;
using prompts::PlaceholderForm;
using prompts::PlaceholderScanner;
using prompts::RenderPlan;

namespace {
const std::shared_ptr<const RenderPlan>& empty_plan() {
  // A function-local static is built once, so every empty template shares this plan and
  // constructing one allocates nothing.
  static const auto plan = std::make_shared<const RenderPlan>(std::string());
  return plan;
}

// Appends `value` after the filter; a missing value is filtered as the text "{{name}}".
void filter_into(std::optional<std::string_view> value, std::string_view name,
                 const prompts::Filter& filter, std::string& out) {
  if (value) {
    prompts::apply_filter(filter, *value, out);
    return;
  }
  // With filter upper and name "x", the missing value becomes "{{X}}"; its braces make it
  // non-neutral, forcing the two-pass render, whose second pass then sees it as a placeholder.
  std::string substitute;
  substitute.reserve(name.size() + 4);
  substitute.append("{{").append(name).append("}}");
  prompts::apply_filter(filter, substitute, out);
}
}  // namespace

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
  // The map is keyed by std::string, so each lookup builds a temporary key from the view.
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

PromptTemplate::PromptTemplate() : plan_(empty_plan()) {}

PromptTemplate::PromptTemplate(std::string text)
    : plan_(text.empty() ? empty_plan() : std::make_shared<const RenderPlan>(std::move(text))) {}

const std::string& PromptTemplate::text() const { return plan_->text; }

const prompts::NameIndex& PromptTemplate::names() const { return plan_->names; }

PromptTemplate PromptTemplate::with_default(std::string key, std::string value) && {
  // The flag only ever turns false: replacing a non-ASCII default with an ASCII one does not
  // restore it.
  defaults_ascii_ = defaults_ascii_ && text::is_ascii(value);
  defaults_.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

PromptTemplate PromptTemplate::with_default(std::string key, std::string value) const& {
  // Copies, then reuses the rvalue overload on the copy.
  return PromptTemplate(*this).with_default(std::move(key), std::move(value));
}

PromptTemplate PromptTemplate::with_strict() const& {
  PromptTemplate copy = *this;
  copy.strict_ = true;
  return copy;
}

std::optional<std::string_view> PromptTemplate::lookup(std::string_view name,
                                                       const TemplateVariables& vars) const {
  // A caller's variable wins over a default of the same name.
  if (auto v = vars.find(name)) return v;
  if (defaults_.empty()) return std::nullopt;
  auto it = defaults_.find(std::string(name));
  if (it == defaults_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> PromptTemplate::variables() const {
  std::vector<std::string> names;
  // Scans the text instead of reading the plan, so names come in template order with duplicates,
  // and a filtered placeholder "{{ a | upper }}" yields "a | upper".
  PlaceholderScanner scan(plan_->text, PlaceholderForm::kExtraction);
  Placeholder ph;
  while (scan.next(&ph)) names.emplace_back(ph.name);
  return names;
}

PromptTemplate::Values PromptTemplate::resolve(
    const TemplateVariables& vars, std::vector<std::optional<std::string_view>>& local) const {
  const prompts::NameIndex& names = plan_->names;
  const Values matched = vars.matched(*this);
  const bool complete = matched.size() == names.size();
  // When the matched list has an entry for every name and there are no defaults, it is returned as
  // is, with no copy into `local`.
  if (complete && defaults_.empty()) return matched;
  if (complete) {
    local.assign(matched.begin(), matched.end());
  } else {
    // Otherwise each name is looked up on its own, one find per slot.
    local.resize(names.size());
    for (uint32_t slot = 0; slot < names.size(); ++slot) local[slot] = vars.find(names.name(slot));
  }
  if (!defaults_.empty()) {
    for (uint32_t slot = 0; slot < names.size(); ++slot) {
      if (local[slot]) continue;
      auto it = defaults_.find(std::string(names.name(slot)));
      // Only slots still empty take a default, keeping the caller's value first.
      if (it != defaults_.end()) local[slot] = it->second;
    }
  }
  // The returned values view `local`, which is why callers own it and keep it alive for the
  // render.
  return local;
}

std::expected<void, TemplateError> PromptTemplate::check_required(Values values) const {
  // Slots are checked in template order, so the error names the first missing variable in the
  // text.
  for (uint32_t slot : plan_->required) {
    if (!values[slot]) {
      return std::unexpected(
          TemplateError::missing_variable(std::string(plan_->names.name(slot))));
    }
  }
  return {};
}

std::expected<void, TemplateError> PromptTemplate::validate(const TemplateVariables& vars) const {
  std::vector<std::optional<std::string_view>> local;
  return check_required(resolve(vars, local));
}

std::expected<void, TemplateError> PromptTemplate::validate(const StringMap& vars) const {
  return validate(StringMapVariables(vars));
}

std::expected<RenderedText, TemplateError> PromptTemplate::render_text(
    const TemplateVariables& vars) const {
  std::vector<std::optional<std::string_view>> local;
  const Values values = resolve(vars, local);
  if (strict_) {
    if (auto ok = check_required(values); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Plain values are passed as ASCII only when both the variables and every default are.
  const bool values_ascii = vars.ascii() && defaults_ascii_;
  RenderedText out;
  if (plan_->one_pass) {
    if (render_one_pass(values, values_ascii, out)) return out;
    // A failed one-pass attempt may already have added pieces and owned text, so both are
    // discarded before the two passes.
    out.clear();
  }
  render_two_passes(values, vars, values_ascii, out);
  return out;
}

bool PromptTemplate::render_one_pass(Values values, bool values_ascii, RenderedText& out) const {
  const RenderPlan& plan = *plan_;
  out.reserve(plan.steps.size());
  std::string& own = out.own();
  for (const RenderPlan::Step& step : plan.steps) {
    switch (step.kind) {
      case RenderPlan::Step::Kind::kText:
        out.add(step.text, step.ascii);
        break;
      case RenderPlan::Step::Kind::kFiltered: {
        const RenderPlan::Filtered& f = plan.filtered[step.slot];
        const size_t from = own.size();
        filter_into(values[f.slot], plan.names.name(f.slot), f.filter, own);
        // The filter's output is judged only after it is written; a "{", "|" or "}" in it, or an
        // empty output where the plan forbids one, abandons this path.
        if (!prompts::neutral(std::string_view(own).substr(from), f.may_be_empty)) return false;
        // False makes RenderedText check this span for ASCII, since filter output is not known to
        // be.
        out.add_own(from, own.size() - from, false);
        break;
      }
      case RenderPlan::Step::Kind::kPlain:
        if (const auto& v = values[step.slot]) {
          out.add(*v, values_ascii);
        } else if (strict_) {
          out.add("{{ ", true);
          out.add(plan.names.name(step.slot), plan.ascii);
          out.add(" }}", true);
        }
        break;
    }
  }
  return true;
}

// The two passes as defined: the first pass's output is kept and scanned again.
void PromptTemplate::render_two_passes(Values values, const TemplateVariables& vars,
                                       bool values_ascii, RenderedText& out) const {
  const RenderPlan& plan = *plan_;
  const std::string_view text = plan.text;
  std::string& first = out.own();
  // Sized for the text (values add to it): this buffer and the str made from it are alive
  // together, so a generous reserve here is memory the allocator has to trim again.
  first.reserve(text.size() + text.size() / 8);
  size_t copied = 0;
  for (const RenderPlan::Filtered& f : plan.filtered) {
    // Literal text up to this placeholder, then its filtered value, rebuilding the first pass's
    // output in order.
    first.append(text, copied, f.begin - copied);
    filter_into(values[f.slot], plan.names.name(f.slot), f.filter, first);
    copied = f.end;
  }
  first.append(text, copied);

  // Nothing is appended to `first` from here on: the scanner and the pieces read it.
  const std::string_view source = first;
  // Checked once for the whole first-pass output, so every piece taken from it reuses the result.
  const bool source_ascii = text::is_ascii(source);
  PlaceholderScanner scan(source, PlaceholderForm::kPlain);
  Placeholder ph;
  copied = 0;
  while (scan.next(&ph)) {
    out.add_own(copied, ph.begin - copied, source_ascii);
    std::optional<std::string_view> value;
    if (auto slot = plan.names.find(ph.name)) {
      value = values[*slot];
    } else {
      // Inserted values can bring names the template never had, e.g. a value "{{y}}"; those fall
      // back to the caller's variables and then the defaults.
      value = lookup(ph.name, vars);
    }
    if (value) {
      out.add(*value, values_ascii);
    } else if (strict_) {
      out.add("{{ ", true);
      if (!ph.name.empty()) {
        // The offset of the name's view within `source` turns it into a span of owned text, which
        // stays correct if own_ later moves.
        out.add_own(static_cast<size_t>(ph.name.data() - source.data()), ph.name.size(),
                    source_ascii);
      }
      out.add(" }}", true);
    }
    copied = ph.end;
  }
  out.add_own(copied, source.size() - copied, source_ascii);
}

std::expected<std::string, TemplateError> PromptTemplate::render(
    const TemplateVariables& vars) const {
  auto text = render_text(vars);
  if (!text) return std::unexpected(std::move(text.error()));
  // str() sizes the string once from the pieces' total and copies each piece into it.
  return text->str();
}

std::expected<std::string, TemplateError> PromptTemplate::render(const StringMap& vars) const {
  return render(StringMapVariables(vars));
}

}  // namespace bw
