#include "prompts/placeholders.h"

#include <algorithm>
#include <cstring>

#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::prompts {

namespace {
constexpr size_t kNpos = std::string_view::npos;

// The ASCII members of White_Space (tab to carriage return, and space).
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The position after the run of white space starting at i.
size_t skip_white_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      ++i;
      continue;
    }
    const size_t w = text::white_space_len(text, i);
    if (w == 0) break;
    i += w;
  }
  return i;
}
}  // namespace

bool PlaceholderScanner::next(Placeholder* out) {
  const size_t n = text_.size();
  while (pos_ + 1 < n) {
    const void* hit = std::memchr(text_.data() + pos_, '{', n - pos_ - 1);
    if (!hit) break;
    const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - text_.data());
    if (text_[i + 1] == '{' && match_at(i, out)) {
      pos_ = out->end;
      return true;
    }
    pos_ = i + 1;
  }
  pos_ = n;
  return false;
}

bool PlaceholderScanner::match_at(size_t i, Placeholder* out) {
  switch (form_) {
    case PlaceholderForm::kFiltered:
      return match_filtered(i, out);
    case PlaceholderForm::kPlain:
      return match_plain(i, out);
    case PlaceholderForm::kExtraction:
      return match_extraction(i, out);
  }
  return false;
}

size_t PlaceholderScanner::close_from(size_t k) {
  if (close_lo_ != kNpos && k >= close_lo_ && (close_at_ == kNpos || k <= close_at_)) {
    return close_at_;
  }
  close_lo_ = k;
  close_at_ = text_.find('}', k);
  return close_at_;
}

bool PlaceholderScanner::match_extraction(size_t i, Placeholder* out) {
  const size_t k = i + 2;
  const size_t m = close_from(k);
  if (m == kNpos || m == k || m + 1 >= text_.size() || text_[m + 1] != '}') return false;
  *out = Placeholder{i, m + 2, text::trim(text_.substr(k, m - k)), {}};
  return true;
}

bool PlaceholderScanner::match_plain(size_t i, Placeholder* out) {
  const size_t k = i + 2;
  if (!(stop_lo_ != kNpos && k >= stop_lo_ && (stop_at_ == kNpos || k <= stop_at_))) {
    stop_lo_ = k;
    // find_first_of with a set looks each byte up in the set; two compares are enough.
    stop_at_ = kNpos;
    for (size_t j = k; j < text_.size(); ++j) {
      if (text_[j] == '|' || text_[j] == '}') {
        stop_at_ = j;
        break;
      }
    }
  }
  const size_t j = stop_at_;
  // The name may hold white space, so the body up to the first "|" or "}" is the name
  // (trimmed); it must be closed right there by "}}".
  if (j == kNpos || j == k || text_[j] != '}' || j + 1 >= text_.size() || text_[j + 1] != '}') {
    return false;
  }
  *out = Placeholder{i, j + 2, text::trim(text_.substr(k, j - k)), {}};
  return true;
}

bool PlaceholderScanner::match_filtered(size_t i, Placeholder* out) {
  const size_t n = text_.size();
  size_t start = skip_white_space(text_, i + 2);
  if (!(run_lo_ != kNpos && start >= run_lo_ && start < run_end_)) {
    size_t e = start;
    while (e < n) {
      const auto c = static_cast<unsigned char>(text_[e]);
      if (c < 0x80) {  // names are mostly ASCII: no call per byte
        if (c == '|' || c == '}' || is_ascii_white_space(c)) break;
        ++e;
        continue;
      }
      if (text::white_space_len(text_, e) != 0) break;
      e = std::min(n, e + text::char_len(c));
    }
    if (e == start) return false;
    // Whether the text after this name run completes a placeholder depends only on where
    // the run ends, so it is worked out once for every start inside the run.
    size_t q = skip_white_space(text_, e);
    run_lo_ = start;
    run_end_ = e;
    run_result_ = kNpos;
    run_filter_ = {};
    if (q < n && text_[q] == '|') {
      const size_t k = q + 1;
      const size_t m = close_from(k);
      if (m != kNpos && m > k && m + 1 < n && text_[m + 1] == '}') {
        run_result_ = m + 2;
        run_filter_ = text::trim(text_.substr(k, m - k));
      }
    }
  }
  if (run_result_ == kNpos) return false;
  *out = Placeholder{i, run_result_, text_.substr(start, run_end_ - start), run_filter_};
  return true;
}

}  // namespace bw::prompts
