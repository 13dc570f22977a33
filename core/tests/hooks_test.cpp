// Re-entry and concurrency of the hook manager, which Python tests reach only through the GIL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hooks/manager.h"

namespace bw::hooks {
namespace {

class FnHook : public Hook {
 public:
  FnHook(std::string name, int32_t priority, std::function<HookResult(const HookContext&)> fn)
      : name_(std::move(name)), priority_(priority), fn_(std::move(fn)) {}
  std::string_view name() const override { return name_; }
  int32_t priority() const override { return priority_; }
  HookResult on_event(const HookContext& ctx) override { return fn_(ctx); }

 private:
  std::string name_;
  int32_t priority_;
  std::function<HookResult(const HookContext&)> fn_;
};

std::unique_ptr<Hook> hook(std::string name, int32_t priority,
                           std::function<HookResult(const HookContext&)> fn = nullptr) {
  if (!fn) fn = [](const HookContext&) { return HookResult::continue_(); };
  return std::make_unique<FnHook>(std::move(name), priority, std::move(fn));
}

const HookContext kCtx(HookEvent::kBeforeAgentStep);

TEST(HookManager, EditsFromInsideAPassWaitUntilThePassIsOver) {
  HookManager m;
  int calls = 0;
  m.register_hook(hook("self", 0, [&](const HookContext&) {
    if (++calls > 1) return HookResult::continue_();  // the nested pass below
    EXPECT_TRUE(m.unregister("self"));
    EXPECT_FALSE(m.unregister("self"));  // already queued for removal
    m.register_hook(hook("late", 1));
    EXPECT_EQ(m.hook_names(), (std::vector<std::string>{"self", "next"}));
    EXPECT_EQ(m.run(kCtx).kind(), HookResult::Kind::kContinue);  // nested pass, no deadlock
    return HookResult::continue_();
  }));
  m.register_hook(hook("next", 5));
  EXPECT_EQ(m.run(kCtx).kind(), HookResult::Kind::kContinue);
  EXPECT_EQ(calls, 2);  // outer pass plus the nested one
  EXPECT_EQ(m.hook_names(), (std::vector<std::string>{"late", "next"}));
  m.run(kCtx);
  EXPECT_EQ(calls, 2);
}

TEST(HookManager, EditingAnotherManagerFromAHookAppliesAtOnce) {
  HookManager a, b;
  b.register_hook(hook("x", 0));
  // Left queued by a pass of b: a's pass applies it before reading or editing b.
  b.register_hook(hook("queue_y", 0, [&](const HookContext&) {
    b.register_hook(hook("y", 1));
    return HookResult::continue_();
  }));
  b.run(kCtx);
  std::vector<std::string> before, after;
  a.register_hook(hook("edit_b", 0, [&](const HookContext&) {
    before = b.hook_names();
    b.unregister("queue_y");
    b.register_hook(hook("z", 2));
    after = b.hook_names();
    return HookResult::continue_();
  }));
  a.run(kCtx);
  EXPECT_EQ(before, (std::vector<std::string>{"x", "queue_y", "y"}));
  EXPECT_EQ(after, (std::vector<std::string>{"x", "y", "z"}));
  b.clear();
  a.run(kCtx);
  EXPECT_EQ(b.hook_names(), std::vector<std::string>{"z"});
}

// Passes of a ring of managers, one per thread, each running a hook that edits the next
// manager while every pass is still running. Each edit waits for the next pass to end; the
// one that would close the ring is queued instead, so exactly one is not seen at once.
TEST(HookManager, EditsAcrossPassesOnOtherThreadsCannotDeadlock) {
  for (size_t n : {2, 3}) {
    SCOPED_TRACE(n);
    std::vector<std::unique_ptr<HookManager>> ring;
    for (size_t i = 0; i < n; ++i) ring.push_back(std::make_unique<HookManager>());
    std::barrier all_inside(static_cast<std::ptrdiff_t>(n));
    std::atomic<int> seen_at_once{0};
    for (size_t i = 0; i < n; ++i) {
      HookManager& next = *ring[(i + 1) % n];
      ring[i]->register_hook(hook("edit_next", 0, [&, i](const HookContext&) {
        all_inside.arrive_and_wait();
        std::string name = "from" + std::to_string(i);
        next.register_hook(hook(name, 1));
        auto names = next.hook_names();
        if (std::find(names.begin(), names.end(), name) != names.end()) ++seen_at_once;
        return HookResult::continue_();
      }));
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { ring[i]->run(kCtx); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen_at_once.load(), static_cast<int>(n) - 1);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ring[(i + 1) % n]->hook_names(),
                (std::vector<std::string>{"edit_next", "from" + std::to_string(i)}));
    }
  }
}

TEST(HookManager, RegistrationRacesWithRunningPasses) {
  HookManager m;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t) {
    runners.emplace_back([&] {
      while (!stop.load()) {
        HookResult r = m.run(kCtx);
        EXPECT_FALSE(r.is_abort());
      }
    });
  }
  const std::vector<std::string> names = {"h0", "h1", "h2", "h3", "h4", "h5", "h6"};
  for (int i = 0; i < 500; ++i) {
    m.register_hook(hook(names[i % 7], i % 3, [&](const HookContext&) {
      calls.fetch_add(1, std::memory_order_relaxed);
      return HookResult::continue_with(Json(1));
    }));
    if (i % 5 == 0) m.unregister("h3");
  }
  while (calls.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : runners) t.join();
  auto listed = m.hook_names();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "h3"), 0);
}

}  // namespace
}  // namespace bw::hooks
