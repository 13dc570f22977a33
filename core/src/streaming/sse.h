// One line of a server-sent event stream of chat completion chunks.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "error/wick_error.h"
#include "types/chat.h"

namespace bw::streaming {

using ChunkResult = std::expected<ChatCompletionChunk, WickError>;

// Nothing for a line that carries no chunk: blank lines, comments (":..."), fields other
// than "data:", and "data: [DONE]" (the stream still ends only when the body ends). A data
// line is parsed on its own, with or without a space after the colon; a payload that is not
// a chunk is a Json error. Surrounding white space, line feed included, is ignored.
std::optional<ChunkResult> parse_sse_line(std::string_view line);

}  // namespace bw::streaming
