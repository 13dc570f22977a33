// Records describing an automated task and its runs. Nothing here runs a task: application
// code builds these values and reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace bw::automation {

// When a task runs. A cron expression is kept as given; it is checked where it is scheduled.
struct ScheduleConfig {
  enum class Kind : uint8_t { kOnce, kInterval, kCron };
  Kind kind = Kind::kOnce;
  uint64_t seconds = 0;    // kInterval
  std::string expression;  // kCron

  static ScheduleConfig once() { return {}; }
  static ScheduleConfig interval(uint64_t seconds) { return {Kind::kInterval, seconds, {}}; }
  static ScheduleConfig cron(std::string expression) {
    return {Kind::kCron, 0, std::move(expression)};
  }
  bool operator==(const ScheduleConfig&) const = default;
};

struct AutomationConfig {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  ScheduleConfig schedule;
  StringMap metadata;
  uint64_t timeout_secs = 300;
  uint32_t max_retries = 0;
  bool enabled = true;

  static AutomationConfig make(std::string id, std::string name) {
    AutomationConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    return c;
  }
  AutomationConfig with_schedule(ScheduleConfig s) const {
    AutomationConfig c = *this;
    c.schedule = std::move(s);
    return c;
  }
};

// Builds an AutomationConfig step by step; each step returns a new builder. every_minutes and
// every_hours give nothing when the interval in seconds would not fit in 64 bits.
struct AutomationBuilder {
  AutomationConfig config;

  static AutomationBuilder make(std::string id) {
    return {AutomationConfig::make(std::move(id), "Unnamed Automation")};
  }
  AutomationBuilder name(std::string name) const;
  AutomationBuilder description(std::string description) const;
  AutomationBuilder schedule(ScheduleConfig s) const;
  AutomationBuilder every_seconds(uint64_t seconds) const;
  std::optional<AutomationBuilder> every_minutes(uint64_t minutes) const;
  std::optional<AutomationBuilder> every_hours(uint64_t hours) const;
  AutomationBuilder cron(std::string expression) const;
  AutomationBuilder retries(uint32_t max_retries) const;
  AutomationBuilder timeout(uint64_t timeout_secs) const;
  AutomationConfig build() const { return config; }
};

// What a run is given: its inputs and the state it carries between runs.
struct TaskContext {
  JsonObject inputs;
  JsonObject state;
  JsonObject variables;

  std::optional<Json> get_input(std::string_view key) const;
  std::optional<Json> get_state(std::string_view key) const;
  void set_input(std::string key, Json value) { inputs.insert_or_assign(std::move(key), std::move(value)); }
  void set_state(std::string key, Json value) { state.insert_or_assign(std::move(key), std::move(value)); }
};

struct TaskOutput {
  bool success = false;
  std::string message;
  std::optional<Json> data;
  std::optional<uint64_t> duration_ms;

  static TaskOutput ok(std::string message) { return {true, std::move(message), {}, {}}; }
  static TaskOutput failure(std::string message) { return {false, std::move(message), {}, {}}; }
  TaskOutput with_data(Json value) const {
    TaskOutput o = *this;
    o.data = std::move(value);
    return o;
  }
  TaskOutput with_duration(uint64_t ms) const {
    TaskOutput o = *this;
    o.duration_ms = ms;
    return o;
  }
};

enum class TaskStatus : uint8_t { kPending, kRunning, kCompleted, kFailed, kCancelled };

constexpr std::string_view name_of(TaskStatus s) {
  constexpr std::string_view kNames[] = {"Pending", "Running", "Completed", "Failed",
                                         "Cancelled"};
  return kNames[static_cast<size_t>(s)];
}

struct ExecutionRecord {
  std::string execution_id;
  std::string task_id;
  uint64_t started_at = 0;
  std::optional<uint64_t> ended_at;
  TaskStatus status = TaskStatus::kPending;
  std::optional<TaskOutput> output;
};

}  // namespace bw::automation
