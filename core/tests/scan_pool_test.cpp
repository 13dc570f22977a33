// Shared scans must cover every piece exactly once and return only when all are done, however
// late the kept threads join, whoever else is scanning, and in a forked child that has none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rag/scan_pool.h"

namespace bw::rag {
namespace {

struct Counts {
  std::vector<std::atomic<int>> hits;
  explicit Counts(size_t n) : hits(n) {}
  static void mark(void* ctx, size_t begin, size_t end) {
    auto* c = static_cast<Counts*>(ctx);
    for (size_t i = begin; i < end; ++i) c->hits[i].fetch_add(1, std::memory_order_relaxed);
  }
  bool each_once() const {
    for (const auto& h : hits) {
      if (h.load() != 1) return false;
    }
    return true;
  }
};

TEST(ParallelScan, EveryPieceRunsOnceAndIsDoneOnReturn) {
  for (size_t count : {0u, 1u, 7u, 64u, 1000u, 4099u}) {
    for (size_t piece : {1u, 3u, 64u, 5000u}) {
      for (size_t threads : {1u, 2u, 4u}) {
        for (int round = 0; round < 20; ++round) {
          Counts c(count);
          parallel_scan(count, piece, threads, &Counts::mark, &c);
          ASSERT_TRUE(c.each_once()) << count << " / " << piece << " / " << threads;
        }
      }
    }
  }
}

TEST(ParallelScan, ConcurrentCallersEachGetTheirWholeScan) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        Counts c(777);
        parallel_scan(c.hits.size(), 5, 3, &Counts::mark, &c);
        if (!c.each_once()) ok = false;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(ok);
}

TEST(ParallelScan, AForkedChildScansWithoutTheParentsThreads) {
  Counts warm(1000);
  parallel_scan(warm.hits.size(), 10, 2, &Counts::mark, &warm);  // the parent keeps threads
  ASSERT_TRUE(warm.each_once());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a scan waiting for threads that did not survive the fork ends here
    Counts c(1000);
    parallel_scan(c.hits.size(), 10, 2, &Counts::mark, &c);
    _exit(c.each_once() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bw::rag
