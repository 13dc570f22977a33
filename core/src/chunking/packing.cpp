// The sentence and paragraph strategies: units are trimmed and packed into chunks of at most
// `size` bytes; positions count the text as re-joined from the kept units.
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "chunking/chunk.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::chunking {
namespace {

bool has_alphanumeric(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (text::is_alphanumeric(text::next_char(s, i))) return true;
  }
  return false;
}

// Calls f(segment) for each UAX #29 sentence of `text`.
template <class F>
void for_each_sentence(std::string_view text, F f) {
  // Creating a break iterator loads its rules; cloning a prototype is cheap and thread-safe.
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(bi) : nullptr;
  }();
  // ICU indexes texts with 32-bit offsets: longer texts are segmented piecewise, at the last
  // sentence boundary of each window.
  constexpr size_t kWindow = size_t{1} << 30;
  std::unique_ptr<icu::BreakIterator> bi(prototype ? prototype->clone() : nullptr);
  if (!bi) {
    f(text);
    return;
  }
  size_t base = 0;
  while (base < text.size()) {
    std::string_view window = text.substr(base, kWindow);
    bool whole = base + window.size() == text.size();
    if (!whole) window = window.substr(0, text::floor_boundary(window, window.size()));
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, window.data(), static_cast<int64_t>(window.size()),
                               &status);
    bi->setText(ut, status);
    if (U_FAILURE(status)) {
      utext_close(ut);
      f(text.substr(base));
      return;
    }
    int32_t start = bi->first();
    // Outside the final window, the segment that runs into the cut is left for the next one.
    int32_t stop = static_cast<int32_t>(window.size());
    if (!whole) {
      int32_t last = bi->preceding(stop);
      if (last > 0) stop = last;
      bi->first();
    }
    for (int32_t end = bi->next(); end != icu::BreakIterator::DONE && start < stop;
         start = end, end = bi->next()) {
      f(window.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    utext_close(ut);
    base += static_cast<size_t>(stop);
  }
}

// Shifts the positions of the chunks it passes on.
class Shifted final : public ChunkSink {
 public:
  Shifted(ChunkSink& to, uint64_t by) : to_(to), by_(by) {}
  void add(std::string_view text, uint64_t start_char, uint64_t end_char) override {
    to_.add(text, start_char + by_, end_char + by_);
  }

 private:
  ChunkSink& to_;
  uint64_t by_;
};

}  // namespace

void chunk_sentences(std::string_view text, size_t size, ChunkSink& sink) {
  std::string buffer;
  size_t buffer_start = 0;
  size_t p = 0;
  for_each_sentence(text, [&](std::string_view segment) {
    if (!has_alphanumeric(segment)) return;
    std::string_view sentence = text::trim(segment);
    if (sentence.empty()) return;
    if (buffer.empty()) {
      buffer.assign(sentence);
      buffer_start = p;
    } else if (buffer.size() + 1 + sentence.size() <= size) {
      buffer += ' ';
      buffer += sentence;
    } else {
      sink.add(buffer, buffer_start, p);
      buffer.assign(sentence);
      buffer_start = p;
    }
    p += sentence.size() + 1;
  });
  if (!buffer.empty()) sink.add(buffer, buffer_start, p);
}

Done chunk_paragraphs(std::string_view text, size_t size, size_t overlap, ChunkSink& sink) {
  std::string buffer;
  size_t buffer_start = 0;
  size_t p = 0;
  size_t part_start = 0;
  while (true) {
    size_t found = text.find("\n\n", part_start);
    size_t part_end = found == std::string_view::npos ? text.size() : found;
    std::string_view para = text::trim(text.substr(part_start, part_end - part_start));
    if (para.empty()) {
      p += 2;
    } else {
      size_t b = p;
      p = b + para.size() + 2;
      bool fits_after = !buffer.empty() && buffer.size() + 2 + para.size() <= size;
      if (fits_after) {
        buffer += "\n\n";
        buffer += para;
      } else {
        bool flushed = !buffer.empty();
        if (flushed) {
          sink.add(buffer, buffer_start, b);
          buffer.clear();
        }
        if (para.size() <= size) {
          buffer.assign(para);
          if (flushed) buffer_start = b;
        } else {
          Shifted shifted(sink, b);
          if (auto done = chunk_recursive(para, size, overlap, shifted); !done) return done;
          buffer_start = p;
        }
      }
    }
    if (found == std::string_view::npos) break;
    part_start = found + 2;
  }
  if (!buffer.empty()) sink.add(buffer, buffer_start, p);
  return {};
}

}  // namespace bw::chunking
