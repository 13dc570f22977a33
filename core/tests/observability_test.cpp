// Tracer and metrics behaviour that the Python surface cannot reach: child contexts, kinds,
// prefixes, labels, snapshots, and ids made on many threads at once.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "observability/metrics.h"
#include "observability/tracer.h"

namespace bw::observability {
namespace {

// Eight threads make 2000 ids each at the same time. Every id must be 24 lowercase hex digits, and
// a set holding all 16000 shows that no id repeats.
TEST(SpanIds, UniqueAndWellFormedAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& out : made) {
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(generate_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  const std::regex hex24("[0-9a-f]{24}");
  for (const auto& out : made) {
    for (const auto& id : out) {
      EXPECT_TRUE(std::regex_match(id, hex24)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(SpanContext, ChildKeepsTraceAndBaggage) {
  // A child keeps the trace id and the baggage, gets a fresh span id, and records the root's span
  // id as its parent.
  SpanContext root = SpanContext::root();
  root.baggage.emplace("tenant", "a");
  SpanContext child = SpanContext::child(root);
  EXPECT_EQ(child.trace_id, root.trace_id);
  EXPECT_NE(child.span_id, root.span_id);
  EXPECT_EQ(child.parent_span_id, root.span_id);
  EXPECT_EQ(child.baggage, root.baggage);
}

TEST(Tracer, CurrentContextParentsNewSpans) {
  Tracer t("svc");
  Span root = t.start_span("root").start();
  EXPECT_EQ(root.service_name, "svc");
  EXPECT_EQ(root.kind, SpanKind::kInternal);
  // The current context is the parent of later spans until it is cleared, and after that a new
  // span has no parent. Spans start as Internal unless a kind is given.
  t.set_current_context(root.context);
  Span child = t.start_span("child").with_kind(SpanKind::kClient).start();
  EXPECT_EQ(child.context.trace_id, root.context.trace_id);
  EXPECT_EQ(child.context.parent_span_id, root.context.span_id);
  EXPECT_EQ(child.kind, SpanKind::kClient);
  t.set_current_context(std::nullopt);
  EXPECT_FALSE(t.start_span("again").start().context.parent_span_id);
}

TEST(Tracer, CopiesShareRecordedSpans) {
  Tracer a("svc");
  // A copy shares the recorded spans, so a record through one copy and a clear through the other
  // are both seen by each.
  Tracer b = a;
  a.record_span(a.start_span("x").start());
  EXPECT_EQ(b.span_count(), 1u);
  b.clear_spans();
  EXPECT_EQ(a.span_count(), 0u);
}

TEST(Span, EndSaturatesDurationAndAttributesReplace) {
  Span s = SpanBuilder("x", SpanContext::root()).start();
  s.start_time_us = UINT64_MAX;  // a start "after" any end
  // The duration saturates at 0 instead of wrapping below zero.
  s.end();
  EXPECT_EQ(s.duration_us, 0u);
  s.set_attribute("k", Json(1));
  // Setting the same key again replaces the value rather than adding an entry.
  s.set_attribute("k", Json("v"));
  ASSERT_EQ(s.attributes.size(), 1u);
  EXPECT_EQ(s.attributes.at("k"), Json("v"));
}

TEST(SpanKind, Names) {
  EXPECT_EQ(kind_name(SpanKind::kProducer), "Producer");
  EXPECT_EQ(kind_name(SpanKind::kConsumer), "Consumer");
}

TEST(Metrics, PrefixedKeys) {
  // The prefix is joined with an underscore only in the snapshot; the collector's own reads use
  // the bare name.
  MetricsCollector m = MetricsCollector::with_prefix("app");
  m.increment("hits", 2);
  EXPECT_EQ(m.get_counter("hits"), 2u);
  MetricsSnapshot snap = m.snapshot();
  EXPECT_EQ(snap.counter("app_hits"), 2u);
  EXPECT_FALSE(snap.counter("hits"));
}

TEST(Metrics, LabelsStickFromCreation) {
  MetricsCollector m;
  m.increment_with_labels("hits", 1, {{"route", "/a"}});
  // The second call's labels are ignored, because labels are fixed when the entry is first made.
  m.increment_with_labels("hits", 1, {{"route", "/b"}});
  m.gauge("hits", 1.0);  // a kind change keeps the entry and its labels
  EXPECT_EQ(m.labels("hits"), (Labels{{"route", "/a"}}));
  EXPECT_FALSE(m.labels("missing"));
}

TEST(Metrics, SnapshotIsAPointInTimeCopy) {
  MetricsCollector m;
  m.increment("c", 1);
  m.gauge("g", 0.5);
  m.record_histogram("h", 3.0);
  MetricsSnapshot snap = m.snapshot();
  // The change made after the snapshot is not seen, and a typed read of an entry under the wrong
  // kind comes back empty.
  m.increment("c", 1);
  EXPECT_EQ(snap.counter("c"), 1u);
  EXPECT_EQ(snap.gauge("g"), 0.5);
  EXPECT_FALSE(snap.gauge("c"));
  EXPECT_FALSE(snap.counter("h"));
  ASSERT_EQ(snap.metrics.at("h").kind(), MetricValue::Kind::kHistogram);
  EXPECT_EQ(std::get<HistogramData>(snap.metrics.at("h").value).count, 1u);
  EXPECT_GT(snap.timestamp_ms, 0u);
}

TEST(Metrics, ConcurrentUpdatesAddUp) {
  MetricsCollector m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([m]() mutable {  // copies share the map
      // Four threads of 5000 updates each must total 20000, so no update to the shared map is
      // lost.
      for (int i = 0; i < 5000; ++i) {
        m.increment("c", 1);
        m.record_histogram("h", 7.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.get_counter("c"), 20000u);
  const auto snap = m.snapshot();
  const auto& h = std::get<HistogramData>(snap.metrics.at("h").value);
  EXPECT_EQ(h.count, 20000u);
  // Every observation of 7.0 lands in bucket index 2 and none in index 1.
  EXPECT_EQ(h.buckets[1].count, 0u);
  EXPECT_EQ(h.buckets[2].count, 20000u);
}

TEST(Histogram, NanAndExtremes) {
  HistogramData h;
  // A NaN is counted and turns the sum into NaN, but it leaves min and max at their starting
  // extremes. Then -5 sets min and falls in bucket 0.
  h.observe(NAN);
  EXPECT_EQ(h.min, DBL_MAX);
  EXPECT_EQ(h.max, -DBL_MAX);
  h.observe(-5);
  EXPECT_EQ(h.min, -5);
  EXPECT_EQ(h.buckets[0].count, 1u);
  EXPECT_EQ(h.count, 2u);
  EXPECT_TRUE(std::isnan(h.sum));
}

}  // namespace
}  // namespace bw::observability
