#include "mcp/sse_parser.h"

#include "streaming/utf8.h"

namespace bw::mcp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the valid UTF-8 of `bytes` to `out`, replacing invalid sequences; returns the
// length of an unfinished character at the end (0 when none), which is not appended.
size_t append_lossy(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto fault = streaming::find_utf8_fault(bytes);
    if (!fault) {
      out.append(bytes);
      return 0;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    if (!fault->error_len) return bytes.size() - fault->valid_up_to;
    out.append(kReplacement);
    bytes.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  return 0;
}

}  // namespace

void SseParser::decode(std::string_view block) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    joined.append(block);
    block = joined;
    held_.clear();
  }
  size_t unfinished = append_lossy(text_, block);
  if (unfinished > 0) held_.assign(block.substr(block.size() - unfinished));
}

void SseParser::take_line(std::string_view line) {
  if (line.starts_with("data:")) {
    event_.data.emplace_back(trim(line.substr(5)));
  } else if (line.starts_with("event:")) {
    event_.type = std::string(trim(line.substr(6)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  if (size_t unfinished = append_lossy(out, bytes); unfinished > 0) out.append(kReplacement);
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace bw::mcp
