#include "chunking/separators.h"

#include <algorithm>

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

// Fills masks[k] for the blocks starting at at + k * kBlock, k < count (0 past the end of the
// text). There is no early exit: the loop keeps many loads in flight, where stopping at each
// occurrence would wait for memory again after every piece. A full vector block reads kBlock
// bytes, plus one for a pair.
using Fill = void (*)(const unsigned char*, size_t, size_t, Pattern, uint64_t*, size_t);

template <bool Pair, class Block>
inline void fill_blocks(const unsigned char* d, size_t n, size_t at, Pattern s, uint64_t* masks,
                        size_t count, Block block) {
  constexpr size_t kNeed = kBlock + (Pair ? 1 : 0);
  // The hardware prefetcher starts over at each page; asking ahead keeps the stream going.
  constexpr size_t kAhead = 16 * kBlock;
  size_t k = 0;
  for (; k < count && at < n && n - at >= kNeed; ++k, at += kBlock) {
    __builtin_prefetch(d + std::min(n, at + kAhead));
    masks[k] = block(d + at);
  }
  for (; k < count; ++k, at += kBlock) masks[k] = at < n ? tail_mask<Pair>(d + at, n - at, s) : 0;
}

template <bool Pair>
void fill_portable(const unsigned char* d, size_t n, size_t at, Pattern s, uint64_t* masks,
                   size_t count) {
  for (size_t k = 0; k < count; ++k, at += kBlock) {
    masks[k] = at < n ? tail_mask<Pair>(d + at, n - at, s) : 0;
  }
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
[[gnu::target("avx512bw"), gnu::flatten]] void fill_avx512(const unsigned char* d, size_t n,
                                                           size_t at, Pattern s, uint64_t* masks,
                                                           size_t count) {
  fill_blocks<Pair>(d, n, at, s, masks, count, Avx512Block<Pair>{s});
}

template <bool Pair>
[[gnu::target("avx2"), gnu::flatten]] void fill_avx2(const unsigned char* d, size_t n, size_t at,
                                                     Pattern s, uint64_t* masks, size_t count) {
  fill_blocks<Pair>(d, n, at, s, masks, count, Avx2Block<Pair>{s});
}

template <bool Pair>
[[gnu::flatten]] void fill_sse2(const unsigned char* d, size_t n, size_t at, Pattern s,
                                uint64_t* masks, size_t count) {
  fill_blocks<Pair>(d, n, at, s, masks, count, Sse2Block<Pair>{s});
}

template <bool Pair>
Fill pick() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return &fill_avx512<Pair>;
  if (__builtin_cpu_supports("avx2")) return &fill_avx2<Pair>;
  return &fill_sse2<Pair>;
}

#else

template <bool Pair>
Fill pick() {
  return &fill_portable<Pair>;
}

#endif

void fill(bool pair, const unsigned char* d, size_t n, size_t at, Pattern s, uint64_t* masks,
          size_t count) {
  static const Fill single = pick<false>();
  static const Fill two = pick<true>();
  (pair ? two : single)(d, n, at, s, masks, count);
}

}  // namespace

SeparatorScan::SeparatorScan(std::string_view text, std::string_view sep)
    : text_(text),
      first_(static_cast<unsigned char>(sep[0])),
      second_(sep.size() > 1 ? static_cast<unsigned char>(sep[1]) : 0),
      pair_(sep.size() > 1) {}

size_t SeparatorScan::next(size_t from) {
  const size_t n = text_.size();
  const auto* d = reinterpret_cast<const unsigned char*>(text_.data());
  while (true) {
    // Before the window there is nothing left to find (`from` never decreases).
    if (filled_ && from < base_) from = base_;
    if (from >= n) return std::string_view::npos;
    if (!filled_ || from >= base_ + kWindow) {
      base_ = from;
      fill(pair_, d, n, base_, {first_, second_}, masks_.data(), kWindowBlocks);
      filled_ = true;
      occupied_ = 0;
      for (size_t k = 0; k < kWindowBlocks; ++k) occupied_ |= uint64_t{masks_[k] != 0} << k;
    }
    size_t k = (from - base_) / kBlock;
    uint64_t m = masks_[k] & (~uint64_t{0} << ((from - base_) % kBlock));
    if (!m) {
      // The next block with an occurrence, if the window has one.
      uint64_t later = k + 1 < kWindowBlocks ? occupied_ & (~uint64_t{0} << (k + 1)) : 0;
      if (!later) {
        from = base_ + kWindow;
        continue;
      }
      k = static_cast<size_t>(__builtin_ctzll(later));
      m = masks_[k];
    }
    return base_ + k * kBlock + static_cast<size_t>(__builtin_ctzll(m));
  }
}

}  // namespace bw::chunking
