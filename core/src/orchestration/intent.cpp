/*
 * Scores text against intent routes in two passes. classify_lowered sums fixed pattern and keyword
 * hits for each route and names the intent after the best route's first pattern. route_lowered
 * matches that name against each route's patterns, adds keyword boosts, scales the result by the
 * intent's confidence, drops candidates below min_confidence_ and orders the rest by priority,
 * then confidence. Both passes work on the lower-cased input, and patterns and keywords are
 * lower-cased when added, so matching ignores case.
 */
#include "orchestration/intent.h"

#include <algorithm>
#include <cmath>

#include "text/number_format.h"
#include "text/repr.h"
#include "text/unicode.h"

namespace bw::orchestration {
namespace {

// Example: one pattern hit plus one keyword hit in classify gives 0.5 + 0.25 + 2 * 0.05 = 0.85.
constexpr float kPatternHit = 0.5f;
constexpr float kKeywordHit = 0.25f;
constexpr float kPerHitBonus = 0.05f;
constexpr float kPatternRouteScore = 0.8f;
constexpr float kKeywordRouteBoost = 0.1f;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct Candidate {
  const IntentRoute* route;
  float confidence;
};

}  // namespace

// std::clamp passes NaN through because every comparison with it is false, so NaN is mapped to 0
// first.
float clamp_unit(float x) {
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, 0.0f, 1.0f);
}

IntentRoute& IntentRoute::pattern(std::string p) {
  // The lower-cased copy is taken before p is moved into patterns_.
  lower_patterns_.push_back(text::to_lower(p));
  patterns_.push_back(std::move(p));
  return *this;
}

IntentRoute& IntentRoute::patterns(const std::vector<std::string>& ps) {
  for (const auto& p : ps) pattern(p);
  return *this;
}

IntentRoute& IntentRoute::keyword(std::string_view k) {
  keywords_.push_back(text::to_lower(k));
  return *this;
}

IntentRoute& IntentRoute::keywords(const std::vector<std::string>& ks) {
  for (const auto& k : ks) keyword(k);
  return *this;
}

Intent IntentRouter::classify(std::string_view input) const {
  return classify_lowered(input, text::to_lower(input));
}

std::optional<RoutingDecision> IntentRouter::route_intent(const Intent& intent) const {
  return route_lowered(intent, text::to_lower(intent.input));
}

std::optional<RoutingDecision> IntentRouter::classify_and_route(std::string_view input) const {
  const std::string lowered = text::to_lower(input);
  return route_lowered(classify_lowered(input, lowered), lowered);
}

Intent IntentRouter::classify_lowered(std::string_view input, std::string_view lowered) const {
  const IntentRoute* best = nullptr;
  float best_confidence = 0.0f;
  for (const IntentRoute& r : routes_) {
    uint32_t hits = 0;
    float score = 0.0f;
    for (const auto& p : r.lower_patterns()) {
      if (contains(lowered, p)) {
        ++hits;
        score += kPatternHit;
      }
    }
    for (const auto& k : r.keywords()) {
      if (contains(lowered, k)) {
        ++hits;
        score += kKeywordHit;
      }
    }
    if (hits == 0) continue;
    // Example: two pattern hits and one keyword hit give 0.5 + 0.5 + 0.25 + 3 * 0.05 = 1.4, which
    // is capped to 1.0.
    float confidence = std::min(score + static_cast<float>(hits) * kPerHitBonus, 1.0f);
    // Strictly greater: on a tie the earlier route keeps the lead.
    if (best == nullptr || confidence > best_confidence) {
      best = &r;
      best_confidence = confidence;
    }
  }
  Intent intent = Intent::make("unknown", std::string(input));
  intent.set_confidence(0.0f);
  if (best != nullptr) {
    // A route with keywords but no patterns names the intent after its agent instead.
    intent.name = best->patterns().empty() ? best->agent() : best->patterns().front();
    intent.set_confidence(best_confidence);
  }
  return intent;
}

std::optional<RoutingDecision> IntentRouter::route_lowered(Intent intent,
                                                          std::string_view lowered) const {
  const std::string name = text::to_lower(intent.name);
  std::vector<Candidate> candidates;
  for (const IntentRoute& r : routes_) {
    bool matched = false;
    float score = 0.0f;
    for (const auto& p : r.lower_patterns()) {
      // Containment either way covers equality too.
      if (contains(p, name) || contains(name, p)) {
        matched = true;
        // max, not sum: several matching patterns still give 0.8 in total.
        score = std::max(score, kPatternRouteScore);
      }
    }
    for (const auto& k : r.keywords()) {
      if (contains(lowered, k)) {
        matched = true;
        // Keyword boosts add without limit and the product is clamped later. A route matched by
        // one keyword alone scores 0.1, so even at confidence 1.0 it falls below the default
        // threshold of 0.5.
        score += kKeywordRouteBoost;
      }
    }
    if (!matched) continue;
    // Example: an intent at 0.85 against a route with a pattern match and one keyword gives 0.85f
    // * 0.9f = 0.76500005, which passes the 0.5 default.
    float confidence = clamp_unit(intent.confidence * score);
    if (min_confidence_ <= confidence) candidates.push_back({&r, confidence});
  }
  if (candidates.empty()) {
    // The default agent is returned with the intent's own confidence, without checking it against
    // min_confidence_.
    if (!default_agent_) return std::nullopt;
    float confidence = intent.confidence;
    return RoutingDecision{*default_agent_, std::move(intent), confidence, {}};
  }
  // stable_sort keeps the order in which routes were added when both priority and confidence are
  // equal.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.route->priority() != b.route->priority()) {
                       return a.route->priority() > b.route->priority();
                     }
                     return a.confidence > b.confidence;
                   });
  RoutingDecision d{candidates.front().route->agent(), std::move(intent),
                    candidates.front().confidence, {}};
  // candidates is non-empty here, so size() - 1 cannot wrap around.
  size_t n = std::min(candidates.size() - 1, IntentRouter::kMaxAlternatives);
  d.alternatives.reserve(n);
  for (size_t i = 1; i <= n; ++i) {
    d.alternatives.emplace_back(candidates[i].route->agent(), candidates[i].confidence);
  }
  return d;
}

std::string repr(const Intent& i) {
  return "Intent(name='" + i.name + "', confidence=" + text::format_display(i.confidence) + ")";
}

std::string repr(const IntentRoute& r) {
  return "IntentRoute(agent='" + r.agent() + "', patterns=" + text::debug_list(r.patterns()) +
         ")";
}

std::string repr(const RoutingDecision& d) {
  return "RoutingDecision(agent='" + d.agent + "', confidence=" +
         text::format_display(d.confidence) + ")";
}

}  // namespace bw::orchestration
