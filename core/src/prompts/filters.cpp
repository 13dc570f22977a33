/*
 * Parses a filter spec such as "upper" or "truncate(10)" into a Filter and applies it to a UTF-8
 * value, appending the result to the caller's buffer. Bare names are compared case-insensitively,
 * but the argument forms must begin exactly as written in lower case. A spec that does not parse
 * yields a default-constructed Filter. Character filters step by UTF-8 sequence lengths or
 * boundaries so they do not split a multibyte character, while length and truncate count bytes.
 */
#include "prompts/filters.h"

#include <charconv>
#include <optional>
#include <utility>

#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::prompts {
namespace {

size_t utf8_len_at(std::string_view s, size_t i) {
  // Clamped to the bytes that remain, so a sequence cut short at the end does not read past the
  // string.
  return std::min(s.size() - i, text::char_len(static_cast<unsigned char>(s[i])));
}

std::string_view trim_run(std::string_view s, char c) {
  const size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  // Example: the text "hi" wrapped in two quotes on the left and one on the right comes back as
  // hi; a string made only of c gives empty.
  return s.substr(b, s.find_last_not_of(c) - b + 1);
}

// Quotes around a filter argument are decoration: runs of double quotes, then runs of
// apostrophes, are dropped from both ends.
std::string_view unquote(std::string_view s) { return trim_run(trim_run(s, '"'), '\''); }

// The argument between "name(" and a final ")", or nothing when `filter` is not that form.
std::optional<std::string_view> argument(std::string_view filter, std::string_view open) {
  // At least the opening plus ")" is needed, so "truncate()" passes with an empty argument that
  // parse_count then rejects.
  if (filter.size() < open.size() + 1 || !filter.starts_with(open) || !filter.ends_with(')')) {
    return std::nullopt;
  }
  return filter.substr(open.size(), filter.size() - open.size() - 1);
}

// Digits with one optional leading "+"; nothing for anything else or an overflow.
std::optional<size_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check rejects trailing text such as "5x", and a value above size_t's range gives
  // result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void append_title(std::string_view value, std::string& out) {
  bool first_word = true;
  for (std::string_view word : text::split_white_space(value)) {
    if (!first_word) out.push_back(' ');
    first_word = false;
    const size_t head = utf8_len_at(word, 0);
    // Only each word's first character is upper-cased and the rest lowered. Words are rejoined
    // with single spaces, so runs of white space collapse.
    out += text::to_upper(word.substr(0, head));
    out += text::to_lower(word.substr(head));
  }
}

void append_reversed(std::string_view value, std::string& out) {
  size_t end = value.size();
  while (end > 0) {
    // Steps back one character at a time from the end, so multibyte characters are copied whole in
    // reverse order.
    const size_t start = text::floor_boundary(value, end - 1);
    out.append(value.substr(start, end - start));
    end = start;
  }
}

void append_last(std::string_view value, std::string& out) {
  if (value.empty()) return;
  out.append(value.substr(text::floor_boundary(value, value.size() - 1)));
}

void append_replaced(std::string_view value, std::string_view from, std::string_view to,
                     std::string& out) {
  if (from.empty()) {
    // Like str.replace("", to): `to` before every character and once at the end.
    for (size_t i = 0; i < value.size();) {
      const size_t n = utf8_len_at(value, i);
      out.append(to);
      out.append(value.substr(i, n));
      i += n;
    }
    out.append(to);
    return;
  }
  size_t last = 0;
  for (size_t hit = value.find(from); hit != std::string_view::npos;
       hit = value.find(from, last)) {
    out.append(value.substr(last, hit - last));
    out.append(to);
    // The search resumes after the hit, so matches never overlap and `to` is never rescanned:
    // replacing "aa" with "b" in "aaa" gives "ba".
    last = hit + from.size();
  }
  out.append(value.substr(last));
}

Filter make_filter(Filter::Kind kind, size_t count = 0, std::string_view from = {},
                   std::string_view to = {}) {
  Filter f;
  f.kind = kind;
  f.count = count;
  f.from = from;
  f.to = to;
  return f;
}

}  // namespace

