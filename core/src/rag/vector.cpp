/*
 * Simple float loops implement the vector helpers, each sum accumulating in index order from -0.0.
 * Paired loops stop at the shorter length, and cosine_similarity builds on cosine_from.
 */
#include "rag/vector.h"

#include <algorithm>
#include <cmath>

namespace bw::rag {

float dot_product(Vec a, Vec b) {
  size_t n = std::min(a.size(), b.size());
  float acc = -0.0f;
  for (size_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
}

float norm(Vec v) {
  float acc = -0.0f;
  for (float x : v) acc += x * x;
  return std::sqrt(acc);
}

float cosine_similarity(Vec a, Vec b) {
  // An empty b returns 0 here. An empty a reaches cosine_from with a norm of -0.0, which compares
  // equal to 0, so that also gives 0.
  if (b.empty()) return 0;
  return cosine_from(dot_product(a, b), norm(a), norm(b), false);
}

float euclidean_distance(Vec a, Vec b) {
  size_t n = std::min(a.size(), b.size());
  float acc = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    acc += d * d;
  }
  return std::sqrt(acc);
}

std::vector<float> normalize(Vec v) {
  float n = norm(v);
  std::vector<float> out(v.size(), 0.0f);
  if (n == 0) return out;
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / n;
  return out;
}

}  // namespace bw::rag
