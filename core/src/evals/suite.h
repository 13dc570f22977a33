// Suite-level results. The library runs no suites itself; these are the records a runner
// fills in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evals/evaluators.h"

namespace bw::evals {

struct SuiteStats {
  uint64_t total = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
  double avg_score = 0.0;
  double pass_rate = 0.0;  // stored as given, not derived from the counts
  uint64_t duration_ms = 0;
};

struct SuiteResult {
  std::vector<EvalResult> results;
  SuiteStats stats;

  bool all_passed() const { return stats.passed == stats.total; }
};

std::string repr(const SuiteStats& s);
std::string repr(const SuiteResult& r);

}  // namespace bw::evals
