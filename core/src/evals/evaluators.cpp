/*
 * Builds partial results and renders results as one-line text, adding the reason only for
 * failures.
 */
#include "evals/evaluators.h"

#include <algorithm>
#include <cmath>

#include "text/number_format.h"

namespace bw::evals {

EvalResult EvalResult::partial(std::string reason, double score) {
  // Judged on the raw score: 1.5 passes and is stored as 1.0, while NaN compares false and fails.
  bool passed = score >= 0.5;
  double stored = std::isnan(score) ? 0.0 : std::clamp(score, 0.0, 1.0);
  return EvalResult{passed, stored, std::move(reason), {}};
}

std::string repr(const EvalResult& r) {
  std::string score = text::format_display(r.score);
  if (r.passed) return "EvalResult(passed, score=" + score + ")";
  return "EvalResult(failed, score=" + score + ", reason='" + r.reason.value_or("") + "')";
}

}  // namespace bw::evals
