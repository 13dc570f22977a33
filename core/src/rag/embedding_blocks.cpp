#include "rag/embedding_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "rag/scan_pool.h"

namespace bw::rag {
namespace {

constexpr size_t kLanes = EmbeddingBlocks::kLanes;
constexpr size_t kBytesPerThread = size_t{16} << 20;
constexpr size_t kMaxThreads = 8;
// Threads take the blocks in slices of about this size from a shared counter, so one that is
// held up (a busy machine) leaves its share to the others instead of delaying the result.
constexpr size_t kBytesPerSlice = size_t{1} << 20;

// GCC vector extensions: 16 lanes map to one AVX-512 register, two AVX2 or four SSE ones,
// depending on the target each kernel below is compiled for. Multiplies and adds stay separate
// rounded operations (the build disables floating-point contraction).
typedef float F16 __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t I16 __attribute__((vector_size(kLanes * sizeof(int32_t))));

struct BlockView {
  const float* data;
  const uint32_t* len;
  const float* norm;
  size_t active;  // lanes in use
};

// What the scan produces: the dot products, or the cosine similarities given the query's norm.
struct Output {
  float* out;
  bool cosine;
  float query_norm;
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
                                          size_t i, F16& acc, const Output& o, float* out) {
  for (; i < ln.lo; ++i) add_row(acc, q[i], b, i);
  for (; i < ln.hi; ++i) {
    F16 sum = acc;
    add_row(sum, q[i], b, i);
    I16 idx = static_cast<int32_t>(i) + I16{};
    acc = idx < ln.n ? sum : acc;
  }
  if (o.cosine) {
    // cosine_from for each lane: one rounded product of the norms, one rounded division, and
    // 0 where the document is empty or either norm is 0.
    F16 norm;
    std::memcpy(&norm, b.norm, sizeof norm);
    I16 len;
    std::memcpy(&len, b.len, sizeof len);
    F16 quotient = acc / (o.query_norm * norm);
    F16 zero{};
    I16 none = (len == 0) | (norm == zero) | (o.query_norm == zero);
    acc = none ? zero : quotient;
  }
  float lanes[kLanes];
  std::memcpy(lanes, &acc, sizeof lanes);
  std::memcpy(out, lanes, b.active * sizeof(float));
}

// K blocks at a time: K independent chains of adds and K memory streams in flight, which a
// single sequential sum per lane cannot give on its own.
template <size_t K>
[[gnu::always_inline]] inline void blocks_dots(const float* q, size_t qn, const BlockView* b,
                                               const Output& o, float* out) {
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
  for (size_t k = 0; k < K; ++k) finish(q, b[k], ln[k], common, acc[k], o, out + k * kLanes);
}

// Blocks [begin, begin + count); block k's results go to o.out + k * kLanes.
[[gnu::always_inline]] inline void all_dots(const float* q, size_t qn, const BlockView* blocks,
                                            size_t begin, size_t count, const Output& o) {
  size_t k = begin;
  size_t end = begin + count;
  float* out = o.out;
  for (; k + 4 <= end; k += 4) blocks_dots<4>(q, qn, blocks + k, o, out + k * kLanes);
  for (; k < end; ++k) blocks_dots<1>(q, qn, blocks + k, o, out + k * kLanes);
}

using Kernel = void (*)(const float*, size_t, const BlockView*, size_t, size_t, const Output&);

[[gnu::target("avx512f")]] void dots_avx512(const float* q, size_t qn, const BlockView* blocks,
                                            size_t begin, size_t count, const Output& o) {
  all_dots(q, qn, blocks, begin, count, o);
}

[[gnu::target("avx2")]] void dots_avx2(const float* q, size_t qn, const BlockView* blocks,
                                       size_t begin, size_t count, const Output& o) {
  all_dots(q, qn, blocks, begin, count, o);
}

void dots_baseline(const float* q, size_t qn, const BlockView* blocks, size_t begin,
                   size_t count, const Output& o) {
  all_dots(q, qn, blocks, begin, count, o);
}

Kernel pick_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &dots_avx512;
  if (__builtin_cpu_supports("avx2")) return &dots_avx2;
  return &dots_baseline;
}

const Kernel kernel = pick_kernel();

}  // namespace

constexpr size_t kHugePage = size_t{2} << 20;

EmbeddingBlocks::Arena::Arena(const Arena& other) {
  reserve(other.used_);
  if (other.used_) std::memcpy(data_, other.data_, other.used_ * sizeof(float));
  used_ = other.used_;
}

EmbeddingBlocks::Arena& EmbeddingBlocks::Arena::operator=(const Arena& other) {
  if (this != &other) *this = Arena(other);
  return *this;
}

