// The blocked dot-product scan must agree bit for bit with the sequential reference on every
// lane, whatever the mix of embedding lengths, and the index must keep its positions straight
// through replacements and swap-removals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "rag/embedding_blocks.h"
#include "rag/index.h"
#include "rag/vector.h"

namespace bw::rag {
namespace {

std::vector<float> random_vec(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

TEST(VectorBlocks, DotsMatchTheSequentialSumBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> len(0, 40);
  for (size_t qn : {0u, 1u, 17u, 33u, 48u}) {
    EmbeddingBlocks blocks;
    std::vector<std::vector<float>> docs;
    for (size_t i = 0; i < 53; ++i) {  // several blocks and a partial last one
      docs.push_back(random_vec(rng, i % 5 == 0 ? 33 : len(rng)));
      if (i % 7 == 3) std::fill(docs.back().begin(), docs.back().end(), 0.0f);  // zero norm
      blocks.push_back(docs.back());
    }
    std::vector<float> q = random_vec(rng, qn);
    std::vector<float> out(docs.size());
    std::vector<float> cos(docs.size());
    blocks.dots(q, out.data());
    blocks.cosines(q, cos.data());
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(bits(out[i]), bits(dot_product(q, docs[i])))
          << "query length " << qn << ", document " << i;
      EXPECT_EQ(bits(cos[i]), bits(cosine_similarity(q, docs[i])))
          << "query length " << qn << ", document " << i;
    }
  }
}

TEST(VectorBlocks, AScanSplitAcrossThreadsGivesTheSameSums) {
  // Large enough (about 37 MB) for the scan to be shared between threads where there are
  // several cores.
  std::mt19937 rng(13);
  EmbeddingBlocks blocks;
  std::vector<std::vector<float>> docs;
  for (size_t i = 0; i < 24'007; ++i) {
    docs.push_back(random_vec(rng, 384));
    blocks.push_back(docs.back());
  }
  std::vector<float> q = random_vec(rng, 384);
  std::vector<float> out(docs.size());
  blocks.dots(q, out.data());
  for (size_t i = 0; i < docs.size(); i += 97) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(dot_product(q, docs[i])));
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(out.back()),
            std::bit_cast<uint32_t>(dot_product(q, docs.back())));
  // Every document, in every slice the threads took, including the partial last block.
  std::vector<float> cos(docs.size());
  blocks.cosines(q, cos.data());
  for (size_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(bits(cos[i]), bits(cosine_similarity(q, docs[i]))) << "document " << i;
  }
}

TEST(VectorBlocks, SwapRemoveAndReplaceKeepTheRightColumns) {
  std::mt19937 rng(11);
  EmbeddingBlocks blocks;
  std::vector<std::vector<float>> docs;
  for (size_t i = 0; i < 35; ++i) {
    docs.push_back(random_vec(rng, 8 + i % 3));
    blocks.push_back(docs.back());
  }
  // A longer embedding grows its block; stale values of the old ones must stay masked.
  docs[3] = random_vec(rng, 64);
  blocks.assign(3, docs[3]);
  docs[20] = random_vec(rng, 2);
  blocks.assign(20, docs[20]);
  for (size_t pos : {0u, 33u, 15u, 31u}) {
    blocks.swap_remove(pos);
    docs[pos] = docs.back();
    docs.pop_back();
  }
  ASSERT_EQ(blocks.size(), docs.size());
  std::vector<float> q = random_vec(rng, 64);
  std::vector<float> out(docs.size());
  std::vector<float> cos(docs.size());
  blocks.dots(q, out.data());
  blocks.cosines(q, cos.data());  // the norms move with their embeddings
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(blocks.get(i), docs[i]);
    EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(dot_product(q, docs[i])));
    EXPECT_EQ(bits(cos[i]), bits(cosine_similarity(q, docs[i])));
  }
}

TEST(VectorBlocks, GrowingBlocksMoveAndTheStorageIsCompacted) {
  // Blocks live one after another in shared storage: a block other than the last one that
  // needs more rows moves to the end, and the space left behind is reclaimed from time to time.
  std::mt19937 rng(19);
  EmbeddingBlocks blocks;
  std::vector<std::vector<float>> docs;
  for (size_t i = 0; i < 40; ++i) {
    docs.push_back(random_vec(rng, 8));
    blocks.push_back(docs.back());
  }
  for (size_t len = 100; len <= 3000; len += 100) {
    size_t pos = (len / 100) % 3 * 16 + len % 7;  // a lane in each of the three blocks in turn
    docs[pos] = random_vec(rng, len);
    blocks.assign(pos, docs[pos]);
  }
  blocks.swap_remove(5);
  docs[5] = docs.back();
  docs.pop_back();
  EmbeddingBlocks copy = blocks;
  for (const EmbeddingBlocks* b : {&blocks, &copy}) {
    std::vector<float> q = random_vec(rng, 3000);
    std::vector<float> cos(docs.size());
    b->cosines(q, cos.data());
    for (size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ(b->get(i), docs[i]) << "document " << i;
      ASSERT_EQ(bits(cos[i]), bits(cosine_similarity(q, docs[i]))) << "document " << i;
    }
  }
  blocks.clear();
  blocks.push_back(docs[0]);
  EXPECT_EQ(blocks.get(0), docs[0]);
}

TEST(VectorFunctions, SignedZerosAndUnequalLengths) {
  std::vector<float> e;
  std::vector<float> v12 = {1, 2};
  EXPECT_TRUE(std::signbit(dot_product(e, v12)));
  EXPECT_TRUE(std::signbit(euclidean_distance(e, e)));
  EXPECT_EQ(dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0, 5}, std::vector<float>{1, 0}),
            1.0f / std::sqrt(26.0f));
  EXPECT_EQ(cosine_similarity(v12, e), 0.0f);
  EXPECT_FALSE(std::signbit(cosine_similarity(v12, e)));
}

TEST(VectorIndexRanking, NaNScoresComeLastAndNeverFailTheSearch) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  VectorIndex index;
  index.add(EmbeddedDocument::make("nan", "", {nan, 1}));
  index.add(EmbeddedDocument::make("low", "", {0, 1}));
  index.add(EmbeddedDocument::make("high", "", {1, 0}));
  index.add(EmbeddedDocument::make("also-high", "", {2, 0}));
  std::vector<float> q = {1, 0};
  auto r = index.search(q, 10);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].document.id, "high");  // ties keep list order
  EXPECT_EQ(r[1].document.id, "also-high");
  EXPECT_EQ(r[2].document.id, "low");
  EXPECT_EQ(r[3].document.id, "nan");
  EXPECT_TRUE(std::isnan(r[3].score));
  EXPECT_EQ(index.search_with_threshold(q, 10, -1.0f).size(), 3u);
  EXPECT_EQ(index.search(q, 1).front().document.id, "high");
}

}  // namespace
}  // namespace bw::rag
