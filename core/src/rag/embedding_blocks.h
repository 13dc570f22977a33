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

  size_t length(size_t pos) const { return blocks_[pos / kLanes].len[pos % kLanes]; }
  std::vector<float> get(size_t pos) const;

  // out[p] = dot_product(q, embedding p) for every position p, bit for bit.
  void dots(Vec q, float* out) const;

 private:
  struct Block {
    size_t rows = 0;
    std::vector<float> data;  // rows × kLanes
    std::array<uint32_t, kLanes> len{};
  };
  static void fit_rows(Block& b, size_t rows);
  void write(size_t pos, Vec v);

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace bw::rag
