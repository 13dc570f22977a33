// A managed conversation that can shrink itself when its token estimate exceeds a budget:
// the oldest messages are dropped, or replaced by a plain-text digest built locally (no
// model is called). Adding messages never compacts; only compact() does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conversation/config.h"
#include "conversation/managed.h"

namespace bw {

struct CompactionResult {
  std::optional<std::string> summary;
  size_t messages_removed = 0;
  uint64_t tokens_before = 0;
  uint64_t tokens_after = 0;
};

class CompactingConversation : public ManagedConversation {
 public:
  CompactingConversation() = default;
  explicit CompactingConversation(ConversationConfig config) : config_(config) {}

  const ConversationConfig& config() const { return config_; }
  const std::vector<std::string>& summaries() const { return summaries_; }

  bool needs_compaction() const { return estimated_tokens() > config_.max_tokens; }
  // Nothing when the estimate is within max_tokens. One step only: the result may still be
  // over budget (the kept messages alone may be large).
  std::optional<CompactionResult> compact();
  // Replaces all but the preserve_recent newest messages by a digest, which is returned and
  // kept in summaries(); nothing when there is nothing older to replace.
  std::optional<std::string> compact_with_summary();

  // A system message carrying the digests comes first when there are any.
  std::vector<Message> messages() const;

 private:
  ConversationConfig config_;
  std::vector<std::string> summaries_;
};

// The digest of `messages`: a header line, then one line per message with content, each
// content cut to 200 bytes (at a character boundary) with "..." appended when longer.
std::string digest_messages(const std::vector<TrackedMessage>& messages, size_t count);

}  // namespace bw
