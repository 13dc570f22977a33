// The cron parser on arbitrary text, and the next-run search on what it accepts: a minute it
// returns lies after the given time and matches every field.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "scheduler/cron.h"

namespace {

bool allows(const std::vector<uint8_t>& values, int v) {
  return std::binary_search(values.begin(), values.end(), static_cast<uint8_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes are the current time, the rest the expression.
  uint64_t now = 0;
  if (size < sizeof now) return 0;
  std::memcpy(&now, data, sizeof now);
  std::string_view text(reinterpret_cast<const char*>(data) + sizeof now, size - sizeof now);
  auto cron = bw::scheduler::parse(text);
  if (!cron) return 0;
  for (const auto* f : {&cron->minutes, &cron->hours, &cron->days_of_month, &cron->months,
                        &cron->days_of_week}) {
    if (f->empty() || !std::is_sorted(f->begin(), f->end()) ||
        std::adjacent_find(f->begin(), f->end()) != f->end()) {
      std::abort();
    }
  }
  // Keep the search in the range where gmtime can check the answer.
  now %= 253402300799000ULL;  // 9999-12-31T23:59:59Z
  auto next = bw::scheduler::calculate_next(*cron, now);
  if (!next) return 0;
  if (*next <= now || *next % 60000 != 0 || *next / 60000 == now / 60000) std::abort();
  time_t secs = static_cast<time_t>(*next / 1000);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return 0;
  if (!allows(cron->minutes, tm.tm_min) || !allows(cron->hours, tm.tm_hour) ||
      !allows(cron->days_of_month, tm.tm_mday) || !allows(cron->months, tm.tm_mon + 1) ||
      !allows(cron->days_of_week, tm.tm_wday)) {
    std::abort();
  }
  return 0;
}
