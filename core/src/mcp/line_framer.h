// Splits a byte stream that arrives in arbitrary blocks into lines ended by "\n" (the line
// feed is not part of the line; a "\r" before it is). A line longer than the maximum cannot be
// a message we could use: it is skipped whole, never buffered beyond the maximum. Pure: bytes
// in, lines out; the MCP stdio transport feeds it what the child writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw::mcp {

class LineFramer {
 public:
  static constexpr size_t kDefaultMaxLine = size_t{256} << 20;

  explicit LineFramer(size_t max_line = kDefaultMaxLine) : max_(max_line) {}

  // Calls on_line(std::string_view) for each line that `block` completes, in order.
  template <class OnLine>
  void feed(std::string_view block, OnLine&& on_line);
  // The end of the stream: a last line needs no line feed.
  template <class OnLine>
  void finish(OnLine&& on_line);

  // Bytes held for an unfinished line (at most the maximum).
  size_t buffered() const { return line_.size(); }

 private:
  size_t max_;
  std::string line_;       // the unfinished line's bytes so far
  bool skipping_ = false;  // inside an overlong line, until its line feed
};

template <class OnLine>
void LineFramer::feed(std::string_view block, OnLine&& on_line) {
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view piece = block.substr(0, nl);
    if (!skipping_ && line_.size() + piece.size() > max_) {
      line_.clear();
      skipping_ = true;
    }
    if (nl == std::string_view::npos) {
      if (!skipping_) line_.append(piece);
      return;
    }
    if (!skipping_) {
      if (line_.empty()) {
        on_line(piece);  // the common case: the whole line is in this block, no copy
      } else {
        line_.append(piece);
        on_line(std::string_view(line_));
      }
    }
    line_.clear();
    skipping_ = false;
    block.remove_prefix(nl + 1);
  }
}

template <class OnLine>
void LineFramer::finish(OnLine&& on_line) {
  if (!skipping_ && !line_.empty()) on_line(std::string_view(line_));
  line_.clear();
  skipping_ = false;
}

}  // namespace bw::mcp
