// Finding every occurrence of a one- or two-byte separator in a long text.
//
// The recursive strategy splits the whole text at its separator, so the search is one pass
// over the text. A window of 64-byte blocks is compared a vector at a time into bit masks of
// the positions where the separator starts, and occurrences are then read from the masks one
// by one. A search call per occurrence would stop at every piece and wait for memory again
// when it resumes, which for pieces of a few hundred bytes costs as much again as the scan.
#pragma once

#include <array>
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
  static constexpr size_t kBlock = 64;
  static constexpr size_t kWindowBlocks = 64;
  static constexpr size_t kWindow = kBlock * kWindowBlocks;

  // The text is scanned a window at a time: bit i of masks_[k] is an occurrence at
  // base_ + k * kBlock + i, and bit k of occupied_ is set when masks_[k] is not 0.
  size_t base_ = 0;
  bool filled_ = false;
  uint64_t occupied_ = 0;
  std::array<uint64_t, kWindowBlocks> masks_;
};

}  // namespace bw::chunking
