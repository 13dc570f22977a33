/*
 * Implements compaction. digest_messages renders the oldest messages as text, compact_with_summary
 * replaces them with that digest and records it in summaries_, and compact picks plain dropping or
 * the digest path by strategy. messages() then puts the recorded digests in front of the inherited
 * list. The system message is never dropped and still counts toward the estimate.
 */
#include "conversation/compacting.h"

#include "text/utf8.h"

namespace bw {

std::string digest_messages(const std::vector<TrackedMessage>& messages, size_t count) {
  constexpr size_t kMaxContent = 200;
  std::string digest = "[Previous conversation summary]\n";
  for (size_t i = 0; i < count && i < messages.size(); ++i) {
    const Message& m = messages[i].message;
    // Messages without content are skipped but still use up one of the `count` positions.
    if (!m.content) continue;
    const std::string_view label = m.role == "assistant" ? "Assistant"
                                   : m.role == "user"    ? "User"
                                                         : std::string_view(m.role);
    digest.append("- ").append(label).append(": ");
    // The limit is in bytes; utf8_prefix keeps the cut on a character boundary, so the kept text
    // can be shorter than 200 bytes.
    if (m.content->size() > kMaxContent) {
      digest.append(text::utf8_prefix(*m.content, kMaxContent)).append("...");
    } else {
      digest.append(*m.content);
    }
    digest.push_back('\n');
  }
  return digest;
}

std::optional<std::string> CompactingConversation::compact_with_summary() {
  const size_t n = messages_.size();
  // With preserve_recent 4 and 10 messages, 6 are digested and erased; with 4 or fewer messages
  // nothing changes.
  if (config_.preserve_recent >= n) return std::nullopt;
  const size_t drop = n - static_cast<size_t>(config_.preserve_recent);
  // Built before the erase below, because it reads the very messages that are about to be removed.
  std::string digest = digest_messages(messages_, drop);
  summaries_.push_back(digest);
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<ptrdiff_t>(drop));
  return digest;
}

std::optional<CompactionResult> CompactingConversation::compact() {
  const uint64_t before = estimated_tokens();
  if (before <= config_.max_tokens) return std::nullopt;
  CompactionResult result;
  result.tokens_before = before;
  const size_t n = messages_.size();
  if (config_.strategy == SummarizationStrategy::kKeepRecent) {
    if (config_.preserve_recent < n) {
      const size_t drop = n - static_cast<size_t>(config_.preserve_recent);
      messages_.erase(messages_.begin(), messages_.begin() + static_cast<ptrdiff_t>(drop));
      result.messages_removed = drop;
    }
  } else {
    result.summary = compact_with_summary();
    // Taken from the change in size, so it is 0 when compact_with_summary found nothing to
    // replace.
    result.messages_removed = n - messages_.size();
  }
  result.tokens_after = estimated_tokens();
  return result;
}

std::vector<Message> CompactingConversation::messages() const {
  std::vector<Message> out;
  if (!summaries_.empty()) {
    std::string content = "Previous conversation context:\n";
    for (size_t i = 0; i < summaries_.size(); ++i) {
      if (i) content += "\n\n";
      content += summaries_[i];
    }
    // This digest message comes before the inherited list, which starts with its own system
    // message when one is set, so two system messages can appear.
    out.push_back(Message::system(std::move(content)));
  }
  std::vector<Message> rest = ManagedConversation::messages();
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace bw