EmbeddingBlocks::Arena::Arena(Arena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      used_(std::exchange(other.used_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

EmbeddingBlocks::Arena& EmbeddingBlocks::Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

EmbeddingBlocks::Arena::~Arena() { release(); }

void EmbeddingBlocks::Arena::release() noexcept {
  if (mapped_) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  used_ = capacity_ = mapped_ = 0;
}

void EmbeddingBlocks::Arena::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n > (std::numeric_limits<size_t>::max() - kHugePage) / (2 * sizeof(float))) {
    throw std::bad_alloc();
  }
  size_t cap = std::max({n, capacity_ * 2, size_t{1024}});
  size_t bytes = cap * sizeof(float);
  float* fresh = nullptr;
  size_t mapped = 0;
  if (bytes >= kHugePage) {
    // Huge pages need 2 MiB alignment: map one more and trim both ends to it.
    bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto raw = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = (raw + kHugePage - 1) / kHugePage * kHugePage;
    if (start > raw) munmap(p, start - raw);
    if (uintptr_t tail = raw + bytes + kHugePage - (start + bytes)) {
      munmap(reinterpret_cast<void*>(start + bytes), tail);
    }
    fresh = reinterpret_cast<float*>(start);
#ifdef MADV_HUGEPAGE
    madvise(fresh, bytes, MADV_HUGEPAGE);  // advice only: small pages work as well
#endif
    mapped = bytes;
  } else {
    bytes = (bytes + 63) / 64 * 64;
    fresh = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (!fresh) throw std::bad_alloc();
  }
  if (used_) std::memcpy(fresh, data_, used_ * sizeof(float));
  size_t used = used_;
  release();
  data_ = fresh;
  used_ = used;
  capacity_ = bytes / sizeof(float);
  mapped_ = mapped;
}

size_t EmbeddingBlocks::Arena::append(size_t n) {
  if (n > std::numeric_limits<size_t>::max() / 2 - used_) throw std::bad_alloc();
  reserve(used_ + n);
  size_t at = used_;
  std::memset(data_ + at, 0, n * sizeof(float));
  used_ += n;
  return at;
}

void EmbeddingBlocks::fit_rows(Block& b, size_t rows) {
  if (rows <= b.rows) return;
  if (rows > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  // Existing rows keep their place in the block: the layout is row-major, so growing only
  // appends. The last block in the arena grows where it is; any other moves to the end.
  size_t old = b.rows * kLanes;
  size_t want = rows * kLanes;
  if (b.offset + old == arena_.used()) {
    arena_.append(want - old);
  } else {
    size_t at = arena_.append(want);
    if (old) std::memcpy(arena_.data() + at, arena_.data() + b.offset, old * sizeof(float));
    b.offset = at;
    wasted_ += old;
  }
  b.rows = rows;
  if (wasted_ > size_t{1} << 16 && wasted_ > arena_.used() / 2) compact();
}

void EmbeddingBlocks::compact() {
  size_t live = arena_.used() - wasted_;
  Arena fresh;
  fresh.reserve(live);
  for (Block& b : blocks_) {
    size_t n = b.rows * kLanes;
    size_t at = fresh.append(n);
    if (n) std::memcpy(fresh.data() + at, rows_of(b), n * sizeof(float));
    b.offset = at;
  }
  arena_ = std::move(fresh);
  wasted_ = 0;
}

void EmbeddingBlocks::drop_last_block() {
  const Block& b = blocks_.back();
  if (b.offset + b.rows * kLanes == arena_.used()) {
    arena_.truncate(b.offset);
  } else {
    wasted_ += b.rows * kLanes;
  }
  blocks_.pop_back();
}

void EmbeddingBlocks::write(size_t pos, Vec v) {
  Block& b = blocks_[pos / kLanes];
  size_t lane = pos % kLanes;
  fit_rows(b, v.size());
  float* rows = rows_of(b);
  for (size_t i = 0; i < v.size(); ++i) rows[i * kLanes + lane] = v[i];
  b.len[lane] = static_cast<uint32_t>(v.size());
  b.norm[lane] = norm(v);
}

void EmbeddingBlocks::push_back(Vec v) {
  if (size_ % kLanes == 0) {
    Block b;
    b.offset = arena_.used();
    blocks_.push_back(b);
  }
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
  tail.norm[last % kLanes] = 0;
  --size_;
  if (size_ % kLanes == 0) drop_last_block();
}

void EmbeddingBlocks::clear() {
  blocks_.clear();
  arena_ = Arena();
  wasted_ = 0;
  size_ = 0;
}

std::vector<float> EmbeddingBlocks::get(size_t pos) const {
  const Block& b = blocks_[pos / kLanes];
  size_t lane = pos % kLanes;
  std::vector<float> v(b.len[lane]);
  const float* rows = rows_of(b);
  for (size_t i = 0; i < v.size(); ++i) v[i] = rows[i * kLanes + lane];
  return v;
}

void EmbeddingBlocks::dots(Vec q, float* out) const { scan(q, out, false); }

void EmbeddingBlocks::cosines(Vec q, float* out) const { scan(q, out, true); }

void EmbeddingBlocks::scan(Vec q, float* out, bool cosine) const {
  if (size_ == 0) return;
  std::vector<BlockView> views;
  views.reserve(blocks_.size());
  size_t bytes = 0;
  for (size_t k = 0; k < blocks_.size(); ++k) {
    size_t active = std::min(kLanes, size_ - k * kLanes);
    const Block& b = blocks_[k];
    views.push_back({rows_of(b), b.len.data(), b.norm.data(), active});
    bytes += b.rows * kLanes * sizeof(float);
  }
  Output o{out, cosine, cosine ? norm(q) : 0.0f};
  // A large scan is bound by memory bandwidth, which one core rarely saturates: share the
  // blocks between a few threads. Each lane is still summed by one thread in index order, so
  // the results do not depend on how the blocks were shared.
  size_t threads = std::max<size_t>(
      1, std::min<size_t>({std::thread::hardware_concurrency(), bytes / kBytesPerThread,
                           kMaxThreads}));
  size_t slice = std::max<size_t>(4, kBytesPerSlice / std::max<size_t>(1, bytes / views.size()));
  struct Scan {
    Vec q;
    const BlockView* views;
    const Output* o;
  } job{q, views.data(), &o};
  parallel_scan(
      views.size(), slice, threads,
      [](void* ctx, size_t begin, size_t end) {
        auto* s = static_cast<Scan*>(ctx);
        kernel(s->q.data(), s->q.size(), s->views, begin, end - begin, *s->o);
      },
      &job);
}

}  // namespace bw::rag
