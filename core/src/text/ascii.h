// ASCII-only text primitives: for protocol fields (HTTP header names, schemes, media types,
// SSE field values) whose grammar is ASCII. Unicode-aware counterparts are in text/unicode.h.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace bw::text {

inline bool is_ascii(std::string_view s) {
  // An OR over all bytes vectorises; an early-exit loop does not.
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignore_case(a, b);
}

}  // namespace bw::text
