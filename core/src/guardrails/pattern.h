// A compiled guardrail pattern (the dialect of translate.h) and its matching operations.
//
// Matching is linear in the text: RE2 never backtracks. Matches are leftmost-first and
// non-overlapping; offsets are byte offsets into the UTF-8 text. A Pattern is immutable
// after compile() and may be used from several threads at once: RE2 keeps any scratch space
// per call, and the lazily built automaton it shares between calls is internally locked.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace bw::guardrails {

struct Span {
  size_t begin;
  size_t end;
};

class Pattern {
 public:
  static std::expected<Pattern, std::string> compile(std::string_view source);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  // The leftmost-first match that starts at or after byte `from` (a character boundary).
  std::optional<Span> find(std::string_view text, size_t from) const;

  // Calls f(Span) for every non-overlapping match, from left to right.
  template <class F>
  void for_each(std::string_view text, F&& f) const {
    size_t from = 0;
    while (from <= text.size()) {
      std::optional<Span> m = find(text, from);
      if (!m) return;
      f(*m);
      from = m->end > m->begin ? m->end : next_char(text, m->end);
    }
  }

  // `text` with every match replaced by `with` (taken literally).
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  Pattern() = default;
  // One past the character at `pos`; past the end when `pos` is the end.
  static size_t next_char(std::string_view text, size_t pos);

  std::unique_ptr<const re2::RE2> re_;
  int lead_groups_ = 0;
  int trail_groups_ = 0;
  int groups_ = 0;  // capture groups of the translated pattern
};

}  // namespace bw::guardrails
