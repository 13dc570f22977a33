#include "evals/suite.h"

#include <fmt/format.h>

#include <cmath>

namespace bw::evals {

std::string repr(const SuiteStats& s) {
  // Spelled like the module's other float texts rather than fmt's "nan".
  std::string avg = std::isnan(s.avg_score) ? "NaN" : fmt::format("{:.2f}", s.avg_score);
  return fmt::format("SuiteStats(passed={}/{}, avg_score={}, duration={}ms)", s.passed, s.total,
                     avg, s.duration_ms);
}

std::string repr(const SuiteResult& r) {
  return fmt::format("SuiteResult(passed={}/{}, all_passed={})", r.stats.passed, r.stats.total,
                     r.all_passed() ? "true" : "false");
}

}  // namespace bw::evals
