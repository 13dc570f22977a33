/*
 * Parses a guardrail pattern into tokens and writes them back out as RE2 syntax. It replaces \d
 * and \s by explicit Unicode classes and rewrites a word boundary at each end into consumed
 * context with capture groups. Parser::sequence walks the pattern recursively, attaching
 * quantifiers to sets and groups. A group body is flattened into text as soon as it is parsed, so
 * only the top-level token list reaches translate(). translate() sets aside leading flag tokens,
 * removes the end boundaries, checks the end atoms, and emits flags, lead alternation, shortened
 * repeats, middle tokens and trail alternation in that order.
 */
#include "guardrails/translate.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "guardrails/unicode_sets.h"
#include "text/utf8.h"

namespace bw::guardrails {
namespace {

// Marks a quantifier with no upper limit; append_quant and less() test for it explicitly, so it
// never takes part in arithmetic.
constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
// Groups recurse through the parser: a bound keeps a pattern of thousands of '(' from running
// the stack out. Real patterns nest a few levels.
constexpr int kMaxGroupDepth = 200;

// A character set: literal members plus the Unicode digit and white-space sets.
struct CharSet {
  // Inclusive code-point ranges in the order they were written, neither sorted nor merged.
  std::vector<CodeRange> ranges;
  bool digits = false;
  bool spaces = false;
  // Applies to the whole set, named sets included, so [^\d] excludes every Unicode digit.
  bool negated = false;

  // Ignores negated; split_by_word results use it to drop an alternative that would have no
  // members.
  bool empty() const { return ranges.empty() && !digits && !spaces; }
};

// Parsed repetition bounds; the default 1..1 means no quantifier was written.
struct Quant {
  uint32_t min = 1;
  uint32_t max = 1;
  bool lazy = false;
};

// One element of a sequence; kind decides which fields apply. quant keeps the quantifier text as
// written so middle tokens are copied unchanged, while q holds its parsed values for rebuilding
// the end atoms.
struct Token {
  enum class Kind { kSet, kGroup, kBoundary, kFlags, kVerbatim };
  Kind kind;
  CharSet set;        // kSet
  std::string text;   // kGroup (translated), kFlags and kVerbatim (as written)
  std::string quant;  // as written
  Quant q;
};

// Writes the set as one bracket class, literal members first, then every Nd range, then every
// White_Space range; a set of a-f plus \d becomes "[\x{61}-\x{66}" followed by the digit ranges
// and "]".
void append_set(std::string& out, const CharSet& s) {
  out += s.negated ? "[^" : "[";
  append_class_members(out, s.ranges);
  if (s.digits) append_class_members(out, digit_ranges());
  if (s.spaces) append_class_members(out, space_ranges());
  out += ']';
}

// Writes the shortest RE2 form: 1..1 nothing, 0..1 "?", 0..unbounded "*", 1..unbounded "+",
// 3..unbounded "{3,}", 4..4 "{4}", 2..5 "{2,5}". Laziness is not written here; the end atoms that
// reach this are greedy.
void append_quant(std::string& out, uint32_t min, uint32_t max) {
  if (min == 1 && max == 1) return;
  if (min == 0 && max == 1) {
    out += '?';
  } else if (max == kUnbounded) {
    out += min == 0 ? "*" : min == 1 ? "+" : fmt::format("{{{},}}", min);
  } else if (min == max) {
    out += fmt::format("{{{}}}", min);
  } else {
    out += fmt::format("{{{},{}}}", min, max);
  }
}

void append_repeat(std::string& out, const CharSet& s, uint32_t min, uint32_t max) {
  // A maximum of zero writes nothing, so an end atom of exactly one character, once that character
  // is split off, leaves no "[...]{0}" behind.
  if (max == 0) return;
  append_set(out, s);
  append_quant(out, min, max);
}

// Splits a set into its word characters and the rest. Decimal digits are word characters
// and white space never is, so the two named sets fall wholly on one side.
std::pair<CharSet, CharSet> split_by_word(const CharSet& s) {
  // Visits every code point of each literal range and extends the last range of its side when
  // contiguous. Callers pass only non-negated sets (usable_at_edge), so negated stays false on
  // both halves.
  CharSet word, other;
  word.digits = s.digits;
  other.spaces = s.spaces;
  for (auto [lo, hi] : s.ranges) {
    for (char32_t c = lo;; ++c) {
      auto& side = is_word_char(c) ? word.ranges : other.ranges;
      if (!side.empty() && side.back().second + 1 == c) {
        side.back().second = c;
      } else {
        side.emplace_back(c, c);
      }
      // Testing after the body rather than with c <= hi keeps ++c from wrapping when hi is the
      // largest char32_t value.
      if (c == hi) break;
    }
  }
  return {std::move(word), std::move(other)};
}

// Recursive-descent parser whose single cursor pos_ is shared by all methods; each leaves it just
// past what it consumed. Some methods move pos_ back before failing so the reported offset points
// at the start of the problem.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // Tokens up to the end of the input, or up to the `)` closing a group when `in_group`.
  std::optional<std::vector<Token>> sequence(bool in_group) {
    std::vector<Token> out;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // The ')' is left unconsumed; group() steps over it after this returns.
      if (c == ')') {
        if (!in_group) return fail("unbalanced ')'");
        return out;
      }
      std::optional<Token> t = atom();
      if (!t) return std::nullopt;
      // Only sets and groups take quantifiers; a '*' after a boundary, flags or verbatim token
      // reaches atom() on the next turn and fails as unexpected.
      if (t->kind == Token::Kind::kSet || t->kind == Token::Kind::kGroup) {
        if (!quantifier(*t)) return std::nullopt;
      }
      out.push_back(std::move(*t));
    }
    if (in_group) return fail("missing ')'");
    return out;
  }

