#include "chunking/separators.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bw::chunking {
namespace {

constexpr size_t kBlock = 64;

struct Pattern {
  unsigned char first;
  unsigned char second;
};

// The mask of a block with too few bytes left for the vector loads. A pair cannot start on
// the last byte of the text.
template <bool Pair>
uint64_t tail_mask(const unsigned char* p, size_t avail, Pattern s) {
  uint64_t m = 0;
  size_t lim = avail < kBlock ? avail : kBlock;
  for (size_t i = 0; i < lim; ++i) {
    if (p[i] == s.first && (!Pair || (i + 1 < avail && p[i + 1] == s.second))) {
      m |= uint64_t{1} << i;
    }
  }
  return m;
}

// A block's mask from the byte comparisons of its 64 bytes with the first and the second
// byte of the separator; a pair at the block's last byte needs the byte after the block.
template <bool Pair>
[[gnu::always_inline]] inline uint64_t pair_mask(uint64_t first, uint64_t second,
                                                 const unsigned char* block, Pattern s) {
  if (!Pair) return first;
  uint64_t next = block[kBlock] == s.second;
  return first & (second >> 1 | next << 63);
}

// Where the next occurrence lies, in blocks: the first block from `at` on that holds one,
// as its start, its end and its mask (bit i: an occurrence at start + i); n with an empty
// mask when there is none. Blocks are aligned in memory (all but a first partial one), so no
// load straddles two cache lines; a full vector block needs kBlock bytes, plus one for a pair.
struct Found {
  size_t start;
  size_t end;
  uint64_t mask;
};
using Scan = Found (*)(const unsigned char*, size_t, size_t, Pattern);

template <bool Pair>
Found scan_tail(const unsigned char* d, size_t n, size_t at, Pattern s) {
  for (; at < n; at += kBlock) {
    if (uint64_t m = tail_mask<Pair>(d + at, n - at, s)) {
      return {at, at + kBlock < n ? at + kBlock : n, m};
    }
  }
  return {n, n, 0};
}

// The loop shared by the vector scans; `block(p)` is a full block's mask. Each scan below is
// flattened, so the loop and its comparisons are compiled for that scan's target.
template <bool Pair, class Block>
inline Found scan_blocks(const unsigned char* d, size_t n, size_t at, Pattern s, Block block) {
  constexpr size_t kNeed = kBlock + (Pair ? 1 : 0);
  size_t misalign = reinterpret_cast<uintptr_t>(d + at) % kBlock;
  if (misalign != 0 && n - at >= kNeed) {
    size_t head = kBlock - misalign;
    if (uint64_t m = block(d + at) & (~uint64_t{0} >> misalign)) return {at, at + head, m};
    at += head;
  }
  for (; at < n && n - at >= kNeed; at += kBlock) {
    if (uint64_t m = block(d + at)) return {at, at + kBlock, m};
  }
  return scan_tail<Pair>(d, n, at, s);
}

#if defined(__x86_64__)

template <bool Pair>
struct Avx512Block {
  Pattern s;
  [[gnu::target("avx512bw")]] uint64_t operator()(const unsigned char* p) const {
    __m512i x = _mm512_loadu_si512(p);
    uint64_t first = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(s.first)));
    uint64_t second =
        Pair ? _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(s.second))) : 0;
    return pair_mask<Pair>(first, second, p, s);
  }
};

template <bool Pair>
struct Avx2Block {
  Pattern s;
  [[gnu::target("avx2")]] uint64_t operator()(const unsigned char* p) const {
    uint64_t first = 0;
    uint64_t second = 0;
    for (size_t h = 0; h < kBlock; h += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + h));
      __m256i a = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(s.first)));
      first |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(a))} << h;
      if (Pair) {
        __m256i b = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(s.second)));
        second |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << h;
      }
    }
    return pair_mask<Pair>(first, second, p, s);
  }
};

template <bool Pair>
struct Sse2Block {
  Pattern s;
  uint64_t operator()(const unsigned char* p) const {
    uint64_t first = 0;
    uint64_t second = 0;
    for (size_t h = 0; h < kBlock; h += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + h));
      __m128i a = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(s.first)));
      first |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(a))} << h;
      if (Pair) {
        __m128i b = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(s.second)));
        second |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(b))} << h;
      }
    }
    return pair_mask<Pair>(first, second, p, s);
  }
};

template <bool Pair>
[[gnu::target("avx512bw"), gnu::flatten]] Found scan_avx512(const unsigned char* d, size_t n,
                                                            size_t at, Pattern s) {
  return scan_blocks<Pair>(d, n, at, s, Avx512Block<Pair>{s});
}

template <bool Pair>
[[gnu::target("avx2"), gnu::flatten]] Found scan_avx2(const unsigned char* d, size_t n,
                                                      size_t at, Pattern s) {
  return scan_blocks<Pair>(d, n, at, s, Avx2Block<Pair>{s});
}

template <bool Pair>
[[gnu::flatten]] Found scan_sse2(const unsigned char* d, size_t n, size_t at, Pattern s) {
  return scan_blocks<Pair>(d, n, at, s, Sse2Block<Pair>{s});
}

template <bool Pair>
Scan pick() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return &scan_avx512<Pair>;
  if (__builtin_cpu_supports("avx2")) return &scan_avx2<Pair>;
  return &scan_sse2<Pair>;
}

#else

template <bool Pair>
Scan pick() {
  return &scan_tail<Pair>;
}

#endif

Found run_scan(bool pair, const unsigned char* d, size_t n, size_t at, Pattern s) {
  static const Scan single = pick<false>();
  static const Scan two = pick<true>();
  return (pair ? two : single)(d, n, at, s);
}

}  // namespace

SeparatorScan::SeparatorScan(std::string_view text, std::string_view sep)
    : text_(text),
      first_(static_cast<unsigned char>(sep[0])),
      second_(sep.size() > 1 ? static_cast<unsigned char>(sep[1]) : 0),
      pair_(sep.size() > 1) {}

size_t SeparatorScan::next(size_t from) {
  size_t at = from;
  if (from < end_) {
    // Inside the block already scanned (or before it, where the earlier call found nothing):
    // drop the occurrences before `from`.
    if (from > base_) mask_ &= ~uint64_t{0} << (from - base_);
    if (mask_) return base_ + static_cast<size_t>(__builtin_ctzll(mask_));
    at = end_;
  }
  if (at >= text_.size()) return std::string_view::npos;
  const auto* d = reinterpret_cast<const unsigned char*>(text_.data());
  Found f = run_scan(pair_, d, text_.size(), at, {first_, second_});
  base_ = f.start;
  end_ = f.end;
  mask_ = f.mask;
  if (!mask_) return std::string_view::npos;
  return base_ + static_cast<size_t>(__builtin_ctzll(mask_));
}

}  // namespace bw::chunking
