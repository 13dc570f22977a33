// Every chunking strategy on arbitrary text, sizes and overlaps: the chunks are valid UTF-8,
// numbered in order, and (for the strategies that cut the input itself) lie inside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "chunking/chunk.h"
#include "text/utf8.h"

using namespace bw::chunking;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto strategy = static_cast<Strategy>(in.ConsumeIntegralInRange(0, 3));
  size_t window = in.ConsumeIntegralInRange<size_t>(0, 80);
  size_t overlap = in.ConsumeIntegralInRange<size_t>(0, 100);
  std::string text = in.ConsumeRemainingBytesAsString();
  if (bw::text::find_utf8_fault(text)) return 0;  // the callers pass decoded text
  auto chunks = chunk(text, window, overlap, strategy);
  if (!chunks) return 0;
  for (size_t i = 0; i < chunks->size(); ++i) {
    const Chunk& c = (*chunks)[i];
    if (c.index != i || c.start_char > c.end_char) std::abort();
    if (bw::text::find_utf8_fault(c.text)) std::abort();
    if (strategy == Strategy::kFixed &&
        (c.end_char > text.size() ||
         text.compare(c.start_char, c.end_char - c.start_char, c.text) != 0)) {
      std::abort();
    }
  }
  return 0;
}
