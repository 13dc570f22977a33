#include "guardrails/pattern.h"

#include <re2/re2.h>

#include <array>

#include "guardrails/translate.h"
#include "text/utf8.h"

namespace bw::guardrails {
namespace {

// Enough for the tables' patterns; compile() refuses more.
constexpr int kMaxGroups = 15;

// The start of the character before `pos` (> 0).
size_t prev_char(std::string_view text, size_t pos) { return text::floor_boundary(text, pos - 1); }

}  // namespace

Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

std::expected<Pattern, std::string> Pattern::compile(std::string_view source) {
  auto translated = translate(source);
  if (!translated) return std::unexpected(translated.error());
  re2::RE2::Options options;
  options.set_log_errors(false);
  // The Unicode classes make large automata; a roomy budget keeps RE2 on its DFA instead of
  // falling back to the slower NFA on long texts.
  options.set_max_mem(int64_t{64} << 20);
  auto re = std::make_unique<const re2::RE2>(translated->re2, options);
  if (!re->ok()) return std::unexpected(re->error());
  Pattern p;
  p.groups_ = re->NumberOfCapturingGroups();
  if ((translated->lead_groups || translated->trail_groups) && p.groups_ > kMaxGroups) {
    return std::unexpected("too many capture groups");
  }
  p.lead_groups_ = translated->lead_groups;
  p.trail_groups_ = translated->trail_groups;
  p.re_ = std::move(re);
  return p;
}

bool Pattern::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<Span> Pattern::find(std::string_view text, size_t from) const {
  re2::StringPiece whole(text.data(), text.size());
  // A leading boundary consumes the character before the match as context, so the search
  // starts one character early. It cannot then find a match that starts before `from`:
  // translate() guarantees matches of at least two characters, so `from` is past the first
  // character and the start-of-text alternative cannot apply.
  size_t start = lead_groups_ && from > 0 ? prev_char(text, from) : from;
  re2::StringPiece m;
  if (!re_->Match(whole, start, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  Span span{static_cast<size_t>(m.data() - text.data()), 0};
  span.end = span.begin + m.size();
  if (!lead_groups_ && !trail_groups_) return span;
  // Away from the text's edges the context is exactly one character on each bounded side,
  // so the match is found without asking RE2 for groups (several times cheaper per match).
  bool at_start = lead_groups_ && span.begin == 0;
  bool at_end = trail_groups_ && span.end == text.size();
  if (!at_start && !at_end) {
    if (lead_groups_) span.begin = next_char(text, span.begin);
    if (trail_groups_) span.end = prev_char(text, span.end);
    return span;
  }
  // At an edge the start or end of text may have stood in for a context character: the
  // groups tell which alternative matched.
  std::array<re2::StringPiece, kMaxGroups + 1> g;
  re_->Match(whole, span.begin, span.end, re2::RE2::ANCHOR_BOTH, g.data(), groups_ + 1);
  auto offset = [&](const re2::StringPiece& s) {
    return static_cast<size_t>(s.data() - text.data());
  };
  for (int i = 1; i <= lead_groups_; ++i) {
    if (g[i].data()) span.begin = offset(g[i]);
  }
  for (int i = groups_ - trail_groups_ + 1; i <= groups_; ++i) {
    if (g[i].data()) span.end = offset(g[i]) + g[i].size();
  }
  return span;
}

std::string Pattern::replace_all(std::string_view text, std::string_view with) const {
  std::string out;
  size_t done = 0;
  bool matched = false;
  for_each(text, [&](Span m) {
    if (!matched) out.reserve(text.size());
    matched = true;
    out.append(text, done, m.begin - done);
    out.append(with);
    done = m.end;
  });
  if (!matched) return std::string(text);
  out.append(text, done);
  return out;
}

size_t Pattern::next_char(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size() + 1;
  return text::ceil_boundary(text, pos + 1);
}

}  // namespace bw::guardrails
