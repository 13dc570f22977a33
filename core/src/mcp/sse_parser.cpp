/*
 * Decodes byte blocks into text_ for feed() to split, and reads "data:" and "event:" lines into
 * the event being built; other fields are ignored.
 */
#include "mcp/sse_parser.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace bw::mcp {

void SseParser::decode(std::string_view block) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(block);
    block = joined;
    held_.clear();
  }
  size_t unfinished = text::append_lossy(text_, block);
  // The trailing bytes of a character cut by the block's end wait in held_, and the next call puts
  // them in front of its block.
  if (unfinished > 0) held_.assign(block.substr(block.size() - unfinished));
}

void SseParser::take_line(std::string_view line) {
  if (line.starts_with("data:")) {
    event_.data.emplace_back(text::trim_ascii(line.substr(5)));
  } else if (line.starts_with("event:")) {
    event_.type = std::string(text::trim_ascii(line.substr(6)));
  }
}

}  // namespace bw::mcp
