// Re-entry and concurrency of the hook manager, which Python tests reach only through the GIL.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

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

TEST(HookManager, EditingAnotherManagerFromAHookIsQueuedToo) {
  HookManager a, b;
  b.register_hook(hook("x", 0));
  a.register_hook(hook("edit_b", 0, [&](const HookContext&) {
    b.clear();
    b.register_hook(hook("y", 0));
    return HookResult::continue_();
  }));
  a.run(kCtx);
  EXPECT_EQ(b.hook_names(), std::vector<std::string>{"y"});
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
