// An in-memory chat history with a rough token estimate per message.
//
// Not synchronised: the owner serialises access (the Python wrapper holds the GIL).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "types/chat.h"

namespace bw {

struct TrackedMessage {
  Message message;
  uint64_t tokens = 0;

  // floor((role bytes + content bytes) / 4) + 1, fixed when the message is added.
  static TrackedMessage track(Message m);
};

class ManagedConversation {
 public:
  void set_system(Message m) { system_ = TrackedMessage::track(std::move(m)); }
  void add_message(Message m) { messages_.push_back(TrackedMessage::track(std::move(m))); }

  // Sum over the list plus the system message, when there is one.
  uint64_t estimated_tokens() const;
  // The system message first, then the list in order.
  std::vector<Message> messages() const;
  void clear(bool keep_system);

  size_t len() const { return messages_.size(); }
  bool is_empty() const { return messages_.empty(); }

 protected:
  std::vector<TrackedMessage> messages_;
  std::optional<TrackedMessage> system_;
};

}  // namespace bw
