/*
 * Parses five-field cron text into one 64-bit mask per field (bit v set means value v is allowed),
 * then into ascending value lists, and finds the next matching minute by a nested search over
 * years, months, days, hours and minutes. parse splits on Unicode white space with ICU and checks
 * each field against its own range. calculate_next turns the lists back into masks clipped to each
 * field's range and walks civil dates converted from day counts. The search starts at the minute
 * after now and gives up after 401 calendar years, since the calendar repeats every 400.
 */
#include "scheduler/cron.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace bw::scheduler {
namespace {

using Mask = uint64_t;  // bit v set: value v allowed (every field's values are below 64)

// One leading '+' is accepted; an empty string or a lone "+" gives nothing, and any non-digit, '-'
// included, fails.
std::optional<unsigned> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;  // leading zeros may be many; the value may not
  }
  return v;
}

bool add_item(std::string_view item, unsigned min, unsigned max, Mask* mask) {
  if (item == "*") {
    for (unsigned v = min; v <= max; ++v) *mask |= Mask{1} << v;
    return true;
  }
  if (item.starts_with("*/")) {
    auto step = parse_number(item.substr(2));
    if (!step || *step == 0) return false;
    for (unsigned v = min; v <= max; v += *step) *mask |= Mask{1} << v;
    return true;
  }
  // A leading '-' leaves an empty left number, so "-5" fails; a reversed range such as "5-2" fails
  // too.
  if (auto dash = item.find('-'); dash != std::string_view::npos) {
    auto a = parse_number(item.substr(0, dash));
    auto b = parse_number(item.substr(dash + 1));  // a second '-' makes this fail
    if (!a || !b || *a < min || *a > *b || *b > max) return false;
    for (unsigned v = *a; v <= *b; ++v) *mask |= Mask{1} << v;
    return true;
  }
  auto v = parse_number(item);
  if (!v || *v < min || *v > max) return false;
  *mask |= Mask{1} << *v;
  return true;
}

// An empty text or an empty item ("1,,2" or "1,") fails because parse_number rejects an empty
// string; duplicate values just set the same bit again.
std::optional<Mask> parse_mask(std::string_view text, unsigned min, unsigned max) {
  Mask mask = 0;
  while (true) {
    size_t comma = text.find(',');
    if (!add_item(text.substr(0, comma), min, max, &mask)) return std::nullopt;
    if (comma == std::string_view::npos) return mask;
    text.remove_prefix(comma + 1);
  }
}

std::vector<uint8_t> values_of(Mask mask) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::popcount(mask)));
  // Clearing the lowest set bit each round yields the values in ascending order, e.g. mask 0b10110
  // gives 1, 2, 4.
  for (; mask; mask &= mask - 1) out.push_back(static_cast<uint8_t>(std::countr_zero(mask)));
  return out;
}

Mask mask_of(const std::vector<uint8_t>& values) {
  Mask m = 0;
  for (uint8_t v : values) {
    // Values of 64 or more cannot be a bit of the mask, so they are skipped.
    if (v < 64) m |= Mask{1} << v;
  }
  return m;
}

// Splits on runs of White_Space; false unless there are exactly five fields.
bool split_fields(std::string_view s, std::array<std::string_view, 5>* fields) {
  size_t count = 0;
  size_t start = 0;
  bool in_field = false;
  // U8_NEXT indexes with int32_t, so longer input is rejected before the casts below.
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // Ill-formed UTF-8 gives a negative c, which counts as field text, not as a separator.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && in_field) {
      // A sixth field ending here means too many fields, so the split fails early.
      if (count == 5) return false;
      (*fields)[count++] = s.substr(start, static_cast<size_t>(at) - start);
      in_field = false;
    } else if (!space && !in_field) {
      start = static_cast<size_t>(at);
      in_field = true;
    }
  }
  if (in_field) {
    if (count == 5) return false;
    (*fields)[count++] = s.substr(start);
  }
  return count == 5;
}

