// Vector arithmetic on 32-bit floats.
//
// Every operation is done in 32-bit floating point and every sum accumulates in index order
// starting from negative zero, one rounded multiply and one rounded add per element (never
// fused), so results are reproducible bit for bit. Vectors of different lengths are no error:
// where elements are paired, the extra elements of the longer vector are ignored.
#pragma once

#include <span>
#include <vector>

namespace bw::rag {

using Vec = std::span<const float>;

// Sum of a[i] × b[i] over the shared prefix; -0.0 when either vector is empty.
float dot_product(Vec a, Vec b);
// dot ÷ (‖a‖ × ‖b‖), the dot product over the shared prefix and each norm over its whole
// vector; 0 when b is empty or either norm is 0.
float cosine_similarity(Vec a, Vec b);
// Square root of the sum of (a[i] − b[i])² over the shared prefix; -0.0 when either is empty.
float euclidean_distance(Vec a, Vec b);
// Each element divided by ‖v‖; all zeros (same length) when ‖v‖ is 0.
std::vector<float> normalize(Vec v);
// Square root of the sum of squares; -0.0 for an empty vector.
float norm(Vec v);

// cosine_similarity(a, b) from a dot product over the shared prefix and both norms.
inline float cosine_from(float dot, float norm_a, float norm_b, bool b_empty) {
  if (b_empty || norm_a == 0 || norm_b == 0) return 0;
  return dot / (norm_a * norm_b);
}

}  // namespace bw::rag
