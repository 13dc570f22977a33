/*
 * Implements the automation builder's steps and the task context's lookups. Each builder step
 * copies the receiver and changes one field of the copy, so one builder can serve as the base of
 * several configs. The minute and hour intervals are converted to seconds with a checked
 * multiplication, and lookups return copies of the stored JSON values.
 */
#include "automation/types.h"

namespace bw::automation {
namespace {

// A present key yields its value whatever it holds; only an absent key gives nullopt.
std::optional<Json> lookup(const JsonObject& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

AutomationBuilder AutomationBuilder::name(std::string name) const {
  AutomationBuilder b = *this;
  b.config.name = std::move(name);
  return b;
}

AutomationBuilder AutomationBuilder::description(std::string description) const {
  AutomationBuilder b = *this;
  b.config.description = std::move(description);
  return b;
}

AutomationBuilder AutomationBuilder::schedule(ScheduleConfig s) const {
  // with_schedule copies the config, so the receiver keeps its old schedule.
  return {config.with_schedule(std::move(s))};
}

AutomationBuilder AutomationBuilder::every_seconds(uint64_t seconds) const {
  // Seconds are stored as given, so this step cannot fail.
  return schedule(ScheduleConfig::interval(seconds));
}

std::optional<AutomationBuilder> AutomationBuilder::every_minutes(uint64_t minutes) const {
  uint64_t seconds;
  // For example, 5 minutes becomes 300 seconds; any count above UINT64_MAX / 60 overflows and
  // gives nothing.
  if (__builtin_mul_overflow(minutes, uint64_t{60}, &seconds)) return std::nullopt;
  return schedule(ScheduleConfig::interval(seconds));
}

std::optional<AutomationBuilder> AutomationBuilder::every_hours(uint64_t hours) const {
  uint64_t seconds;
  // For example, 2 hours becomes 7200 seconds; any count above UINT64_MAX / 3600 gives nothing.
  if (__builtin_mul_overflow(hours, uint64_t{3600}, &seconds)) return std::nullopt;
  return schedule(ScheduleConfig::interval(seconds));
}

AutomationBuilder AutomationBuilder::cron(std::string expression) const {
  // The expression is stored without being parsed.
  return schedule(ScheduleConfig::cron(std::move(expression)));
}

AutomationBuilder AutomationBuilder::retries(uint32_t max_retries) const {
  AutomationBuilder b = *this;
  b.config.max_retries = max_retries;
  return b;
}

AutomationBuilder AutomationBuilder::timeout(uint64_t timeout_secs) const {
  AutomationBuilder b = *this;
  b.config.timeout_secs = timeout_secs;
  return b;
}

std::optional<Json> TaskContext::get_input(std::string_view key) const {
  return lookup(inputs, key);
}

std::optional<Json> TaskContext::get_state(std::string_view key) const {
  return lookup(state, key);
}

}  // namespace bw::automation
