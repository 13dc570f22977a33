#include "config/sources.h"

#include <array>

namespace bw::config {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length in bytes of the whitespace character at the start of `s` (0 if none). Assumes valid
// UTF-8 where it matters: non-ASCII whitespace is at most three bytes long.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
    char32_t c = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
    char32_t c = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[2]) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the whitespace character at the end of `s` (0 if none).
size_t trailing_space(std::string_view s) {
  size_t start = s.size();
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 &&
         s.size() - start < 3) {
    --start;
  }
  if (start == 0) return 0;
  --start;
  size_t len = s.size() - start;
  return leading_space(s.substr(start)) == len ? len : 0;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

StringMap parse_key_value_list(std::string_view s) {
  StringMap out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view piece = trim(s.substr(0, comma));
    if (size_t eq = piece.find('='); !piece.empty() && eq != std::string_view::npos) {
      out.insert_or_assign(std::string(trim(piece.substr(0, eq))),
                           std::string(trim(piece.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool parse_flag(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kTrue = {"1", "on", "yes", "true"};
  if (s.size() > 4) return false;
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto t : kTrue) {
    if (lower == t) return true;
  }
  return false;
}

FileConfig parse_file_config(std::string_view text) {
  FileConfig out;
  auto take_string = [](std::string_view rest, std::optional<std::string>& field) {
    std::string_view v = strip_quotes(trim(rest));
    if (!v.empty()) field = std::string(v);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with("api_key = ")) {
      take_string(line.substr(10), out.api_key);
    } else if (line.starts_with("base_url = ")) {
      take_string(line.substr(11), out.base_url);
    } else if (line.starts_with("model = ")) {
      take_string(line.substr(8), out.model);
    } else if (line.starts_with("timeout = ")) {
      out.timeout_secs = parse_u64(trim(line.substr(10)));
    }
  }
  return out;
}

}  // namespace bw::config