// Civil-date conversions for the proleptic Gregorian calendar (days since 1970-01-01).
struct Date {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Counts years from March so the leap day falls at the end of each year; 146097 days make one
// 400-year era (400 * 365 + 97 leap days).
Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days: (1970, 1, 1) traces through these steps to 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday; 1970-01-01 was a Thursday.
unsigned weekday(int64_t days) {
  // Day 0 is a Thursday, hence +4; C++ % keeps the sign, so day -5 gives -1 and the fix-up makes
  // it 6, a Saturday.
  int64_t w = (days + 4) % 7;
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

constexpr unsigned kNone = 64;

// The smallest allowed value >= from, or kNone.
unsigned next_allowed(Mask mask, unsigned from) {
  // Shifting a 64-bit value by 64 or more is undefined, so such starts end the search here.
  if (from >= 64) return kNone;
  Mask rest = mask >> from;
  return rest ? from + static_cast<unsigned>(std::countr_zero(rest)) : kNone;
}

// 400 Gregorian years hold 146097 days, exactly 20871 weeks.
constexpr int64_t kCycleYears = 400;  // whole weeks: the calendar and its weekdays repeat

}  // namespace

std::optional<std::vector<uint8_t>> parse_field(std::string_view text, uint8_t min, uint8_t max) {
  // Keeps every value a valid bit index of the 64-bit mask.
  if (min > max || max > 63) return std::nullopt;
  auto mask = parse_mask(text, min, max);
  if (!mask) return std::nullopt;
  return values_of(*mask);
}

std::optional<ParsedCron> parse(std::string_view expression) {
  std::array<std::string_view, 5> f;
  if (!split_fields(expression, &f)) return std::nullopt;
  // In field order: minute, hour, day of month, month, day of week.
  static constexpr std::array<std::pair<uint8_t, uint8_t>, 5> kRanges = {
      {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};
  std::array<std::vector<uint8_t>, 5> values;
  for (size_t i = 0; i < 5; ++i) {
    auto v = parse_field(f[i], kRanges[i].first, kRanges[i].second);
    if (!v) return std::nullopt;
    values[i] = std::move(*v);
  }
  return ParsedCron{std::move(values[0]), std::move(values[1]), std::move(values[2]),
                    std::move(values[3]), std::move(values[4])};
}

std::optional<uint64_t> calculate_next(const ParsedCron& cron, uint64_t now_ms) {
  // ParsedCron is a plain struct, so its vectors may hold values parse would reject; clipping
  // drops them, and a field left empty means no time can match.
  const Mask minutes = mask_of(cron.minutes) & ((Mask{1} << 60) - 1);
  const Mask hours = mask_of(cron.hours) & ((Mask{1} << 24) - 1);
  const Mask doms = mask_of(cron.days_of_month) & (((Mask{1} << 32) - 1) & ~Mask{1});
  const Mask months = mask_of(cron.months) & (((Mask{1} << 13) - 1) & ~Mask{1});
  const Mask dows = mask_of(cron.days_of_week) & ((Mask{1} << 7) - 1);
  if (!minutes || !hours || !doms || !months || !dows) return std::nullopt;

  // A day of month beyond the longest allowed month never comes; say so without searching.
  unsigned longest = 0;
  for (unsigned m = next_allowed(months, 1); m != kNone; m = next_allowed(months, m + 1)) {
    // February counts as 29 days whatever the year, and year 1 serves only for the fixed lengths
    // of the other months; months {2} with days {30} give nothing at once.
    longest = std::max(longest, m == 2 ? 29u : days_in_month(1, m));
  }
  if (next_allowed(doms, 1) > longest) return std::nullopt;

  // The first candidate is the minute after the current one.
  const uint64_t start = now_ms / 1000 / 60 * 60 + 60;
  const auto start_days = static_cast<int64_t>(start / 86400);
  const auto secs = static_cast<unsigned>(start % 86400);
  const Date from = civil_from_days(start_days);
  const unsigned from_hour = secs / 3600;
  const unsigned from_minute = secs / 60 % 60;

  for (int64_t year = from.year; year <= from.year + kCycleYears; ++year) {
    const bool first_year = year == from.year;
    // Only the starting year, month and day begin at the current position; every later one starts
    // at its first allowed value.
    for (unsigned m = next_allowed(months, first_year ? from.month : 1); m != kNone;
         m = next_allowed(months, m + 1)) {
      const bool first_month = first_year && m == from.month;
      const unsigned dim = days_in_month(year, m);
      const int64_t month_start = days_from_civil(year, m, 1);
      const unsigned first_dow = weekday(month_start);
      // kNone (64) exceeds every month length, so this bound ends the loop both past the month's
      // end and when no allowed day remains.
      for (unsigned d = next_allowed(doms, first_month ? from.day : 1); d <= dim;
           d = next_allowed(doms, d + 1)) {
        // first_dow is the weekday of day 1, so day d falls on (first_dow + d - 1) % 7.
        if (!((dows >> ((first_dow + d - 1) % 7)) & 1)) continue;
        const bool first_day = first_month && d == from.day;
        for (unsigned h = next_allowed(hours, first_day ? from_hour : 0); h != kNone;
             h = next_allowed(hours, h + 1)) {
          const unsigned mi =
              next_allowed(minutes, first_day && h == from_hour ? from_minute : 0);
          // No allowed minute remains in this hour; the next allowed hour starts from minute 0.
          if (mi == kNone) continue;
          const int64_t day = month_start + d - 1;
          const uint64_t t =
              static_cast<uint64_t>(day) * 86400 + uint64_t{h} * 3600 + uint64_t{mi} * 60;
          // The result must fit in 64-bit milliseconds; otherwise nothing is returned.
          if (t > std::numeric_limits<uint64_t>::max() / 1000) return std::nullopt;
          // Every loop runs in ascending order, so the first match is the earliest time.
          return t * 1000;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace bw::scheduler
