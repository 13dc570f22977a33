/*
 * Names each summarization strategy for display; a value outside the four enumerators falls back
 * to "Summarize", the default strategy's name.
 */
#include "conversation/config.h"

namespace bw {

std::string_view variant_name(SummarizationStrategy s) {
  switch (s) {
    case SummarizationStrategy::kKeepRecent:
      return "KeepRecent";
    case SummarizationStrategy::kSummarize:
      return "Summarize";
    case SummarizationStrategy::kChunkedSummary:
      return "ChunkedSummary";
    case SummarizationStrategy::kPreserveSystem:
      return "PreserveSystem";
  }
  return "Summarize";
}

}  // namespace bw
