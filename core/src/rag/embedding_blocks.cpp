#include "rag/embedding_blocks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace bw::rag {
namespace {

constexpr size_t kLanes = EmbeddingBlocks::kLanes;
constexpr size_t kBytesPerThread = size_t{16} << 20;
constexpr size_t kMaxThreads = 8;

// GCC vector extensions: 16 lanes map to one AVX-512 register, two AVX2 or four SSE ones,
// depending on the target each kernel below is compiled for. Multiplies and adds stay separate
// rounded operations (the build disables floating-point contraction).
typedef float F16 __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t I16 __attribute__((vector_size(kLanes * sizeof(int32_t))));

struct BlockView {
  const float* data;
  const uint32_t* len;
  size_t active;  // lanes in use
};

// One block in flight: each lane's element count, and the range in which every lane (or
// at least one) still has elements.
struct Lanes {
  I16 n;
  uint32_t lo = std::numeric_limits<uint32_t>::max();
  uint32_t hi = 0;
};

// (Vector values go by reference: by value they would change the ABI between targets.)
[[gnu::always_inline]] inline void lanes_of(size_t qn, const BlockView& b, Lanes& r) {
  for (size_t l = 0; l < kLanes; ++l) {
    uint32_t nl = l < b.active ? std::min<uint32_t>(static_cast<uint32_t>(qn), b.len[l]) : 0;
    r.n[l] = static_cast<int32_t>(nl);
    if (l < b.active) {
      r.lo = std::min(r.lo, nl);
      r.hi = std::max(r.hi, nl);
    }
  }
}

[[gnu::always_inline]] inline void add_row(F16& acc, float x, const BlockView& b, size_t i) {
  F16 row;
  std::memcpy(&row, b.data + i * kLanes, sizeof row);
  acc = acc + x * row;
}

// Continues one block's sums from element `i` to the end of its lanes.
[[gnu::always_inline]] inline void finish(const float* q, const BlockView& b, const Lanes& ln,
                                          size_t i, F16& acc, float* out) {
  for (; i < ln.lo; ++i) add_row(acc, q[i], b, i);
  for (; i < ln.hi; ++i) {
    F16 sum = acc;
    add_row(sum, q[i], b, i);
    I16 idx = static_cast<int32_t>(i) + I16{};
    acc = idx < ln.n ? sum : acc;
  }
  float lanes[kLanes];
  std::memcpy(lanes, &acc, sizeof lanes);
  std::memcpy(out, lanes, b.active * sizeof(float));
}

// K blocks at a time: K independent chains of adds and K memory streams in flight, which a
// single sequential sum per lane cannot give on its own.
template <size_t K>
[[gnu::always_inline]] inline void blocks_dots(const float* q, size_t qn, const BlockView* b,
                                               float* out) {
  Lanes ln[K];
  F16 acc[K];
  size_t common = std::numeric_limits<size_t>::max();
  for (size_t k = 0; k < K; ++k) {
    lanes_of(qn, b[k], ln[k]);
    common = std::min<size_t>(common, ln[k].lo);
    for (size_t l = 0; l < kLanes; ++l) acc[k][l] = -0.0f;
  }
  for (size_t i = 0; i < common; ++i) {
    for (size_t k = 0; k < K; ++k) add_row(acc[k], q[i], b[k], i);
  }
  for (size_t k = 0; k < K; ++k) finish(q, b[k], ln[k], common, acc[k], out + k * kLanes);
}

[[gnu::always_inline]] inline void all_dots(const float* q, size_t qn, const BlockView* blocks,
                                            size_t count, float* out) {
  size_t k = 0;
  for (; k + 4 <= count; k += 4) blocks_dots<4>(q, qn, blocks + k, out + k * kLanes);
  for (; k < count; ++k) blocks_dots<1>(q, qn, blocks + k, out + k * kLanes);
}

using Kernel = void (*)(const float*, size_t, const BlockView*, size_t, float*);

[[gnu::target("avx512f")]] void dots_avx512(const float* q, size_t qn, const BlockView* blocks,
                                            size_t count, float* out) {
  all_dots(q, qn, blocks, count, out);
}

[[gnu::target("avx2")]] void dots_avx2(const float* q, size_t qn, const BlockView* blocks,
                                       size_t count, float* out) {
  all_dots(q, qn, blocks, count, out);
}

void dots_baseline(const float* q, size_t qn, const BlockView* blocks, size_t count,
                   float* out) {
  all_dots(q, qn, blocks, count, out);
}

Kernel pick_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &dots_avx512;
  if (__builtin_cpu_supports("avx2")) return &dots_avx2;
  return &dots_baseline;
}

}  // namespace

