// What rendering one template text takes, worked out once from the text alone.
//
// Rendering is defined as two passes (template.h), but for most templates the second pass can
// be known in advance: when every value the first pass inserts is free of "{", "}" and "|",
// the second pass finds the same placeholders, in the template's own text, whatever the
// values are (an empty value is also harmless where the text around it cannot close up into
// "{{" or "}}"). The plan then lists the output as one sequence of steps (literal text,
// filtered value, plain value) that a render runs once, without the intermediate text. A
// render whose first-pass values break that condition falls back to the two passes.
//
// Immutable once built; shared by every copy of a template; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/filters.h"

namespace bw::prompts {

// A hash of variable names, seeded per process so that names chosen to collide cannot be
// prepared in advance: indexes built on it are probed with every key of a caller's variables.
size_t hash_name(std::string_view name);

// The distinct names of one template's placeholders, numbered 0, 1, ... in order of first
// appearance, with a hash index for matching a caller's variables to them.
class NameIndex {
 public:
  // The number of `name`, numbering it when new. The view must outlive the index.
  uint32_t add(std::string_view name);
  // Inline: called for every key of a caller's variables.
  std::optional<uint32_t> find(std::string_view name) const {
    if (cells_.empty()) return std::nullopt;
    const size_t h = hash_name(name);
    const size_t mask = cells_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t cell = cells_[i];
      if (cell == 0) return std::nullopt;
      if (hashes_[cell - 1] == h && names_[cell - 1] == name) return cell - 1;
    }
  }

  size_t size() const { return names_.size(); }
  std::string_view name(uint32_t slot) const { return names_[slot]; }

 private:
  void grow();

  std::vector<std::string_view> names_;
  std::vector<size_t> hashes_;
  // Open addressing: slot + 1, or 0 for an empty cell; kept at most half full.
  std::vector<uint32_t> cells_;
};

struct RenderPlan {
  explicit RenderPlan(std::string template_text);
  // Views into `text` are handed out: the plan stays where it was built.
  RenderPlan(const RenderPlan&) = delete;
  RenderPlan& operator=(const RenderPlan&) = delete;

  // A filtered placeholder of the text: the first pass's matches.
  struct Filtered {
    size_t begin, end;  // the placeholder's span in `text`
    uint32_t slot;      // its name
    Filter filter;
    bool may_be_empty = false;  // an empty value keeps the one-pass plan valid
  };

  struct Step {
    enum class Kind : uint8_t { kText, kFiltered, kPlain };
    Kind kind;
    bool ascii;     // kText: the text is ASCII
    uint32_t slot;  // kPlain: the name; kFiltered: index into `filtered`
    std::string_view text;  // kText
  };

  std::string text;
  bool ascii = true;  // the whole text is ASCII
  NameIndex names;
  std::vector<Filtered> filtered;
  // The output in one pass, valid only when `one_pass` (a plain placeholder of the second pass
  // would straddle a first-pass value otherwise).
  bool one_pass = false;
  std::vector<Step> steps;
  // The names strict mode checks, in template order (duplicates kept).
  std::vector<uint32_t> required;
};

// Whether a first-pass value keeps the one-pass plan valid (see above).
inline bool neutral(std::string_view value, bool may_be_empty) {
  // "{", "|" and "}" are 0x7B to 0x7D; an OR over all bytes vectorises, an early exit does not.
  unsigned char hit = 0;
  for (unsigned char c : value) hit |= static_cast<unsigned char>(c - '{') < 3;
  return !hit && (may_be_empty || !value.empty());
}

}  // namespace bw::prompts