  const std::string& error() const { return error_; }
  // Returns nullopt so any optional-returning method can write "return fail(...)". Only the first
  // message is kept, so an outer failure does not overwrite the inner offset.
  std::nullopt_t fail(std::string message) {
    if (error_.empty()) error_ = fmt::format("{} at offset {}", message, pos_);
    return std::nullopt;
  }

 private:
  std::optional<char32_t> next_char() {
    std::optional<char32_t> c = text::decode_char(src_, pos_);
    // Any decoding failure of text::decode_char is reported as "invalid UTF-8" at the current
    // offset.
    if (!c) return fail("invalid UTF-8");
    return c;
  }

  // After a backslash: a named set, a boundary, or an escaped punctuation character.
  std::optional<Token> escape(bool in_class) {
    if (pos_ >= src_.size()) return fail("trailing backslash");
    char c = src_[pos_++];
    Token t{Token::Kind::kSet, {}, {}, {}, {}};
    if (c == 'd') {
      t.set.digits = true;
    } else if (c == 's') {
      t.set.spaces = true;
    } else if (c == 'b' && !in_class) {
      t.kind = Token::Kind::kBoundary;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               static_cast<unsigned char>(c) >= 0x80) {
      // Other letters, digits and bytes of multi-byte characters are refused, and pos_ steps back
      // so the offset points at the escaped character.
      --pos_;
      return fail(fmt::format("unsupported escape \\{}", c));
    } else {
      // Remaining ASCII punctuation, such as \. or \-, stands for itself.
      t.set.ranges.emplace_back(static_cast<char32_t>(c), static_cast<char32_t>(c));
    }
    return t;
  }

