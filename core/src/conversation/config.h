// Settings of a compacting conversation.
#pragma once

#include <cstdint>
#include <string_view>

namespace bw {

// Compaction tells only KeepRecent (drop the oldest messages) from the others, which all
// replace the oldest messages with a local digest.
enum class SummarizationStrategy : uint8_t {
  kKeepRecent,
  kSummarize,
  kChunkedSummary,
  kPreserveSystem,
};

std::string_view variant_name(SummarizationStrategy s);

struct ConversationConfig {
  uint64_t max_tokens = 8000;       // compaction threshold
  uint64_t target_tokens = 4000;    // kept for callers; no operation reads it
  uint64_t preserve_recent = 4;     // newest messages a compaction keeps
  SummarizationStrategy strategy = SummarizationStrategy::kSummarize;
};

}  // namespace bw
