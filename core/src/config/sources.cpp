/*
 * Implements the pure text parsers declared in the header: a checked decimal parser, a
 * comma-separated key=value splitter, a case-insensitive flag test and the line scanner for the
 * per-user file. The scanner reuses the decimal parser for its timeout and a local quote stripper
 * for string values. No state is kept between calls.
 */
#include "config/sources.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"
#include "text/unicode.h"

namespace bw::config {
namespace {

// Removes every leading and every trailing double quote, not one matched pair, so ""x" yields x
// and a value made only of quotes yields an empty view.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Checks before multiplying so the result cannot wrap. At the last digit of
    // 18446744073709551615, v is 1844674407370955161 and (2^64-1-5)/10 equals it, so 5 passes; for
    // 6 the bound is 1844674407370955160, so it is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StringMap parse_key_value_list(std::string_view s) {
  StringMap out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view piece = text::trim(s.substr(0, comma));
    // Needs a non-empty piece that contains "="; a piece such as "=x" still counts and stores x
    // under the empty key.
    if (size_t eq = piece.find('='); !piece.empty() && eq != std::string_view::npos) {
      out.insert_or_assign(std::string(text::trim(piece.substr(0, eq))),
                           std::string(text::trim(piece.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool parse_flag(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kTrue = {"1", "on", "yes", "true"};
  return std::any_of(kTrue.begin(), kTrue.end(),
                     [&](std::string_view t) { return text::equals_ignore_case(s, t); });
}

FileConfig parse_file_config(std::string_view text) {
  FileConfig out;
  auto take_string = [](std::string_view rest, std::optional<std::string>& field) {
    std::string_view v = strip_quotes(text::trim(rest));
    if (!v.empty()) field = std::string(v);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // When no newline is left, the whole rest is consumed, so this line is the last one and the
    // loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // The prefixes must match exactly, single spaces included, so "api_key=x" and "api_key  = x"
    // are skipped.
    if (line.starts_with("api_key = ")) {
      take_string(line.substr(10), out.api_key);
    } else if (line.starts_with("base_url = ")) {
      take_string(line.substr(11), out.base_url);
    } else if (line.starts_with("model = ")) {
      take_string(line.substr(8), out.model);
    } else if (line.starts_with("timeout = ")) {
      // Assigned even when parsing fails, so a later invalid timeout line clears an earlier valid
      // one.
      out.timeout_secs = parse_u64(text::trim(line.substr(10)));
    }
  }
  return out;
}

}  // namespace bw::config