  std::optional<Token> bracket() {
    Token t{Token::Kind::kSet, {}, {}, {}, {}};
    if (pos_ < src_.size() && src_[pos_] == '^') {
      t.set.negated = true;
      ++pos_;
    }
    // A ']' right after "[" or "[^" is a member, not the end, so "[]a]" holds ']' and 'a'.
    bool first = true;
    while (true) {
      if (pos_ >= src_.size()) return fail("missing ']'");
      if (src_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      std::optional<CharSet> lo = member();
      if (!lo) return std::nullopt;
      // A '-' starts a range only when something other than ']' follows, so in "[a-]" the '-' is
      // taken as a plain member on the next turn.
      bool range = pos_ + 1 < src_.size() && src_[pos_] == '-' && src_[pos_ + 1] != ']';
      if (!range) {
        merge(t.set, *lo);
        continue;
      }
      ++pos_;
      std::optional<CharSet> hi = member();
      if (!hi) return std::nullopt;
      // Both ends must be single code points and in order: "[\d-z]" and "[z-a]" both fail.
      if (!is_single(*lo) || !is_single(*hi) || lo->ranges[0].first > hi->ranges[0].first) {
        return fail("bad character range");
      }
      t.set.ranges.emplace_back(lo->ranges[0].first, hi->ranges[0].first);
    }
    return t;
  }

  std::optional<CharSet> member() {
    // bracket() has checked that pos_ is inside the input. An escape is parsed with in_class set,
    // so \d and \s add named sets and \b is refused.
    if (src_[pos_] == '\\') {
      ++pos_;
      std::optional<Token> t = escape(true);
      if (!t) return std::nullopt;
      return t->set;
    }
    if (src_[pos_] == '[') return fail("nested classes are not supported");
    std::optional<char32_t> c = next_char();
    if (!c) return std::nullopt;
    CharSet s;
    s.ranges.emplace_back(*c, *c);
    return s;
  }

  static bool is_single(const CharSet& s) {
    return !s.digits && !s.spaces && s.ranges.size() == 1 &&
           s.ranges[0].first == s.ranges[0].second;
  }
  // Duplicates are kept; the class written for them is the same either way.
  static void merge(CharSet& into, const CharSet& s) {
    into.digits |= s.digits;
    into.spaces |= s.spaces;
    into.ranges.insert(into.ranges.end(), s.ranges.begin(), s.ranges.end());
  }

  // After '(': flags "(?i)", or a group whose body is translated like the pattern itself.
  std::optional<Token> group() {
    // The offset of '(' lets later errors point at the start of the group.
    size_t open = pos_ - 1;
    std::string head = "(";
    // Everything from '?' to the first ':' or ')' must be flag letters or '-'. "(?i)" becomes a
    // flags token copied as written, while "(?:" or "(?i:" opens a group whose head carries those
    // characters; other "(?" forms fail.
    if (pos_ < src_.size() && src_[pos_] == '?') {
      size_t end = src_.find_first_of(":)", pos_);
      if (end == std::string_view::npos) return fail("missing ')'");
      for (size_t i = pos_ + 1; i < end; ++i) {
        char f = src_[i];
        if (f != 'i' && f != 'm' && f != 's' && f != 'U' && f != '-') {
          pos_ = i;
          return fail("unsupported group syntax");
        }
      }
      head.append(src_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
      if (src_[end] == ')') {
        return Token{Token::Kind::kFlags, {}, std::move(head), {}, {}};
      }
    }
    // pos_ is moved back to the '(' so the error names the group that went too deep.
    if (depth_ == kMaxGroupDepth) {
      pos_ = open;
      return fail("groups nested too deeply");
    }
    ++depth_;
    std::optional<std::vector<Token>> body = sequence(true);
    --depth_;
    if (!body) return std::nullopt;
    // Steps over the ')' that sequence(true) stopped at.
    ++pos_;  // ')'
    Token t{Token::Kind::kGroup, {}, std::move(head), {}, {}};
    for (const Token& inner : *body) {
      // Boundaries parse inside a group but are refused there, since only top-level ones can be
      // rewritten.
      if (inner.kind == Token::Kind::kBoundary) {
        pos_ = open;
        return fail("a word boundary inside a group is not supported");
      }
      // The body is flattened now, so a quantifier on the group applies to the whole translated
      // body.
      append_token(t.text, inner);
    }
    t.text += ')';
    return t;
  }

  std::optional<Token> atom() {
    // sequence() calls this only with pos_ inside the input.
    char c = src_[pos_];
    if (c == '\\') {
      ++pos_;
      return escape(false);
    }
    if (c == '[') {
      ++pos_;
      return bracket();
    }
    if (c == '(') {
      ++pos_;
      return group();
    }
    if (c == '|' || c == '.' || c == '^' || c == '$') {
      ++pos_;
      return Token{Token::Kind::kVerbatim, {}, std::string(1, c), {}, {}};
    }
    // A quantifier with nothing before it, or a stray ']' or '}', is an error; ')' never gets here
    // because sequence() handles it.
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == ']' || c == '}') {
      return fail(fmt::format("unexpected '{}'", c));
    }
    std::optional<char32_t> ch = next_char();
    if (!ch) return std::nullopt;
    Token t{Token::Kind::kSet, {}, {}, {}, {}};
    t.set.ranges.emplace_back(*ch, *ch);
    return t;
  }

  bool quantifier(Token& t) {
    // start marks where the quantifier began so its text can be stored verbatim; with no
    // quantifier, q keeps 1..1 and quant stays empty.
    size_t start = pos_;
    if (pos_ >= src_.size()) return true;
    char c = src_[pos_];
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      t.q.min = c == '+' ? 1 : 0;
      t.q.max = c == '?' ? 1 : kUnbounded;
    } else if (c == '{') {
      ++pos_;
      std::optional<uint32_t> min = number();
      if (!min) return false;
      uint32_t max = *min;
      // "{n}" gives max = min, "{n,}" unbounded, "{n,m}" m; "{,m}" fails because number() finds no
      // digit.
      if (pos_ < src_.size() && src_[pos_] == ',') {
        ++pos_;
        max = kUnbounded;
        if (pos_ < src_.size() && src_[pos_] != '}') {
          std::optional<uint32_t> m = number();
          if (!m) return false;
          max = *m;
        }
      }
      // Rejects an unclosed brace and reversed bounds such as "{5,2}".
      if (pos_ >= src_.size() || src_[pos_] != '}' || max < *min) {
        fail("bad repetition");
        return false;
      }
      ++pos_;
      t.q.min = *min;
      t.q.max = max;
    } else {
      return true;
    }
    if (pos_ < src_.size() && src_[pos_] == '?') {
      t.q.lazy = true;
      ++pos_;
    }
    t.quant.assign(src_.substr(start, pos_ - start));
    return true;
  }

