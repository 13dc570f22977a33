// Event ids, the broadcast channel and the bus below Python.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "hitl/approval.h"

namespace bw::events {
namespace {

// Calls make per_thread times on each thread, each into its own vector so no locking is needed. It
// returns the distinct results, so a set smaller than threads * per_thread means duplicates.
template <class Make>
std::set<std::string> made_on_threads(int threads, int per_thread, Make make) {
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> pool;
  for (auto& out : made) {
    // make is copied into each thread, and out refers to that thread's own vector.
    pool.emplace_back([&out, per_thread, make] {
      for (int i = 0; i < per_thread; ++i) out.push_back(make());
    });
  }
  for (auto& t : pool) t.join();
  std::set<std::string> all;
  for (auto& out : made) all.insert(out.begin(), out.end());
  return all;
}

TEST(Ids, EventAndApprovalIdsUniqueAcrossThreads) {
  // Fewer than 65,536 in all, so the 4-digit counter alone keeps them apart.
  auto events = made_on_threads(8, 4000, generate_event_id);
  EXPECT_EQ(events.size(), 32000u);
  auto approvals = made_on_threads(8, 4000, hitl::generate_request_id);
  EXPECT_EQ(approvals.size(), 32000u);
  // Both ids end in exactly four hex digits after a hex part, in their own prefix and separator.
  const std::regex evt("evt_[0-9a-f]+_[0-9a-f]{4}"), apr("apr-[0-9a-f]+-[0-9a-f]{4}");
  for (const auto& id : events) ASSERT_TRUE(std::regex_match(id, evt)) << id;
  for (const auto& id : approvals) ASSERT_TRUE(std::regex_match(id, apr)) << id;
}

template <class Make>
void expect_counter_wraps(Make make) {
  // The last four characters are the counter part.
  auto suffix = [](const std::string& id) { return id.substr(id.size() - 4); };
  std::string first = make();
  std::string last;
  // first and these 65,535 calls use 65,536 consecutive counter values, so last must still differ
  // from first.
  for (int i = 0; i < 65535; ++i) last = make();
  EXPECT_NE(suffix(last), suffix(first));
  EXPECT_EQ(suffix(make()), suffix(first));  // the 65,537th id repeats the 4 digits
}

TEST(Ids, FourDigitPartRepeatsAfter65536) {
  expect_counter_wraps(generate_event_id);
  expect_counter_wraps(hitl::generate_request_id);
}

TEST(Event, NamedConstructorsSetSource) {
  EXPECT_EQ(Event::tool_call("calc", "{}").source, "calc");
  EXPECT_EQ(Event::agent_end("a1", Json(1)).source, "a1");
  Event c = Event::custom("deploy", Json(2));
  EXPECT_FALSE(c.source);
  EXPECT_EQ(c.metadata.at("event_name"), Json("deploy"));
  // An event made without a payload carries std::monostate as its data.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Event::make(EventType::kLlmStream).data));
  EXPECT_EQ(type_text(EventType::kKnowledgeDelete), "knowledge_delete");
  EXPECT_EQ(type_debug_name(EventType::kLlmStream), "LlmStream");
}

using IntChannel = Broadcast<int>;

// Takes values until try_recv reports anything else, whether empty or closed, without telling the
// two apart.
std::vector<int> drain(IntChannel::Receiver& rx) {
  std::vector<int> out;
  for (;;) {
    auto [state, v] = rx.try_recv();
    if (state != IntChannel::Receiver::State::kValue) return out;
    out.push_back(*v);
  }
}

TEST(Broadcast, SendWithoutReceiversDrops) {
  auto ch = IntChannel::create(4);
  // send returns how many receivers it reached. With none, the value is dropped and a later
  // subscriber never sees it.
  EXPECT_EQ(ch->send(1), 0u);
  auto rx = ch->subscribe();
  EXPECT_EQ(ch->send(2), 1u);
  EXPECT_EQ(drain(*rx), std::vector<int>{2});
}

TEST(Broadcast, LaggingReceiverCountsWhatItMissed) {
  // With capacity 3 and seven sends, slow keeps only 4, 5 and 6, and missed() counts the four
  // overwritten values 0 through 3. fast drains each value at once, so it misses none.
  auto ch = IntChannel::create(3);
  auto slow = ch->subscribe();
  auto fast = ch->subscribe();
  for (int i = 0; i < 7; ++i) {
    ch->send(i);
    EXPECT_EQ(drain(*fast), std::vector<int>{i});
  }
  EXPECT_EQ(drain(*slow), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(slow->missed(), 4u);
  EXPECT_EQ(fast->missed(), 0u);
}

TEST(Broadcast, DroppedReceiverNoLongerHoldsValues) {
  auto ch = IntChannel::create(8);
  auto keep = ch->subscribe();
  {
    // Destroying this receiver at the end of the scope unregisters it, so the count falls to 1
    // while keep still holds both values.
    auto gone = ch->subscribe();
    ch->send(1);
    ch->send(2);
    EXPECT_EQ(ch->receiver_count(), 2u);
  }
  EXPECT_EQ(ch->receiver_count(), 1u);
  EXPECT_EQ(drain(*keep), (std::vector<int>{1, 2}));
  // A new subscriber sees only values sent after it subscribed.
  auto late = ch->subscribe();
  ch->send(3);
  EXPECT_EQ(drain(*late), std::vector<int>{3});
  EXPECT_EQ(drain(*keep), std::vector<int>{3});
}

TEST(Broadcast, ClosedAfterDrain) {
  auto ch = IntChannel::create(2);
  auto rx = ch->subscribe();
  ch->send(1);
  ch->close();
  // After close, send reaches no one, but the buffered 1 is still taken before kClosed.
  EXPECT_EQ(ch->send(2), 0u);
  EXPECT_EQ(rx->try_recv().first, IntChannel::Receiver::State::kValue);
  EXPECT_EQ(rx->try_recv().first, IntChannel::Receiver::State::kClosed);
}

TEST(Broadcast, ConcurrentSendersReachEveryReceiverInPerSenderOrder) {
  // A capacity of 65,536 exceeds the 4,000 sends, so no receiver lags. Order holds per sender,
  // while the interleaving between senders is free.
  auto ch = IntChannel::create(1 << 16);
  auto a = ch->subscribe();
  auto b = ch->subscribe();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([ch, s] {
      for (int i = 0; i < 1000; ++i) ch->send(s * 1000 + i);
    });
  }
  for (auto& t : senders) t.join();
  for (auto* rx : {a.get(), b.get()}) {
    std::vector<int> got = drain(*rx);
    ASSERT_EQ(got.size(), 4000u);
    std::vector<int> last(4, -1);
    for (int v : got) {
      // v / 1000 names the sender and v % 1000 its sequence number, which must rise.
      EXPECT_GT(v % 1000, last[v / 1000]);
      last[v / 1000] = v % 1000;
    }
  }
}

// Runs one recv on the runtime and hands its result to the test thread.
std::optional<int> recv_now(std::shared_ptr<IntChannel::Receiver> rx) {
  using Result = std::optional<int>;
  // The promise is shared so the callback owns it however long the task runs. The callback
  // forwards either the exception or the result.
  auto done = std::make_shared<std::promise<Result>>();
  auto future = done->get_future();
  rt::spawn<Result>(IntChannel::Receiver::recv(std::move(rx)),
                    [done](std::exception_ptr e, Result r) {
                      if (e) {
                        done->set_exception(e);
                      } else {
                        done->set_value(std::move(r));
                      }
                    });
  // Waits at most 30 seconds, so a recv that never wakes fails the test instead of hanging it.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "recv did not finish";
    return std::nullopt;
  }
  return future.get();
}

TEST(Broadcast, WaiterWakesForValueFromAnotherThread) {
  auto ch = IntChannel::create(2);
  auto rx = ch->subscribe();
  std::thread sender([ch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch->send(42);
  });
  EXPECT_EQ(recv_now(rx), 42);
  sender.join();
  ch->close();
  // After close, with nothing buffered, recv yields nullopt.
  EXPECT_EQ(recv_now(rx), std::nullopt);
}

TEST(Broadcast, CancelledRecvTakesNothing) {
  auto ch = IntChannel::create(4);
  auto rx = ch->subscribe();
  auto finished = std::make_shared<std::promise<bool>>();
  auto token = rt::spawn<std::optional<int>>(
      IntChannel::Receiver::recv(rx),
      [finished](std::exception_ptr e, std::optional<int>) { finished->set_value(e != nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token->cancel();
  auto cancelled = finished->get_future();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  ch->send(1);
  ch->send(2);
  // The cancelled recv took nothing, so both later values remain for try_recv.
  EXPECT_EQ(drain(*rx), (std::vector<int>{1, 2}));
}

TEST(Broadcast, WatchFiresOnceAndOnlyWhenThereIsNothingToTake) {
  auto ch = IntChannel::create(4);
  auto rx = ch->subscribe();
  int woken = 0;
  // A watch is a one-shot callback. Registering returns a truthy handle only when there is nothing
  // to take yet.
  auto w = rx->watch([&woken] { ++woken; });
  ASSERT_TRUE(w);
  ch->send(1);
  ch->send(2);
  // Two sends wake the watch only once.
  EXPECT_EQ(woken, 1);
  // A value is waiting: nothing to watch for.
  EXPECT_FALSE(rx->watch([&woken] { ++woken; }));
  EXPECT_EQ(drain(*rx), (std::vector<int>{1, 2}));
  // Withdrawn: never called.
  auto withdrawn = rx->watch([&woken] { ++woken; });
  ASSERT_TRUE(withdrawn);
  rx->unwatch(withdrawn);
  ch->send(3);
  EXPECT_EQ(woken, 1);
  // The end wakes a watch too; once drained, the end is there to take.
  EXPECT_EQ(drain(*rx), std::vector<int>{3});
  ASSERT_TRUE(rx->watch([&woken] { ++woken; }));
  ch->close();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(rx->watch([&woken] { ++woken; }));
}

TEST(Broadcast, LaggingReceiverStillSeesAValueToWatchFor) {
  // Capacity 1 and three sends leave rx lagging with 2 waiting, so watch is refused. After the
  // drain there is nothing to take and watch succeeds.
  auto ch = IntChannel::create(1);
  auto rx = ch->subscribe();
  for (int i = 0; i < 3; ++i) ch->send(i);
  EXPECT_FALSE(rx->watch([] {}));
  EXPECT_EQ(drain(*rx), std::vector<int>{2});
  EXPECT_TRUE(rx->watch([] {}));
}

TEST(EventBus, TypedChannelsAndCounts) {
  EventBus bus = EventBus::with_capacity(4);
  auto all = bus.subscribe_all();
  auto tools = bus.subscribe(EventType::kToolCall);
  // The typed subscription counts as 1 here. The all-events subscription does not add to it.
  EXPECT_EQ(bus.subscriber_count(), 1u);
  bus.publish_batch({Event::tool_call("a", "{}"), Event::make(EventType::kCustom)});
  // The typed channel sees only the tool call, while the all-events channel gets both events in
  // publish order.
  EXPECT_EQ(tools->try_recv().second->event_type, EventType::kToolCall);
  EXPECT_EQ(tools->try_recv().first, EventReceiver::State::kEmpty);
  EXPECT_TRUE(all->try_recv().second);
  EXPECT_EQ(all->try_recv().second->event_type, EventType::kCustom);
}

TEST(EventBus, LastCopyClosesChannels) {
  std::shared_ptr<EventReceiver> rx;
  {
    EventBus bus;
    // Copies share the channels, which close only when the last copy is destroyed at the end of
    // this scope.
    EventBus copy = bus;
    rx = bus.subscribe(EventType::kCustom);
  }
  EXPECT_EQ(rx->try_recv().first, EventReceiver::State::kClosed);
}

}  // namespace
}  // namespace bw::events
