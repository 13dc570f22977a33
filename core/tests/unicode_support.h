// Test helper: the UTF-8 bytes of one code point.
#pragma once

#include <unicode/utf8.h>

#include <string>

namespace bw::testing_support {

inline std::string encode(UChar32 cp) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, cp);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace bw::testing_support