Filter parse_filter(std::string_view filter) {
  using K = Filter::Kind;
  const std::string lowered = text::to_lower(filter);
  // A bare "default" maps to kNone and passes the value through unchanged; only "default(...)"
  // supplies a fallback.
  static constexpr std::pair<std::string_view, K> kNamed[] = {
      {"upper", K::kUpper},       {"uppercase", K::kUpper}, {"lower", K::kLower},
      {"lowercase", K::kLower},   {"trim", K::kTrim},       {"strip", K::kTrim},
      {"title", K::kTitle},       {"capitalize", K::kCapitalize},
      {"length", K::kLength},     {"wordcount", K::kWordcount},
      {"reverse", K::kReverse},   {"first", K::kFirst},     {"last", K::kLast},
      {"default", K::kNone}};
  for (const auto& [name, kind] : kNamed) {
    // Matching against the lowered copy lets "UPPER" work, while the argument forms below are
    // matched against the spec as given.
    if (lowered == name) return make_filter(kind);
  }
  if (auto arg = argument(filter, "truncate(")) {
    // The argument is trimmed, so "truncate( 10 )" works; "truncate(-1)" and "truncate(1.5)" do
    // not parse.
    if (auto n = parse_count(text::trim(*arg))) return make_filter(K::kTruncate, *n);
    return Filter{};
  }
  if (auto arg = argument(filter, "replace(")) {
    const size_t comma = arg->find(',');
    // Exactly one comma is required, so neither replacement text can contain a comma.
    if (comma == std::string_view::npos || arg->find(',', comma + 1) != std::string_view::npos) {
      return Filter{};
    }
    return make_filter(K::kReplace, 0, unquote(text::trim(arg->substr(0, comma))),
                       unquote(text::trim(arg->substr(comma + 1))));
  }
  if (auto arg = argument(filter, "default(")) {
    // The argument is not trimmed, so spaces inside the parentheses stay in the fallback text.
    return make_filter(K::kDefault, 0, {}, unquote(*arg));
  }
  return Filter{};
}

void apply_filter(const Filter& f, std::string_view value, std::string& out) {
  using K = Filter::Kind;
  switch (f.kind) {
    case K::kNone:
      out += value;
      break;
    case K::kUpper:
      out += text::to_upper(value);
      break;
    case K::kLower:
      out += text::to_lower(value);
      break;
    case K::kTrim: {
      // ASCII white space first: the Unicode-aware trim is needed only at non-ASCII ends.
      std::string_view v = text::trim_ascii(value);
      if (!v.empty() && (static_cast<unsigned char>(v.front()) >= 0x80 ||
                         static_cast<unsigned char>(v.back()) >= 0x80)) {
        v = text::trim(v);
      }
      out += v;
      break;
    }
    case K::kTitle:
      append_title(value, out);
      break;
    case K::kCapitalize:
      if (!value.empty()) {
        const size_t head = utf8_len_at(value, 0);
        out += text::to_upper(value.substr(0, head));
        out += value.substr(head);
      }
      break;
    case K::kLength:
      // Counts bytes, not characters: "é" gives 2.
      out += std::to_string(value.size());
      break;
    case K::kWordcount:
      out += std::to_string(text::split_white_space(value).size());
      break;
    case K::kReverse:
      append_reversed(value, out);
      break;
    case K::kFirst:
      if (!value.empty()) out += value.substr(0, utf8_len_at(value, 0));
      break;
    case K::kLast:
      append_last(value, out);
      break;
    case K::kTruncate:
      // count is in bytes and "..." is added after it: "hello world" with truncate(5) gives
      // "hello...", and a value of exactly 5 bytes is kept whole.
      if (value.size() > f.count) {
        // A cut inside a character moves back to its start.
        out += text::utf8_prefix(value, f.count);
        out += "...";
      } else {
        out += value;
      }
      break;
    case K::kReplace:
      append_replaced(value, f.from, f.to, out);
      break;
    case K::kDefault:
      // Only an empty value is replaced; a value of white space counts as present.
      out += value.empty() ? f.to : value;
      break;
  }
}

void apply_filter(std::string_view value, std::string_view filter, std::string& out) {
  apply_filter(parse_filter(filter), value, out);
}

}  // namespace bw::prompts
