// Splits a server-sent event stream that arrives in arbitrary byte blocks into events.
//
// The body is decoded as one UTF-8 stream with invalid sequences replaced by U+FFFD; the
// bytes of a character cut by a block boundary are held back for the next block. Lines end
// with LF or CRLF; a blank line ends an event. Pure: bytes in, events out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bw::mcp {

struct SseEvent {
  std::string type;               // the "event:" field, empty when absent
  std::vector<std::string> data;  // each "data:" line's value, trimmed, in order
};

class SseParser {
 public:
  // Calls `on_event(SseEvent&&)` for every event the block completes.
  template <class OnEvent>
  void feed(std::string_view block, OnEvent&& on_event) {
    const size_t searched = text_.size();  // holds no line feed
    decode(block);
    size_t pos = 0;
    for (size_t nl, from = searched; (nl = text_.find('\n', from)) != std::string::npos;
         pos = from = nl + 1) {
      std::string_view line(text_.data() + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (!event_.data.empty() || !event_.type.empty()) on_event(std::move(event_));
        event_ = SseEvent{};
      } else {
        take_line(line);
      }
    }
    text_.erase(0, pos);
  }

  // Bytes buffered for an unfinished line (for bounding memory).
  size_t buffered() const { return text_.size(); }

 private:
  void decode(std::string_view block);
  void take_line(std::string_view line);

  std::string held_;  // first bytes of a character the next block completes
  std::string text_;  // decoded text not yet ended by a line feed
  SseEvent event_;    // the event being read
};


}  // namespace bw::mcp