  std::optional<uint32_t> number() {
    uint32_t v = 0;
    size_t start = pos_;
    // At most four digits are read, so a count stays at or below 9999; in "{12345}" the fifth
    // digit is left and fails the '}' check.
    while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9' && pos_ - start < 4) {
      v = v * 10 + static_cast<uint32_t>(src_[pos_++] - '0');
    }
    if (pos_ == start) return fail("bad repetition");
    return v;
  }

 public:
  // Boundaries write nothing, and quant follows any kind, so a group's written quantifier trails
  // its translated text.
  static void append_token(std::string& out, const Token& t) {
    switch (t.kind) {
      case Token::Kind::kSet:
        append_set(out, t.set);
        break;
      case Token::Kind::kGroup:
      case Token::Kind::kFlags:
      case Token::Kind::kVerbatim:
        out += t.text;
        break;
      case Token::Kind::kBoundary:
        break;
    }
    out += t.quant;
  }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  int depth_ = 0;  // groups open around pos_
  std::string error_;
};

// Both classes are rebuilt from the ICU word ranges on each call.
std::string word_class() {
  std::string out = "[";
  append_class_members(out, word_ranges());
  return out + "]";
}

std::string nonword_class() {
  std::string out = "[^";
  append_class_members(out, word_ranges());
  return out + "]";
}

// The end atom next to a boundary: a plain set, greedy, at least one character.
bool usable_at_edge(const Token& t) {
  // Negated sets are excluded because split_by_word reads only the listed members; a lazy end atom
  // is excluded by the same test.
  return t.kind == Token::Kind::kSet && !t.set.negated && t.q.min >= 1 && !t.q.lazy;
}

// "(?:(?-i:\A|NONWORD)(word)|(?-i:WORD)(other))": the first character of a match and the
// context before it. The context classes are closed under case folding, so (?-i) only
// spares RE2 from folding them again. Returns the number of groups added.
int append_lead(std::string& re, const CharSet& set) {
  // For [a-z.]+ the word half is a-z and the other half '.', giving two alternatives and returning
  // 2; a letters-only set gives one alternative and returns 1.
  auto [word, other] = split_by_word(set);
  int groups = 0;
  re += "(?:";
  if (!word.empty()) {
    re += "(?-i:\\A|" + nonword_class() + ")(";
    append_set(re, word);
    re += ')';
    ++groups;
  }
  if (!other.empty()) {
    if (groups) re += '|';
    re += "(?-i:" + word_class() + ")(";
    append_set(re, other);
    re += ')';
    ++groups;
  }
  re += ')';
  return groups;
}

