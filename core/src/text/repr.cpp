/*
 * Builds the quoted, escaped and shortened forms of text used in repr strings. debug_str_to
 * appends to a caller's buffer, and debug_str, debug_opt and debug_list wrap it, so nested forms
 * all share one escaping rule.
 */
#include "text/repr.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace bw::text {

std::string truncate_str(std::string_view s, size_t max_bytes) {
  // A text of exactly max_bytes is shown whole; a longer one gets "..." appended, so the result
  // can be up to three bytes longer than max_bytes.
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(utf8_prefix(s, max_bytes));
  out += "...";
  return out;
}

void debug_str_to(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters are not printable either.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          // Other bytes, including every byte of other multi-byte UTF-8 characters, are copied
          // unchanged, so non-ASCII text stays readable.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  debug_str_to(out, s);
  return out;
}

std::string debug_opt(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(";
  debug_str_to(out, *s);
  out += ')';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    debug_str_to(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace bw::text
