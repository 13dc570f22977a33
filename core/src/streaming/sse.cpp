/*
 * Turns one line of an SSE body into a chat completion chunk, giving nothing for lines that carry
 * none and a Json WickError for a payload that fails to parse.
 */
#include "streaming/sse.h"

#include "text/unicode.h"

namespace bw::streaming {

std::optional<ChunkResult> parse_sse_line(std::string_view line) {
  line = text::trim(line);
  constexpr std::string_view kData = "data:";
  if (line.empty() || line.front() == ':' || !line.starts_with(kData)) return std::nullopt;
  std::string_view payload = text::trim(line.substr(kData.size()));
  if (payload == "[DONE]") return std::nullopt;
  auto chunk = parse_chat_completion_chunk(payload);
  if (!chunk) return std::unexpected(WickError::json(std::move(chunk.error())));
  return std::move(*chunk);
}

}  // namespace bw::streaming
