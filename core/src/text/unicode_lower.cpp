#include "text/unicode_lower.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>

#include "text/repr.h"

namespace bw::text {
namespace {

// ICU takes 32-bit lengths; longer texts are lowered piece by piece, cut on character
// boundaries.
constexpr size_t kPiece = size_t{1} << 28;

// The root locale: a Turkish or Lithuanian process locale must not change the mapping.
// ucasemap_utf8ToLower takes the map as const, so one map serves every thread.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

void append_ascii_lower(std::string& out, std::string_view s) {
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool append_icu_lower(std::string& out, const UCaseMap* map, std::string_view s) {
  size_t base = out.size();
  // Lower-casing grows UTF-8 by at most 3/2 (U+023A, two bytes, becomes three); ICU reports
  // the size it needs if that bound is ever wrong.
  size_t cap = s.size() + s.size() / 2 + 4;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + cap);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data() + base, static_cast<int32_t>(cap), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      cap = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(base + static_cast<size_t>(n));
    return true;
  }
  out.resize(base);
  return false;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.reserve(s.size());
    append_ascii_lower(out, s);
    return out;
  }
  const UCaseMap* map = root_case_map();
  while (!s.empty()) {
    std::string_view piece = s.size() <= kPiece ? s : utf8_prefix(s, kPiece);
    if (piece.empty()) piece = s.substr(0, kPiece);  // no boundary found: ill-formed input
    if (map == nullptr || !append_icu_lower(out, map, piece)) append_ascii_lower(out, piece);
    s.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace bw::text
