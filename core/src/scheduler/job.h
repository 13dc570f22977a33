// The kinds of schedule and the states of a scheduled job.
#pragma once

#include <cstdint>
#include <string_view>

namespace bw::scheduler {

enum class ScheduleType : uint8_t { kOnce, kInterval, kCron };

enum class JobStatus : uint8_t { kPending, kRunning, kCompleted, kFailed, kCancelled, kPaused };

// Indexes kNames by the enumerator value, so the names must keep declaration order: kCron (2)
// gives "Cron".
constexpr std::string_view name_of(ScheduleType t) {
  constexpr std::string_view kNames[] = {"Once", "Interval", "Cron"};
  return kNames[static_cast<size_t>(t)];
}

// The same lookup for statuses: kPaused (5) gives "Paused".
constexpr std::string_view name_of(JobStatus s) {
  constexpr std::string_view kNames[] = {"Pending", "Running",   "Completed",
                                         "Failed",  "Cancelled", "Paused"};
  return kNames[static_cast<size_t>(s)];
}

}  // namespace bw::scheduler
