/*
 * Implements the managed conversation's token bookkeeping, its flattened message list and
 * clearing.
 */
#include "conversation/managed.h"

namespace bw {

TrackedMessage TrackedMessage::track(Message m) {
  const uint64_t bytes = m.role.size() + (m.content ? m.content->size() : 0);
  // For role "user" and 10 content bytes: (4 + 10) / 4 + 1 = 4 tokens; a message without content
  // still costs at least 1.
  return TrackedMessage{std::move(m), bytes / 4 + 1};
}

uint64_t ManagedConversation::estimated_tokens() const {
  uint64_t total = system_ ? system_->tokens : 0;
  for (const auto& m : messages_) total += m.tokens;
  return total;
}

std::vector<Message> ManagedConversation::messages() const {
  std::vector<Message> out;
  out.reserve(messages_.size() + 1);
  if (system_) out.push_back(system_->message);
  for (const auto& m : messages_) out.push_back(m.message);
  return out;
}

void ManagedConversation::clear(bool keep_system) {
  messages_.clear();
  // With keep_system set, the system message and its token count stay in the estimate.
  if (!keep_system) system_.reset();
}

}  // namespace bw
