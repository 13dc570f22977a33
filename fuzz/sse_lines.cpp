// The body line splitter and the event-line parser on bodies cut into arbitrary blocks.
//
// Whatever the cuts, the lines handed out plus the unfinished rest must be exactly the valid
// bytes received, and every line but the rest must end with its line feed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "streaming/line_splitter.h"
#include "streaming/sse.h"
#include "text/utf8.h"

using bw::streaming::LineSplitter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  LineSplitter splitter;
  std::string accepted;  // the bytes of every block the splitter took
  std::string joined;    // the lines it handed out
  bool faulted = false;
  auto on_line = [&](std::string_view line) {
    if (line.empty() || line.back() != '\n') std::abort();
    if (line.find('\n') != line.size() - 1) std::abort();
    joined.append(line);
    (void)bw::streaming::parse_sse_line(line);
  };
  while (in.remaining_bytes() > 0) {
    size_t cut = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::string block = in.ConsumeBytesAsString(cut);
    if (auto fault = splitter.feed(block, on_line)) {
      faulted = true;  // the block was dropped with the held-back bytes: no oracle any more
      continue;
    }
    accepted.append(block);
  }
  (void)bw::streaming::parse_sse_line(splitter.rest());
  if (!faulted) {
    auto unfinished = bw::text::find_utf8_fault(accepted);
    size_t valid = unfinished ? unfinished->valid_up_to : accepted.size();
    if (unfinished && unfinished->error_len) std::abort();  // an invalid block was accepted
    if (joined + std::string(splitter.rest()) != accepted.substr(0, valid)) std::abort();
    if (splitter.unfinished_character().has_value() != (valid != accepted.size())) std::abort();
  }
  return 0;
}
