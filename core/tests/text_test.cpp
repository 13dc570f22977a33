// The text primitives every concern shares: White_Space matching, trimming and splitting,
// case mapping, UTF-8 validation, lossy decoding and stepping, and the ASCII helpers.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "unicode_support.h"

namespace bw::text {
namespace {

using testing_support::encode;

// ---- White_Space ----

TEST(WhiteSpace, MatchesIcuPropertyForEveryCodePoint) {
  // Every code point except the surrogates, which have no UTF-8 form, is checked against ICU's
  // White_Space property.
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode(cp);
    // A member must match for its whole encoded length; anything else must match 0 bytes.
    const size_t expected = u_isUWhiteSpace(cp) ? s.size() : 0;
    ASSERT_EQ(white_space_len(s, 0), expected) << "U+" << std::hex << cp;
    // Trimming removes exactly the property's members, from either end.
    ASSERT_EQ(trim("x" + s).size(), expected ? 1 : 1 + s.size()) << "U+" << std::hex << cp;
    ASSERT_EQ(trim(s + "x").size(), expected ? 1 : 1 + s.size()) << "U+" << std::hex << cp;
  }
}

struct TrimCase {
  const char* name;
  std::string in;
  std::string out;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsTheWhiteSpaceProperty) {
  EXPECT_EQ(trim(GetParam().in), GetParam().out);
  // is_blank is true exactly when trimming leaves nothing.
  EXPECT_EQ(is_blank(GetParam().in), GetParam().out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    testing::Values(TrimCase{"ascii", "\t x y \r\n", "x y"},
                    TrimCase{"control_range", " \t\r\n\v\f x y \n", "x y"},
                    TrimCase{"nbsp_and_ideographic", "\xC2\xA0x\xE3\x80\x80", "x"},
                    TrimCase{"em_space_line_separator", "\xE2\x80\x83x\xE2\x80\xA8", "x"},
                    TrimCase{"zero_width_space_is_not", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    TrimCase{"only_white_space", "\xC2\xA0\xC2\xA0", ""},
                    TrimCase{"mixed_only_white_space", "\xC2\xA0 \xE3\x80\x80", ""},
                    TrimCase{"inner_kept", "\xC2\xA0 a b\t\xE3\x80\x80", "a b"},
                    TrimCase{"e_acute_is_not", "\xC3\xA9", "\xC3\xA9"},
                    // A continuation byte that ends like NBSP's is not NBSP.
                    TrimCase{"lookalike_tail", "\xC3\xA0", "\xC3\xA0"},
                    TrimCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs of mixed white space separate words, without producing empty words at the ends or between
// separators. Text made only of white space gives no words.
TEST(WhiteSpace, SplitsIntoWords) {
  const std::string nbsp = encode(0xA0), ideo = encode(0x3000);
  const std::string text = ideo + "one" + nbsp + nbsp + "two\tthr\xC3\xA9" "e ";
  EXPECT_EQ(split_white_space(text),
            (std::vector<std::string_view>{"one", "two", "thr\xC3\xA9" "e"}));
  EXPECT_TRUE(split_white_space(" \xE2\x80\x83 ").empty());
}

// ---- Case mapping ----

TEST(CaseMapping, FullMappingsInTheRootLocale) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");      // ß -> SS
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος, final sigma
  EXPECT_EQ(to_lower("I"), "i");                            // no Turkish dotless i
  EXPECT_EQ(to_upper("mixed Case 1"), "MIXED CASE 1");
  // to_lower_into replaces the old content of out rather than appending to it.
  std::string out = "stale";
  to_lower_into("ABC", out);
  EXPECT_EQ(out, "abc");
}

// ---- UTF-8 ----

struct FaultCase {
  const char* name;
  std::string bytes;
  std::optional<size_t> valid_up_to;  // nullopt: no fault
  std::optional<size_t> error_len;    // nullopt with valid_up_to set: incomplete
};

class Utf8FaultTest : public testing::TestWithParam<FaultCase> {};

// is_valid_utf8 must agree with find_utf8_fault. valid_up_to is the length of the valid prefix,
// and error_len is the count of bad bytes, unset when the input ends mid-character.
TEST_P(Utf8FaultTest, LocatesTheFirstFault) {
  const auto& c = GetParam();
  auto fault = find_utf8_fault(c.bytes);
  EXPECT_EQ(is_valid_utf8(c.bytes), !c.valid_up_to);
  if (!c.valid_up_to) {
    // gtest evaluates this message only when the check fails, and only then is there a fault to
    // dereference.
    EXPECT_FALSE(fault) << describe(*fault);
    return;
  }
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
  EXPECT_EQ(fault->error_len, c.error_len);
}

// In bad_fourth_byte, "x" is valid (1), and the three bytes of the started four-byte sequence are
// counted as bad (3) once "A" breaks it. The overlong, surrogate and above-maximum cases fail at
// their lead byte with length 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8FaultTest,
    testing::Values(FaultCase{"ascii", "plain text", {}, {}},
                    FaultCase{"multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {}, {}},
                    FaultCase{"stray_continuation", "ab\x80", 2, 1},
                    FaultCase{"invalid_lead", "a\xFF" "b", 1, 1},
                    FaultCase{"overlong_two_byte", "\xC0\x80", 0, 1},
                    FaultCase{"overlong_three_byte", "\xE0\x80\x80", 0, 1},
                    FaultCase{"surrogate", "\xED\xA0\x80", 0, 1},
                    FaultCase{"above_max", "\xF4\x90\x80\x80", 0, 1},
                    FaultCase{"bad_third_byte", "\xE2\x82" "A", 0, 2},
                    FaultCase{"bad_fourth_byte", "x\xF0\x9F\x98" "A", 1, 3},
                    FaultCase{"cut_two_of_three", "ok\xE2\x82", 2, std::nullopt},
                    FaultCase{"cut_one_of_four", "\xF0", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Fault, Describes) {
  EXPECT_EQ(describe({5, 1}), "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(describe({0, std::nullopt}), "incomplete utf-8 byte sequence from index 0");
}

// lossy_utf8 replaces each fault, including an unfinished end, with the replacement character.
// append_lossy instead keeps the unfinished tail out and returns its length, 2 here, for the next
// block to complete.
TEST(Utf8, LossyDecodingReplacesFaultsAndHoldsAnUnfinishedTail) {
  EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xFF" "b\xC3\xA9"), "\xEF\xBF\xBD" "b\xC3\xA9");
  std::string out;
  EXPECT_EQ(append_lossy(out, "x\xE2\x82"), 2u);  // held back for the next block
  EXPECT_EQ(out, "x");
}

TEST(Utf8, DecodesAndStepsCharacters) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  size_t i = 0;
  EXPECT_EQ(next_char(s, i), U'a');
  EXPECT_EQ(next_char(s, i), U'\u00E9');
  EXPECT_EQ(decode_char(s, i), U'\U0001F600');
  EXPECT_EQ(i, s.size());

  const std::string bad = "\xE2\x82" "A";
  i = 0;
  // decode_char returns nothing on a fault and leaves i where it was, while next_char yields
  // U+FFFD and moves past the fault.
  EXPECT_EQ(decode_char(bad, i), std::nullopt);
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(next_char(bad, i), U'\uFFFD');
  EXPECT_GT(i, 0u);
  const std::string replacement = "\xEF\xBF\xBD";
  i = 0;
  EXPECT_EQ(decode_char(replacement, i), U'\uFFFD');  // a real U+FFFD is no fault

  // In s the characters start at 0, 1 and 3. Index 2 lies inside the second one, so its floor is 1
  // and its ceiling 3. An index past the end clamps to the size. A prefix of 5 bytes cuts back to
  // 3 rather than split the last character.
  EXPECT_EQ(floor_boundary(s, 2), 1u);
  EXPECT_EQ(ceil_boundary(s, 2), 3u);
  EXPECT_EQ(floor_boundary(s, 99), s.size());
  EXPECT_EQ(utf8_prefix(s, 5), "a\xC3\xA9");
  EXPECT_EQ(char_len(0xF0), 4u);
  // A continuation byte used as a lead counts as a 1-byte step.
  EXPECT_EQ(char_len(0x80), 1u);
}

// ---- ASCII ----

TEST(Ascii, ProtocolFieldHelpers) {
  // The comparisons fold only ASCII letters, and lengths must match.
  EXPECT_TRUE(equals_ignore_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_case("Content-Type", "content-typ"));
  // Only ASCII letters fold: É and é are different bytes, whatever the process locale.
  EXPECT_FALSE(equals_ignore_case("\xC3\x89", "\xC3\xA9"));
  // A prefix check suits media types followed by parameters, and a prefix longer than the text
  // fails.
  EXPECT_TRUE(starts_with_ignore_case("Text/Event-Stream; charset=utf-8", "text/event-stream"));
  EXPECT_FALSE(starts_with_ignore_case("text", "text/event-stream"));
  EXPECT_EQ(trim_ascii(" \t\v\f value \r\n"), "value");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // not the Unicode set
  EXPECT_TRUE(is_ascii("plain"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

}  // namespace
}  // namespace bw::text
