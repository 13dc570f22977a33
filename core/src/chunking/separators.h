// Finding every occurrence of a one- or two-byte separator in a long text.
//
// The recursive strategy splits the whole text at its separator, so the search is one pass
// over the text. Each 64-byte block is compared a vector at a time into a bit mask of the
// positions where the separator starts, and occurrences are then read from the mask one by
// one. A library search call per occurrence would pay its start-up cost once per piece, which
// for pieces of a few hundred bytes costs as much again as the scan itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bw::chunking {

class SeparatorScan {
 public:
  // `sep` is one or two bytes long.
  SeparatorScan(std::string_view text, std::string_view sep);

  // The position of the first occurrence at or after `from`, or npos. Successive calls must
  // not decrease `from`.
  size_t next(size_t from);

 private:
  std::string_view text_;
  unsigned char first_;
  unsigned char second_;
  bool pair_;
  // The block scanned last, [base_, end_): bit i of mask_ is an occurrence at base_ + i not
  // yet passed over.
  size_t base_ = 0;
  size_t end_ = 0;
  uint64_t mask_ = 0;
};

}  // namespace bw::chunking
