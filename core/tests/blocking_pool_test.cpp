#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/run_blocking.h"
#include "runtime/runtime.h"

namespace bw::rt {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when the behaviour under test is broken (the test would hang).
constexpr auto kLiveness = 30s;

class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kLiveness;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Pools are never destroyed (idle threads may still refer to them); each test makes its own,
// kept in a list that is never freed either, so that the leak checker sees them reachable.
BlockingPool& new_pool(size_t max_threads, std::chrono::milliseconds idle) {
  static auto* pools = new std::vector<std::unique_ptr<BlockingPool>>();
  pools->push_back(std::make_unique<BlockingPool>(BlockingPool::Options{max_threads, idle}));
  return *pools->back();
}

TEST(BlockingPool, GrowsToItsBoundQueuesTheRestAndIdlesDown) {
  BlockingPool& pool = new_pool(3, 20ms);
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] {
      EXPECT_TRUE(on_blocking_thread());
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));
  EXPECT_EQ(started, 5);
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_FALSE(on_blocking_thread());
}

TEST(BlockingPool, AWaitingThreadDoesNotCountAgainstTheBound) {
  BlockingPool& pool = new_pool(1, 50ms);
  std::promise<size_t> threads_while_waiting;
  auto outer_done = threads_while_waiting.get_future();
  pool.submit([&] {
    std::promise<void> inner;
    auto inner_done = inner.get_future();
    BlockingPool::WaitScope waiting;
    pool.submit([&] { inner.set_value(); });
    // Without the scope the inner job would queue behind this one forever.
    if (inner_done.wait_for(kLiveness) != std::future_status::ready) {
      threads_while_waiting.set_value(0);
      return;
    }
    threads_while_waiting.set_value(pool.threads());
  });
  ASSERT_EQ(outer_done.wait_for(kLiveness), std::future_status::ready);
  EXPECT_EQ(outer_done.get(), 2u);
  // Back under its bound once the extra thread has nothing left to do.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

// Runs `task` on a fresh strand of the runtime; the future holds what `done` saw.
template <class T>
struct Spawned {
  std::shared_ptr<CancelToken> token;
  std::future<std::pair<std::exception_ptr, T>> result;
};

template <class T>
Spawned<T> spawn_task(Task<T> task) {
  auto promise = std::make_shared<std::promise<std::pair<std::exception_ptr, T>>>();
  auto future = promise->get_future();
  auto token = spawn<T>(std::move(task), [promise](std::exception_ptr e, T value) {
    promise->set_value({e, std::move(value)});
  });
  return {token, std::move(future)};
}

bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
  auto task = []() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    const Strand* strand = ex.target<Strand>();
    std::string where = co_await run_blocking([] {
      return std::string(on_blocking_thread() && !on_io_thread() ? "pool" : "elsewhere");
    });
    where += strand && strand->running_in_this_thread() && on_io_thread() ? "/strand" : "/lost";
    co_await run_blocking([&where] { where += "/void"; });
    co_return where;
  };
  auto spawned = spawn_task(task());
  ASSERT_EQ(spawned.result.wait_for(kLiveness), std::future_status::ready);
  auto [error, value] = spawned.result.get();
  EXPECT_FALSE(error);
  EXPECT_EQ(value, "pool/strand/void");
}

TEST(RunBlocking, ExceptionsReachTheAwaiter) {
  auto task = []() -> Task<std::string> {
    std::string seen;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    try {
      co_await run_blocking([] { throw std::logic_error("void boom"); });
    } catch (const std::logic_error& e) {
      seen += std::string(", ") + e.what();
    }
    co_return seen;
  };
  auto spawned = spawn_task(task());
  ASSERT_EQ(spawned.result.wait_for(kLiveness), std::future_status::ready);
  EXPECT_EQ(spawned.result.get().second, "boom, void boom");
}

// The function returns a handle whose last owner reports when the result is destroyed.
struct Probe {
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<bool> resumed_with_value{false};
  // Shared with the deleter: the test may end, and free the probe, while set_value returns.
  std::shared_ptr<std::promise<void>> result_dropped = std::make_shared<std::promise<void>>();

  std::shared_ptr<int> run() {
    running = true;
    gate.wait();
    return std::shared_ptr<int>(new int(7), [dropped = result_dropped](int* p) {
      delete p;
      dropped->set_value();
    });
  }
};

TEST(RunBlocking, CancelledDetachedAwaiterResumesOnceAndTheResultIsDropped) {
  auto probe = std::make_shared<Probe>();
  auto task = [](std::shared_ptr<Probe> probe) -> Task<int> {
    // Named, not a temporary of the co_await expression: see run_blocking.h.
    auto fn = [probe] { return probe->run(); };
    std::shared_ptr<int> r = co_await run_blocking(std::move(fn));
    probe->resumed_with_value = true;
    co_return *r;
  };
  std::atomic<int> completions{0};
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = promise->get_future();
  auto token = spawn<int>(task(probe), [&completions, promise](std::exception_ptr e, int) {
    if (++completions == 1) promise->set_value(e);
  });
  ASSERT_TRUE(eventually([&] { return probe->running.load(); }));
  token->cancel();
  // The task ends while the function is still blocked.
  ASSERT_EQ(future.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(is_aborted(future.get()));
  probe->gate.open();
  ASSERT_EQ(probe->result_dropped->get_future().wait_for(kLiveness), std::future_status::ready);
  EXPECT_FALSE(probe->resumed_with_value);
  EXPECT_EQ(completions, 1);
}

TEST(RunBlocking, CancelledFinishingAwaiterWaitsForTheFunctionThenDropsItsResult) {
  auto probe = std::make_shared<Probe>();
  auto task = [](std::shared_ptr<Probe> probe) -> Task<int> {
    auto fn = [probe] { return probe->run(); };
    std::shared_ptr<int> r = co_await run_blocking(std::move(fn), OnCancel::kFinish);
    probe->resumed_with_value = true;
    co_return *r;
  };
  auto spawned = spawn_task(task(probe));
  ASSERT_TRUE(eventually([&] { return probe->running.load(); }));
  spawned.token->cancel();
  // Runs on the task's strand after the cancellation was delivered there.
  std::promise<void> delivered;
  asio::post(spawned.token->strand(), [&] { delivered.set_value(); });
  ASSERT_EQ(delivered.get_future().wait_for(kLiveness), std::future_status::ready);
  EXPECT_NE(spawned.result.wait_for(0s), std::future_status::ready);

  probe->gate.open();
  ASSERT_EQ(spawned.result.wait_for(kLiveness), std::future_status::ready);
  EXPECT_TRUE(is_aborted(spawned.result.get().first));
  EXPECT_FALSE(probe->resumed_with_value);
  ASSERT_EQ(probe->result_dropped->get_future().wait_for(kLiveness), std::future_status::ready);
}

}  // namespace
}  // namespace bw::rt