void EmbeddingBlocks::fit_rows(Block& b, size_t rows) {
  if (rows <= b.rows) return;
  if (rows > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  // Existing rows keep their place: the layout is row-major, so growing only appends.
  b.data.resize(rows * kLanes, 0.0f);
  b.rows = rows;
}

void EmbeddingBlocks::write(size_t pos, Vec v) {
  Block& b = blocks_[pos / kLanes];
  size_t lane = pos % kLanes;
  fit_rows(b, v.size());
  for (size_t i = 0; i < v.size(); ++i) b.data[i * kLanes + lane] = v[i];
  b.len[lane] = static_cast<uint32_t>(v.size());
}

void EmbeddingBlocks::push_back(Vec v) {
  if (size_ % kLanes == 0) blocks_.emplace_back();
  write(size_, v);
  ++size_;
}

void EmbeddingBlocks::assign(size_t pos, Vec v) { write(pos, v); }

void EmbeddingBlocks::swap_remove(size_t pos) {
  size_t last = size_ - 1;
  if (pos != last) {
    std::vector<float> moved = get(last);
    write(pos, moved);
  }
  Block& tail = blocks_[last / kLanes];
  tail.len[last % kLanes] = 0;
  --size_;
  if (size_ % kLanes == 0) blocks_.pop_back();
}

void EmbeddingBlocks::clear() {
  blocks_.clear();
  size_ = 0;
}

std::vector<float> EmbeddingBlocks::get(size_t pos) const {
  const Block& b = blocks_[pos / kLanes];
  size_t lane = pos % kLanes;
  std::vector<float> v(b.len[lane]);
  for (size_t i = 0; i < v.size(); ++i) v[i] = b.data[i * kLanes + lane];
  return v;
}

void EmbeddingBlocks::dots(Vec q, float* out) const {
  static const Kernel kernel = pick_kernel();
  std::vector<BlockView> views;
  views.reserve(blocks_.size());
  for (size_t k = 0; k < blocks_.size(); ++k) {
    size_t active = std::min(kLanes, size_ - k * kLanes);
    views.push_back({blocks_[k].data.data(), blocks_[k].len.data(), active});
  }
  // A large scan is bound by memory bandwidth, which one core rarely saturates: split the
  // blocks between a few threads. Each lane is still summed by one thread in index order.
  size_t bytes = 0;
  for (const auto& b : blocks_) bytes += b.data.size() * sizeof(float);
  size_t threads = std::max<size_t>(
      1, std::min<size_t>({std::thread::hardware_concurrency(), bytes / kBytesPerThread,
                           kMaxThreads}));
  size_t per = (views.size() + threads - 1) / threads;
  auto run = [&](size_t begin, size_t count) {
    kernel(q.data(), q.size(), views.data() + begin, count, out + begin * kLanes);
  };
  std::vector<std::thread> helpers;
  for (size_t begin = per; begin < views.size(); begin += per) {
    size_t count = std::min(per, views.size() - begin);
    try {
      helpers.emplace_back(run, begin, count);
    } catch (const std::system_error&) {
      run(begin, count);  // no thread to be had: scan that part here
    }
  }
  run(0, std::min(per, views.size()));
  for (auto& h : helpers) h.join();
}

}  // namespace bw::rag
