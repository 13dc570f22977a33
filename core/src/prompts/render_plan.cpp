#include "prompts/render_plan.h"

#include <cstring>

#include "prompts/placeholders.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace bw::prompts {

namespace {

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kOdd2 = 0xBF58476D1CE4E5B9ull;

}  // namespace

// Names are short: up to 16 bytes take two overlapping loads and one multiply, longer ones a
// multiply per 16 bytes.
size_t hash_name(std::string_view s) {
  static const uint64_t seed = reinterpret_cast<uintptr_t>(&seed) * kOdd1;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = seed ^ n;
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 16 < n; i += 16) h = mix(load64(p + i) ^ kOdd1, load64(p + i + 8) ^ h);
    a = load64(p + (n > 16 ? n - 16 : 0));
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    const auto c = [p](size_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
    };
    a = (c(0) << 16) | (c(n >> 1) << 8) | c(n - 1);
  }
  return static_cast<size_t>(mix(a ^ kOdd1, b ^ h ^ kOdd2));
}

uint32_t NameIndex::add(std::string_view name) {
  if (auto slot = find(name)) return *slot;
  if ((names_.size() + 1) * 2 > cells_.size()) grow();
  const auto slot = static_cast<uint32_t>(names_.size());
  const size_t h = hash_name(name);
  names_.push_back(name);
  hashes_.push_back(h);
  const size_t mask = cells_.size() - 1;
  size_t i = h & mask;
  while (cells_[i] != 0) i = (i + 1) & mask;
  cells_[i] = slot + 1;
  return slot;
}

void NameIndex::grow() {
  cells_.assign(cells_.empty() ? 8 : cells_.size() * 2, 0);
  const size_t mask = cells_.size() - 1;
  for (uint32_t slot = 0; slot < names_.size(); ++slot) {
    size_t i = hashes_[slot] & mask;
    while (cells_[i] != 0) i = (i + 1) & mask;
    cells_[i] = slot + 1;
  }
}

RenderPlan::RenderPlan(std::string template_text) : text(std::move(template_text)) {
  const std::string_view t = text;
  ascii = text::is_ascii(t);
  Placeholder ph;

  PlaceholderScanner first(t, PlaceholderForm::kFiltered);
  while (first.next(&ph)) {
    filtered.push_back({ph.begin, ph.end, names.add(ph.name), parse_filter(ph.filter)});
  }

  PlaceholderScanner extraction(t, PlaceholderForm::kExtraction);
  while (extraction.next(&ph)) {
    required.push_back(names.add(text::trim(ph.name.substr(0, ph.name.find('|')))));
  }

  // The second pass over a stand-in for the first pass's output: each filtered placeholder
  // becomes one byte that is none of "{", "}", "|". Every neutral value the first pass can
  // insert leaves the second pass's matches where they are in the stand-in.
  std::string shadow;
  shadow.reserve(t.size());
  std::vector<size_t> marks;  // stand-in offsets of the filtered placeholders
  size_t copied = 0;
  for (const Filtered& f : filtered) {
    shadow.append(t, copied, f.begin - copied);
    marks.push_back(shadow.size());
    shadow.push_back('x');
    copied = f.end;
  }
  shadow.append(t, copied);

  // An empty value joins its neighbours: harmless unless they could become "{{" or "}}".
  // A neighbouring placeholder may be empty too, so it counts as either brace.
  for (size_t k = 0; k < marks.size(); ++k) {
    const size_t at = marks[k];
    const auto left_is = [&](char c) {
      return at > 0 && (shadow[at - 1] == c || (k > 0 && marks[k - 1] == at - 1));
    };
    const auto right_is = [&](char c) {
      return at + 1 < shadow.size() &&
             (shadow[at + 1] == c || (k + 1 < marks.size() && marks[k + 1] == at + 1));
    };
    filtered[k].may_be_empty = !(left_is('{') && right_is('{')) && !(left_is('}') && right_is('}'));
  }

  // Stand-in offsets map to the text by the length the placeholders before them lost.
  size_t mark = 0;   // the next filtered placeholder not yet emitted
  size_t shift = 0;  // text offset minus stand-in offset, before marks[mark]
  const auto add_text = [&](size_t from, size_t to) {
    if (to == from) return;
    const std::string_view piece = t.substr(from + shift, to - from);
    steps.push_back({Step::Kind::kText, ascii || text::is_ascii(piece), 0, piece});
  };
  // The stand-in's text in [from, to), placeholders of the first pass included.
  const auto add_span = [&](size_t from, size_t to) {
    while (mark < marks.size() && marks[mark] < to) {
      add_text(from, marks[mark]);
      steps.push_back({Step::Kind::kFiltered, false, static_cast<uint32_t>(mark), {}});
      shift += filtered[mark].end - filtered[mark].begin - 1;
      from = marks[mark] + 1;
      ++mark;
    }
    add_text(from, to);
  };

  PlaceholderScanner second(shadow, PlaceholderForm::kPlain);
  size_t at = 0;
  while (second.next(&ph)) {
    add_span(at, ph.begin);
    if (mark < marks.size() && marks[mark] < ph.end) {
      steps.clear();
      return;  // straddles a first-pass value: two passes always
    }
    std::string_view name;
    if (!ph.name.empty()) {
      name = t.substr(static_cast<size_t>(ph.name.data() - shadow.data()) + shift, ph.name.size());
    }
    steps.push_back({Step::Kind::kPlain, false, names.add(name), {}});
    at = ph.end;
  }
  add_span(at, shadow.size());
  one_pass = true;
}

}  // namespace bw::prompts
