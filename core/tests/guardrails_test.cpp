#include <gtest/gtest.h>
#include <unicode/uniset.h>

#include <string>
#include <thread>
#include <vector>

#include "guardrails/pattern.h"
#include "guardrails/pii.h"
#include "guardrails/translate.h"
#include "guardrails/unicode_sets.h"

namespace bw::guardrails {
namespace {

std::vector<std::string> matches(std::string_view pattern, std::string_view text) {
  auto p = Pattern::compile(pattern);
  EXPECT_TRUE(p.has_value()) << pattern << ": " << (p ? "" : p.error());
  std::vector<std::string> out;
  if (!p) return out;
  p->for_each(text, [&](Span m) { out.emplace_back(text.substr(m.begin, m.end - m.begin)); });
  return out;
}

using V = std::vector<std::string>;

struct MatchCase {
  const char* pattern;
  const char* text;
  V expected;
};

class GuardrailPatternTest : public testing::TestWithParam<MatchCase> {};

TEST_P(GuardrailPatternTest, FindsLeftmostFirstMatches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(matches(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardrailPatternTest,
    testing::Values(
        // Boundaries read the neighbours outside the match, also across multi-byte text.
        MatchCase{R"(\b\d{2}\b)", "12 ж34 56ж 78", V{"12", "78"}},
        MatchCase{R"(\b\d{2}\b)", "١٢·٣٤", V{"١٢", "٣٤"}},
        // Adjacent matches: the next search reads the previous match's last character.
        MatchCase{R"(\b\d\.\d\b)", "1.2.3.4.5", V{"1.2", "3.4"}},
        // A set with characters on both sides of the boundary, at either end.
        MatchCase{R"(\b[a.]+x\b)", "a.x .x b.x", V{"a.x", ".x"}},
        MatchCase{R"(\bx[a|]+\b)", "xa|5 xa|", V{"xa|", "xa"}},
        // Greedy order decides, not which end alternative comes first.
        MatchCase{R"(\bx[a|]{1,}\b)", "xaa|_", V{"xaa|"}},
        MatchCase{R"((?i)\bk[a-z]+\b)", "\u212Aelvin ſki", V{"\u212Aelvin"}},
        // Only a trailing boundary.
        MatchCase{R"(a+\b)", "aab aa", V{"aa"}},
        // No boundary: plain RE2 with Unicode white space.
        MatchCase{R"((?i)a\s+b)", "A\xe3\x80\x80" "b a\xe2\x80\x8b" "b", V{"A\xe3\x80\x80" "b"}}));

TEST(GuardrailPatternTest, ReplacesEveryMatchLiterally) {
  auto p = Pattern::compile(R"(\b\d+x\b)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->replace_all("1x 2x3x 44x", "$0\\1"), "$0\\1 2x3x $0\\1");
  EXPECT_EQ(p->replace_all("none", "-"), "none");
}

TEST(GuardrailTranslateTest, RefusesWhatItCannotExpress) {
  for (const char* pattern : {
           R"(a\bb)",           // boundary inside
           R"(\ba+)",           // leading boundary alone
           R"(\b\d\b)",         // one atom for both ends
           R"(\d*\b)",          // end atom may be empty
           R"(\d+?\b)",         // lazy end atom
           R"([^a]+\b)",        // negated end atom
           R"(\ba|bc\b)",       // alternation beside a boundary
           R"((\b)x)",          // boundary in a group
           R"(\w+)", R"(\D)",   // shorthands outside the dialect
           R"([a-)", R"((a)", R"(a{2)", R"(*a)",
       }) {
    EXPECT_FALSE(translate(pattern).has_value()) << pattern;
  }
}

TEST(GuardrailTranslateTest, DeepNestingIsAnErrorNotAStackOverflow) {
  EXPECT_TRUE(translate(std::string(200, '(') + "a" + std::string(200, ')')).has_value());
  for (size_t depth : {201, 100000}) {
    auto deep = translate(std::string(depth, '(') + "a" + std::string(depth, ')'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "groups nested too deeply at offset 200");
  }
}

TEST(GuardrailTranslateTest, WordSetIsClosedUnderCaseFolding) {
  // The translated context classes are matched case-sensitively even under (?i), and end
  // atoms are split by word-ness before RE2 folds them: both rely on folding never crossing
  // between word and non-word characters.
  icu::UnicodeSet word;
  for (auto [lo, hi] : word_ranges()) word.add(static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  icu::UnicodeSet closed(word);
  closed.closeOver(USET_CASE_INSENSITIVE);
  closed.removeAllStrings();
  EXPECT_TRUE(closed == word);
  for (auto [lo, hi] : space_ranges()) {
    for (char32_t c = lo; c <= hi; ++c) EXPECT_FALSE(is_word_char(c)) << static_cast<int>(c);
  }
}

TEST(GuardrailPiiTest, ConcurrentUseAgrees) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "call 555-123-4567 or mail a" + std::to_string(i) + "@x.io; ";
  std::vector<std::string> redacted(4);
  std::vector<size_t> found(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      redacted[t] = redact_pii(text);
      found[t] = find_pii(text).size();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(found[t], 400u);
    EXPECT_EQ(redacted[t], redacted[0]);
  }
}

}  // namespace
}  // namespace bw::guardrails
