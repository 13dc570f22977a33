/*
 * Reports held-back bytes of a cut character as an incomplete-sequence fault.
 */
#include "streaming/line_splitter.h"

namespace bw::streaming {

std::optional<std::string> LineSplitter::unfinished_character() const {
  if (held_.empty()) return std::nullopt;
  return text::describe(text::Utf8Fault{0, std::nullopt});
}

}  // namespace bw::streaming
