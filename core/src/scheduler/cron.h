// Five-field cron expressions: parsing and the next matching minute.
//
// Pure functions over text and times (UTC milliseconds since the Unix epoch); no clock is read
// here, so every result follows from the arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace bw::scheduler {

// The allowed values of each field, ascending and free of duplicates.
struct ParsedCron {
  std::vector<uint8_t> minutes;        // 0..59
  std::vector<uint8_t> hours;          // 0..23
  std::vector<uint8_t> days_of_month;  // 1..31
  std::vector<uint8_t> months;         // 1..12
  std::vector<uint8_t> days_of_week;   // 0..6, 0 = Sunday

  bool operator==(const ParsedCron&) const = default;
};

// One field: comma-separated items, each "*", "*/n", "a-b" or a single number, all within
// [min, max]. Numbers are unsigned 8-bit decimals with an optional leading '+'.
std::optional<std::vector<uint8_t>> parse_field(std::string_view text, uint8_t min, uint8_t max);

// Exactly five fields separated by runs of Unicode white space.
std::optional<ParsedCron> parse(std::string_view expression);

// The start of the first whole minute strictly after the minute holding `now_ms` whose minute,
// hour, day of month, month and day of week are all allowed, on the Gregorian calendar in UTC.
// Nothing when no such minute exists (the calendar repeats every 400 years, so a time that is
// not found within one cycle never comes) or when it would not fit in 64-bit milliseconds.
std::optional<uint64_t> calculate_next(const ParsedCron& cron, uint64_t now_ms);

}  // namespace bw::scheduler
