// Finding placeholders in a template text.
//
// Three forms, each matched where its leftmost occurrence starts (ws is Unicode White_Space):
//   filtered   "{{" ws* NAME ws* "|" ws* FILTER ws* "}}"   NAME has no ws, "|" or "}";
//                                                         FILTER has no "}"
//   plain      "{{" ws* NAME ws* "}}"                      NAME has no "|" or "}"
//   extraction "{{" BODY "}}"                              BODY has no "}"
// NAME, FILTER and BODY hold at least one character. The scanners run in linear time on any
// input (values inserted into a template may be untrusted), and never allocate.
#pragma once

#include <cstddef>
#include <string_view>

namespace bw::prompts {

struct Placeholder {
  size_t begin = 0;  // of the opening "{{"
  size_t end = 0;    // one past the closing "}}"
  std::string_view name;    // trimmed
  std::string_view filter;  // trimmed; filtered placeholders only
};

enum class PlaceholderForm { kFiltered, kPlain, kExtraction };

// Successive non-overlapping placeholders of one form, left to right. `text` must outlive
// the scanner.
class PlaceholderScanner {
 public:
  PlaceholderScanner(std::string_view text, PlaceholderForm form) : text_(text), form_(form) {}

  // The next placeholder at or after the end of the previous one; false when there is none.
  bool next(Placeholder* out);

 private:
  bool match_at(size_t i, Placeholder* out);
  bool match_filtered(size_t i, Placeholder* out);
  bool match_plain(size_t i, Placeholder* out);
  bool match_extraction(size_t i, Placeholder* out);
  // First "}" at or after k (npos when none); remembered so repeated calls stay linear.
  size_t close_from(size_t k);

  std::string_view text_;
  PlaceholderForm form_;
  size_t pos_ = 0;
  // Memo of close_from: valid for any k in [close_lo_, close_at_] (or k >= close_lo_ at npos).
  size_t close_lo_ = std::string_view::npos;
  size_t close_at_ = 0;
  // Memo of the plain form's stop character ("|" or "}"), the same way.
  size_t stop_lo_ = std::string_view::npos;
  size_t stop_at_ = 0;
  // Memo of the filtered form: every name run starting in [run_lo_, run_end_) ends at
  // run_end_, and what follows it was found to be a placeholder ending at run_result_ (npos
  // when not).
  size_t run_lo_ = std::string_view::npos;
  size_t run_end_ = 0;
  size_t run_result_ = 0;
  std::string_view run_filter_;
};

}  // namespace bw::prompts
