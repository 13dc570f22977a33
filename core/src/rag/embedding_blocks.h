// Embeddings stored column-wise in blocks of kLanes documents.
//
// Row i of a block holds element i of each of its kLanes documents side by side, so a scan
// computes kLanes dot products at once with vector instructions while each lane remains a
// plain sequential sum in index order (vectorised across documents, never across one sum).
// A block's rows cover its longest embedding; lanes with shorter embeddings are masked past
// their own length, so stale or padding values never reach a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rag/vector.h"

namespace bw::rag {

class EmbeddingBlocks {
 public:
  static constexpr size_t kLanes = 16;

  size_t size() const { return size_; }
  void push_back(Vec v);
  // Replaces the embedding at `pos` (< size()).
  void assign(size_t pos, Vec v);
  // Moves the last embedding into `pos` and drops the last position.
  void swap_remove(size_t pos);
  void clear();

  size_t stored_bytes() const { return (arena_.used() - wasted_) * sizeof(float); }
  size_t length(size_t pos) const { return blocks_[pos / kLanes].len[pos % kLanes]; }
  std::vector<float> get(size_t pos) const;

  // out[p] = dot_product(q, embedding p) for every position p, bit for bit.
  void dots(Vec q, float* out) const;
  // out[p] = cosine_similarity(q, embedding p) for every position p, bit for bit.
  void cosines(Vec q, float* out) const;

 private:
  // Storage for all blocks, one after another. Large arenas are mapped on their own and asked
  // for huge pages: a scan touches every page, and with small pages the address translations
  // take a noticeable share of it (most of all in a virtual machine).
  class Arena {
   public:
    Arena() = default;
    Arena(const Arena& other);
    Arena& operator=(const Arena& other);
    Arena(Arena&& other) noexcept;
    Arena& operator=(Arena&& other) noexcept;
    ~Arena();

    float* data() const { return data_; }
    size_t used() const { return used_; }
    // Appends n zeroed floats and returns their offset.
    size_t append(size_t n);
    void truncate(size_t used) { used_ = used; }
    // Room for n floats in all.
    void reserve(size_t n);

   private:
    void release() noexcept;

    float* data_ = nullptr;
    size_t used_ = 0;      // floats
    size_t capacity_ = 0;  // floats
    size_t mapped_ = 0;    // bytes of a mapping of our own, 0 for the heap
  };

  struct Block {
    size_t offset = 0;  // in the arena
    size_t rows = 0;    // rows × kLanes floats
    std::array<uint32_t, kLanes> len{};
    std::array<float, kLanes> norm{};  // of each lane's embedding, 0 for unused lanes
  };
  float* rows_of(const Block& b) const { return arena_.data() + b.offset; }
  void fit_rows(Block& b, size_t rows);
  void drop_last_block();
  void compact();
  void write(size_t pos, Vec v);
  void scan(Vec q, float* out, bool cosine) const;

  std::vector<Block> blocks_;
  Arena arena_;
  size_t wasted_ = 0;  // floats of the arena left behind by blocks that moved
  size_t size_ = 0;
};

}  // namespace bw::rag
