/*
 * Tests the placeholder scanner and the template renderer against reference implementations built
 * from RE2 expressions. pattern builds the expression for each placeholder form, scan collects
 * what PlaceholderScanner yields, and scan_re2 turns RE2 matches into the same Placeholder
 * records, so the parameterized test can compare them field by field on random texts. Reference
 * renders by the two-pass definition. The template test checks PromptTemplate against it twice per
 * round: once rendering from a map and once through MatchedVariables. Fixed seeds make every run,
 * and any failing text, reproducible.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "prompts/filters.h"
#include "prompts/placeholders.h"
#include "prompts/render_plan.h"
#include "prompts/template.h"
#include "text/unicode.h"
#include "unicode_support.h"

namespace bw::prompts {
namespace {

using testing_support::encode;

// The scanner must find exactly what these expressions find (leftmost-first, \s being
// Unicode White_Space), at the same positions and with the same trimmed groups.
constexpr const char* kWs =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// In kFiltered the name is a run without bar, brace or white space, and the filter runs greedily
// to the first closing brace. In kPlain the lazy name leaves trailing white space to the class
// that follows it. kExtraction takes everything between the braces untrimmed. For example, "{{ a |
// upper }}" in kFiltered captures "a" and "upper " and scan_re2 trims the filter to "upper".
std::string pattern(PlaceholderForm form) {
  // The bracketed class is used for optional runs, while the bare kWs is spliced into the negated
  // name class of kFiltered.
  const std::string ws = std::string("[") + kWs + "]";
  switch (form) {
    case PlaceholderForm::kFiltered:
      return "\\{\\{" + ws + "*([^|}" + kWs + "]+)" + ws + "*\\|" + ws + "*([^}]+)" + ws +
             "*\\}\\}";
    case PlaceholderForm::kPlain:
      return "\\{\\{" + ws + "*([^|}]+?)" + ws + "*\\}\\}";
    case PlaceholderForm::kExtraction:
      return "\\{\\{([^}]+)\\}\\}";
  }
  return {};
}

// p is reused between calls, and each push_back stores a copy, so earlier results are not
// overwritten.
std::vector<Placeholder> scan(std::string_view text, PlaceholderForm form) {
  std::vector<Placeholder> out;
  PlaceholderScanner s(text, form);
  Placeholder p;
  while (s.next(&p)) out.push_back(p);
  return out;
}

// Gives global leftmost-first matching: each search restarts at the previous match's end, so
// matches never overlap. n is 3 for kFiltered and 2 otherwise. Names and filters are trimmed to
// match the scanner's trimmed groups.
std::vector<Placeholder> scan_re2(const RE2& re, std::string_view text) {
  std::vector<Placeholder> out;
  re2::StringPiece groups[3];
  const int n = 1 + re.NumberOfCapturingGroups();
  size_t pos = 0;
  // Every pattern needs at least "{{" and "}}", so no match is empty, pos strictly grows and the
  // loop ends.
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups, n)) {
    Placeholder p;
    // The groups point into text, so pointer differences give byte offsets.
    p.begin = static_cast<size_t>(groups[0].data() - text.data());
    p.end = p.begin + groups[0].size();
    p.name = text::trim(std::string_view(groups[1].data(), groups[1].size()));
    if (n == 3) p.filter = text::trim(std::string_view(groups[2].data(), groups[2].size()));
    out.push_back(p);
    pos = p.end;
  }
  return out;
}

class PromptsScannerTest : public testing::TestWithParam<PlaceholderForm> {};

// For each form, 50000 texts of up to 15 alphabet pieces are scanned both ways and must agree in
// count, offsets, name and filter.
TEST_P(PromptsScannerTest, AgreesWithRegularExpression) {
  RE2 re(pattern(GetParam()));
  ASSERT_TRUE(re.ok()) << re.error();
  // Whole braces pairs are frequent so that placeholders of every shape turn up.
  const std::vector<std::string> alphabet = {"{{", "{{", "}}", "}}", "{", "}", "|", "|", " ",
                                             "a", "b", "\t", encode(0xA0), encode(0x2003),
                                             "\xC3\xA9"};
  std::mt19937 rng(12345);
  size_t matches = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    // len can be 0, so the empty text is among the inputs.
    const size_t len = rng() % 16;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    const auto got = scan(text, GetParam());
    const auto want = scan_re2(re, text);
    ASSERT_EQ(got.size(), want.size()) << text;
    matches += got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, want[i].begin) << text;
      EXPECT_EQ(got[i].end, want[i].end) << text;
      EXPECT_EQ(got[i].name, want[i].name) << text;
      EXPECT_EQ(got[i].filter, want[i].filter) << text;
    }
  }
  EXPECT_GT(matches, 500u);  // the alphabet really produces placeholders
}

INSTANTIATE_TEST_SUITE_P(Forms, PromptsScannerTest,
                         testing::Values(PlaceholderForm::kFiltered, PlaceholderForm::kPlain,
                                         PlaceholderForm::kExtraction));

// The text has 1048576 opening braces and no closing pair, so every form must return nothing and
// still finish promptly.
TEST(PromptsScanner, LongRunsOfBracesFinish) {
  // Unclosed braces and endless name runs must not make scanning quadratic.
  const std::string text = std::string(1 << 20, '{') + "a | b";
  for (auto form :
       {PlaceholderForm::kFiltered, PlaceholderForm::kPlain, PlaceholderForm::kExtraction}) {
    EXPECT_TRUE(scan(text, form).empty());
  }
}

// Rendering exactly as defined, straight from the expressions: the first pass replaces
// filtered placeholders in the template, the second plain ones in the first pass's output.
class Reference {
 public:
  Reference()
      : filtered_(pattern(PlaceholderForm::kFiltered)), plain_(pattern(PlaceholderForm::kPlain)) {}

  // Returns nullopt only in strict mode when an extracted name has neither a variable nor a
  // default. lookup prefers vars over defaults. In strict mode, a plain placeholder left
  // unresolved in the first pass's output is rewritten as "{{ name }}". Otherwise it is dropped.
  std::optional<std::string> render(std::string_view text, const StringMap& vars,
                                    const StringMap& defaults, bool strict) const {
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
      if (auto it = defaults.find(std::string(name)); it != defaults.end()) return it->second;
      return std::nullopt;
    };
    if (strict) {
      for (const Placeholder& p : scan_re2(RE2(pattern(PlaceholderForm::kExtraction)), text)) {
        // The extraction name is cut at the first bar and trimmed, so "{{ a | upper }}" checks
        // "a".
        if (!lookup(text::trim(p.name.substr(0, p.name.find('|'))))) return std::nullopt;
      }
    }
    std::string first;
    size_t at = 0;
    for (const Placeholder& p : scan_re2(filtered_, text)) {
      first.append(text.substr(at, p.begin - at));
      // An unknown name still goes through its filter as the literal "{{name}}", for example
      // "{{zz}}" for "{{ zz | upper }}".
      const std::string value = lookup(p.name).value_or("{{" + std::string(p.name) + "}}");
      apply_filter(value, p.filter, first);
      at = p.end;
    }
    first.append(text.substr(at));
    std::string out;
    at = 0;
    // Only first's text is scanned, so placeholders produced by first-pass values are expanded.
    // Values inserted here are never scanned again.
    for (const Placeholder& p : scan_re2(plain_, first)) {
      out.append(first.substr(at, p.begin - at));
      if (auto value = lookup(p.name)) {
        out += *value;
      } else if (strict) {
        out += "{{ " + std::string(p.name) + " }}";
      }
      at = p.end;
    }
    out.append(first.substr(at));
    return out;
  }

 private:
  // The extraction expression is compiled on each strict render instead of being stored.
  RE2 filtered_, plain_;
};

// Variables matched to one template's names ahead of the render, as the Python binding does.
class MatchedVariables final : public TemplateVariables {
 public:
  // slots_ is indexed by the template's name positions. Keys the template does not contain are
  // ignored. Both t and vars are held by reference and must outlive this object, because the
  // string views in slots_ point into vars' values.
  MatchedVariables(const PromptTemplate& t, const StringMap& vars) : tmpl_(t), vars_(vars) {
    slots_.resize(t.names().size());
    for (const auto& [key, value] : vars) {
      if (auto slot = t.names().find(key)) slots_[*slot] = value;
    }
  }
  std::optional<std::string_view> find(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  // The match is by object address, so any other template, even an equal one, gets an empty span.
  std::span<const std::optional<std::string_view>> matched(const PromptTemplate& t) const override {
    if (&t != &tmpl_) return {};
    return slots_;
  }

 private:
  const PromptTemplate& tmpl_;
  const StringMap& vars_;
  std::vector<std::optional<std::string_view>> slots_;
};

// In each round, every name is set in vars with probability one half and in defaults with one
// quarter, and strict mode is chosen one time in three. Both render paths must agree with
// Reference on whether a result exists and on its text.
TEST(PromptsTemplate, AgreesWithTheDefinition) {
  // Templates and values made of the pieces that interact: braces, bars, white space, names
  // that are variables, filters that change or keep the value, values that are placeholders.
  const std::vector<std::string> pieces = {
      "{{", "{{", "}}", "}}", "{", "}", "|", " ", "a", "b", "x", "\t", encode(0xA0), "\xC3\xA9",
      "{{a}}", "{{ b }}", "{{ a | upper }}", "{{b|trim}}", "{{a|trim}}", "{{ x | length }}",
      "{{ a | default('d') }}", "{{ b | first }}", " | ", "upper", "trim }}", "{{ first name }}",
      "{{ a }", "{ b }}"};
  const std::vector<std::string> values = {
      "", " ", "a", "A", " b ", "{{ a }}", "{{b}}", "}", "|", "{", "x y", "\xC3\xA9", "{{ X }}",
      "}}{{"};
  const std::vector<std::string> names = {"a", "b", "x", "A", "B", "X", "first name", "{a"};
  const Reference reference;
  std::mt19937 rng(777);
  const RE2 filtered(pattern(PlaceholderForm::kFiltered));
  size_t with_filters = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t len = rng() % 10;
    for (size_t i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    StringMap vars, defaults;
    for (const std::string& name : names) {
      if (rng() % 2) vars[name] = values[rng() % values.size()];
      if (rng() % 4 == 0) defaults[name] = values[rng() % values.size()];
    }
    PromptTemplate t(text);
    for (const auto& [key, value] : defaults) t = std::move(t).with_default(key, value);
    const bool strict = rng() % 3 == 0;
    if (strict) t = t.with_strict();

    const auto want = reference.render(text, vars, defaults, strict);
    for (const bool matched : {false, true}) {
      const auto got = matched ? t.render(MatchedVariables(t, vars)) : t.render(vars);
      ASSERT_EQ(got.has_value(), want.has_value()) << text;
      if (want) {
        ASSERT_EQ(*got, *want) << text;
      }
    }
    // Counts rounds that rendered and whose template had at least one filtered placeholder.
    if (want && !scan_re2(filtered, text).empty()) ++with_filters;
  }
  EXPECT_GT(with_filters, 3000u);  // the pieces really produce first-pass work
}

// The first pass trims a's value to "{{ y }}", and the second pass expands that to "Y". b's value
// "{{ y }}" is inserted by the second pass itself, so it stays literal.
TEST(PromptsTemplate, SecondPassExpandsOnlyFirstPassText) {
  PromptTemplate t("{{ a | trim }}/{{ b }}");
  StringMap vars{{"a", " {{ y }} "}, {"b", "{{ y }}"}, {"y", "Y"}};
  EXPECT_EQ(t.render(vars).value(), "Y/{{ y }}");
}

}  // namespace
}  // namespace bw::prompts
