#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "prompts/placeholders.h"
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

std::string pattern(PlaceholderForm form) {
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

std::vector<Placeholder> scan(std::string_view text, PlaceholderForm form) {
  std::vector<Placeholder> out;
  PlaceholderScanner s(text, form);
  Placeholder p;
  while (s.next(&p)) out.push_back(p);
  return out;
}

std::vector<Placeholder> scan_re2(const RE2& re, std::string_view text) {
  std::vector<Placeholder> out;
  re2::StringPiece groups[3];
  const int n = 1 + re.NumberOfCapturingGroups();
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups, n)) {
    Placeholder p;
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

TEST(PromptsScanner, LongRunsOfBracesFinish) {
  // Unclosed braces and endless name runs must not make scanning quadratic.
  const std::string text = std::string(1 << 20, '{') + "a | b";
  for (auto form :
       {PlaceholderForm::kFiltered, PlaceholderForm::kPlain, PlaceholderForm::kExtraction}) {
    EXPECT_TRUE(scan(text, form).empty());
  }
}

TEST(PromptsTemplate, SecondPassExpandsOnlyFirstPassText) {
  PromptTemplate t("{{ a | trim }}/{{ b }}");
  StringMap vars{{"a", " {{ y }} "}, {"b", "{{ y }}"}, {"y", "Y"}};
  EXPECT_EQ(t.render(vars).value(), "Y/{{ y }}");
}

}  // namespace
}  // namespace bw::prompts
