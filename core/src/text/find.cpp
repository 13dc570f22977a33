#include "text/find.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bw::text {
namespace {

// Candidates are the positions where both the first and the last byte of the needle match,
// tested a vector at a time; only those are compared in full. Short needles in natural text
// rarely match both, so most of the text is passed over at vector speed.
#if defined(__x86_64__)

// The positions from `i` on that the vector loop left.
size_t find_scalar(const char* hay, size_t n, const char* needle, size_t k, size_t i) {
  for (; i + k <= n; ++i) {
    if (hay[i] == needle[0] && std::memcmp(hay + i, needle, k) == 0) return i;
  }
  return std::string_view::npos;
}

// k >= 2 throughout.
[[gnu::target("avx2")]] size_t find_avx2(const char* hay, size_t n, const char* needle,
                                         size_t k) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  size_t i = 0;
  for (; i + k - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + k - 1));
    __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(both));
    while (mask) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (k == 2 || std::memcmp(hay + at + 1, needle + 1, k - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  return find_scalar(hay, n, needle, k, i);
}

size_t find_sse2(const char* hay, size_t n, const char* needle, size_t k) {
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  size_t i = 0;
  for (; i + k - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
    auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (k == 2 || std::memcmp(hay + at + 1, needle + 1, k - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  return find_scalar(hay, n, needle, k, i);
}

using Finder = size_t (*)(const char*, size_t, const char*, size_t);

Finder pick() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &find_avx2 : &find_sse2;
}

#endif

}  // namespace

size_t find(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > hay.size() - from) return std::string_view::npos;
  const char* base = hay.data() + from;
  size_t n = hay.size() - from;
  size_t at;
  if (needle.size() == 1) {
    const void* p = std::memchr(base, needle[0], n);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data())
             : std::string_view::npos;
  }
#if defined(__x86_64__)
  static const Finder finder = pick();
  at = finder(base, n, needle.data(), needle.size());
#else
  const void* p = memmem(base, n, needle.data(), needle.size());
  at = p ? static_cast<size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
#endif
  return at == std::string_view::npos ? at : at + from;
}

}  // namespace bw::text
