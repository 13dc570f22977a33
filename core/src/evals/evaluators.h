// The outcome of evaluating one output: passed or failed, a score in [0, 1] and a reason.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace bw::evals {

struct EvalResult {
  bool passed = false;
  double score = 0.0;
  std::optional<std::string> reason;
  MetadataMap metadata;

  static EvalResult pass() { return EvalResult{true, 1.0, std::nullopt, {}}; }
  static EvalResult fail(std::string reason) { return EvalResult{false, 0.0, std::move(reason), {}}; }
  // Passes when `score` >= 0.5 as given; the stored score is then clamped into [0, 1]
  // (a NaN score fails and is stored as 0). A passing partial result keeps its reason.
  static EvalResult partial(std::string reason, double score);
};

std::string repr(const EvalResult& r);

}  // namespace bw::evals
