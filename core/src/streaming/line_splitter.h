// Splits a response body that arrives in arbitrary byte blocks into lines of UTF-8 text.
//
// The body is decoded as one UTF-8 stream: the bytes of a character cut by a block boundary
// are held back (at most three) and completed by the next block. Pure: bytes in, lines out.
// Not thread-safe; one splitter belongs to one body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace bw::streaming {

class LineSplitter {
 public:
  // Feeds the next block. Calls `on_line(std::string_view)` for each line the block
  // completes, line feed included; the view is valid for that call only. When the block,
  // joined to the held-back bytes, is not valid UTF-8, nothing is emitted, the block and the
  // held-back bytes are dropped, and the result is the decoder's description of the fault.
  template <class OnLine>
  std::optional<std::string> feed(std::string_view block, OnLine&& on_line);

  // Text received after the last line feed (the body's last line when it has no line feed).
  std::string_view rest() const { return pending_; }
  // Bytes of an unfinished character: at the end of the body they are a fault.
  std::optional<std::string> unfinished_character() const;
  // Forgets the partial line and any held-back bytes.
  void clear() {
    pending_.clear();
    held_.clear();
  }

 private:
  template <class OnLine>
  void split(std::string_view text, OnLine& on_line);

  std::string pending_;  // decoded text not yet ended by a line feed
  std::string held_;     // first bytes of a character the next block completes
};

template <class OnLine>
std::optional<std::string> LineSplitter::feed(std::string_view block, OnLine&& on_line) {
  std::string joined;
  std::string_view text = block;
  if (!held_.empty()) {
    joined.reserve(held_.size() + block.size());
    joined.append(held_).append(block);
    text = joined;
    held_.clear();
  }
  if (auto fault = text::find_utf8_fault(text)) {
    if (fault->error_len) return text::describe(*fault);
    // Only the tail is unfinished: everything before it is valid.
    held_.assign(text.substr(fault->valid_up_to));
    text = text.substr(0, fault->valid_up_to);
  }
  split(text, on_line);
  return std::nullopt;
}

template <class OnLine>
void LineSplitter::split(std::string_view text, OnLine& on_line) {
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    std::string_view piece = text.substr(pos, nl + 1 - pos);
    if (pending_.empty()) {
      on_line(piece);  // the common case: the whole line is in this block, no copy
    } else {
      pending_.append(piece);
      on_line(std::string_view(pending_));
      pending_.clear();
    }
  }
  pending_.append(text.substr(pos));
}

}  // namespace bw::streaming
