#include "runtime/async_rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace bw::rt {
namespace {

// Many tasks on separate strands take the lock in both modes while some are cancelled while
// waiting: writers must be exclusive, and every task must finish exactly once.
TEST(AsyncRwLock, ExclusiveWritersUnderCancellation) {
  auto lock = AsyncRwLock::create();
  std::atomic<int> readers{0}, writers{0}, violations{0}, finished{0};
  constexpr int kTasks = 400;
  std::vector<std::shared_ptr<CancelToken>> tokens;
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    bool exclusive = i % 3 == 0;
    auto task = [](std::shared_ptr<AsyncRwLock> lock, bool exclusive, std::atomic<int>& readers,
                   std::atomic<int>& writers, std::atomic<int>& violations) -> Task<int> {
      for (int round = 0; round < 20; ++round) {
        AsyncRwLock::Guard guard;
        if (exclusive) {
          guard = co_await AsyncRwLock::write(lock);
        } else {
          guard = co_await AsyncRwLock::read(lock);
        }
        if (exclusive) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) violations++;
        }
        // Left also when the sleep is cancelled (it throws), before the guard unlocks.
        struct Leave {
          std::atomic<int>& holders;
          ~Leave() { holders.fetch_sub(1); }
        } leave{exclusive ? writers : readers};
        co_await sleep_ms(0);
      }
      co_return 0;
    }(lock, exclusive, readers, writers, violations);
    tokens.push_back(spawn<int>(std::move(task), [&](std::exception_ptr, int) {
      if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }));
  }
  for (int i = 0; i < kTasks; i += 7) tokens[i]->cancel();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(finished.load(), kTasks);
  // Everything released: the lock is free in both modes.
  EXPECT_TRUE(lock->try_lock(true));
  lock->unlock(true);
}

}  // namespace
}  // namespace bw::rt
