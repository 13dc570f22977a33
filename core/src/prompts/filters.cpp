#include "prompts/filters.h"

#include <charconv>
#include <optional>

#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::prompts {
namespace {

size_t utf8_len_at(std::string_view s, size_t i) {
  return std::min(s.size() - i, text::char_len(static_cast<unsigned char>(s[i])));
}

std::string_view trim_run(std::string_view s, char c) {
  const size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(c) - b + 1);
}

// Quotes around a filter argument are decoration: runs of double quotes, then runs of
// apostrophes, are dropped from both ends.
std::string_view unquote(std::string_view s) { return trim_run(trim_run(s, '"'), '\''); }

// The argument between "name(" and a final ")", or nothing when `filter` is not that form.
std::optional<std::string_view> argument(std::string_view filter, std::string_view open) {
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
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void append_title(std::string_view value, std::string& out) {
  bool first_word = true;
  for (std::string_view word : text::split_white_space(value)) {
    if (!first_word) out.push_back(' ');
    first_word = false;
    const size_t head = utf8_len_at(word, 0);
    out += text::to_upper(word.substr(0, head));
    out += text::to_lower(word.substr(head));
  }
}

void append_reversed(std::string_view value, std::string& out) {
  size_t end = value.size();
  while (end > 0) {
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
    last = hit + from.size();
  }
  out.append(value.substr(last));
}

bool apply_named(std::string_view value, std::string_view name, std::string& out) {
  if (name == "upper" || name == "uppercase") {
    out += text::to_upper(value);
  } else if (name == "lower" || name == "lowercase") {
    out += text::to_lower(value);
  } else if (name == "trim" || name == "strip") {
    out += text::trim(value);
  } else if (name == "title") {
    append_title(value, out);
  } else if (name == "capitalize") {
    if (!value.empty()) {
      const size_t head = utf8_len_at(value, 0);
      out += text::to_upper(value.substr(0, head));
      out += value.substr(head);
    }
  } else if (name == "length") {
    out += std::to_string(value.size());
  } else if (name == "wordcount") {
    out += std::to_string(text::split_white_space(value).size());
  } else if (name == "reverse") {
    append_reversed(value, out);
  } else if (name == "first") {
    if (!value.empty()) out += value.substr(0, utf8_len_at(value, 0));
  } else if (name == "last") {
    append_last(value, out);
  } else if (name == "default") {
    out += value;
  } else {
    return false;
  }
  return true;
}

bool apply_with_argument(std::string_view value, std::string_view filter, std::string& out) {
  if (auto arg = argument(filter, "truncate(")) {
    auto n = parse_count(text::trim(*arg));
    if (!n) return false;
    if (value.size() > *n) {
      // A cut inside a character moves back to its start.
      out += text::utf8_prefix(value, *n);
      out += "...";
    } else {
      out += value;
    }
    return true;
  }
  if (auto arg = argument(filter, "replace(")) {
    const size_t comma = arg->find(',');
    if (comma == std::string_view::npos || arg->find(',', comma + 1) != std::string_view::npos) {
      return false;
    }
    append_replaced(value, unquote(text::trim(arg->substr(0, comma))),
                    unquote(text::trim(arg->substr(comma + 1))), out);
    return true;
  }
  if (auto arg = argument(filter, "default(")) {
    out += value.empty() ? unquote(*arg) : value;
    return true;
  }
  return false;
}

}  // namespace

void apply_filter(std::string_view value, std::string_view filter, std::string& out) {
  if (apply_named(value, text::to_lower(filter), out)) return;
  if (apply_with_argument(value, filter, out)) return;
  out += value;
}

}  // namespace bw::prompts