// "(?:(word)(?-i:NONWORD|\z)|(other)(?-i:WORD))": the last character of a match and the
// context after it.
int append_trail(std::string& re, const CharSet& set) {
  // The word alternative also accepts \z, so a match may end at the end of the text.
  auto [word, other] = split_by_word(set);
  int groups = 0;
  re += "(?:";
  if (!word.empty()) {
    re += '(';
    append_set(re, word);
    re += ")(?-i:" + nonword_class() + "|\\z)";
    ++groups;
  }
  if (!other.empty()) {
    if (groups) re += '|';
    re += '(';
    append_set(re, other);
    re += ")(?-i:" + word_class() + ")";
    ++groups;
  }
  re += ')';
  return groups;
}

}  // namespace

std::expected<Translation, std::string> translate(std::string_view pattern) {
  Parser parser(pattern);
  std::optional<std::vector<Token>> parsed = parser.sequence(false);
  if (!parsed) return std::unexpected(parser.error());
  std::vector<Token>& tokens = *parsed;

  // Leading flag tokens do not count as the edge, so "(?i)\bab\b" is still bounded at both ends.
  size_t first = 0;
  while (first < tokens.size() && tokens[first].kind == Token::Kind::kFlags) ++first;
  bool lead = first < tokens.size() && tokens[first].kind == Token::Kind::kBoundary;
  if (lead) tokens.erase(tokens.begin() + static_cast<ptrdiff_t>(first));
  // The size check keeps a lone "\b", already erased as the lead, from also counting as a trail;
  // it then fails as a lead without a trail.
  bool trail = tokens.size() > first && tokens.back().kind == Token::Kind::kBoundary;
  if (trail) tokens.pop_back();

  for (const Token& t : tokens) {
    if (t.kind == Token::Kind::kBoundary) {
      return std::unexpected("a word boundary is supported only at the ends of a pattern");
    }
    // A top-level '|' would let an alternative bypass the rewritten end atoms.
    if ((lead || trail) && t.kind == Token::Kind::kVerbatim && t.text == "|") {
      return std::unexpected("a word boundary next to a top-level alternation is not supported");
    }
  }
  // A trailing boundary alone is accepted; a leading one alone is not.
  if (lead && !trail) return std::unexpected("a leading word boundary needs a trailing one");
  if (lead || trail) {
    if (tokens.size() <= first || !usable_at_edge(tokens[first]) ||
        !usable_at_edge(tokens.back())) {
      return std::unexpected(
          "a word boundary needs a character set with a greedy quantifier of at least one "
          "next to it");
    }
  }
  // With both boundaries on one atom, its first and last characters are split off it.
  bool single = lead && trail && tokens.size() == first + 1;
  // Each end takes one character from the atom: \b\d\b fails, \b\d{2}\b passes with nothing left
  // between the groups.
  if (single && tokens[first].q.min < 2) {
    return std::unexpected("a pattern bounded at both ends must match at least two characters");
  }
  // Lowers a maximum by k while keeping kUnbounded; the parser ensures max >= min and the checks
  // above ensure min >= k, so it never wraps. For {3,5}, less(5, 1) is 4.
  auto less = [](uint32_t n, uint32_t k) { return n == kUnbounded ? n : n - k; };

  Translation out;
  std::string& re = out.re2;
  // Flags go first so they apply to the whole rewritten pattern.
  for (size_t i = 0; i < first; ++i) Parser::append_token(re, tokens[i]);
  size_t mid = first;
  size_t last = tokens.size();  // one past the middle
  if (lead) {
    const Token& t = tokens[first];
    out.lead_groups = append_lead(re, t.set);
    if (single) {
      // For \b\d{3,5}\b this writes the digit class with {1,3}, so lead, middle and trail still
      // cover 3 to 5 characters.
      append_repeat(re, t.set, t.q.min - 2, less(t.q.max, 2));
    } else {
      append_repeat(re, t.set, t.q.min - 1, less(t.q.max, 1));
      // The first atom is now written, so the middle starts after it.
      ++mid;
    }
  }
  if (trail) --last;
  for (size_t i = mid; i < last; ++i) Parser::append_token(re, tokens[i]);
  if (trail) {
    const Token& t = tokens.back();
    // With one atom, the lead already wrote its shortened repeat, so only the trail groups follow.
    if (!single) append_repeat(re, t.set, t.q.min - 1, less(t.q.max, 1));
    out.trail_groups = append_trail(re, t.set);
  }
  return out;
}

}  // namespace bw::guardrails
