/*
 * Tests the telemetry layer: traceparent text and random id generation, the OTLP protobuf export
 * request encoder, how export settings are resolved from arguments, configuration and environment
 * variables, and the process-wide exporter. The encoder's output is read back with a minimal
 * protobuf reader and walked field by field. The exporter tests point at a loopback port whose
 * socket was just closed, so exports there fail. A fixture shuts export down after each test
 * because configure() state outlives the test.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <map>
#include <set>
#include <variant>

#include "telemetry/exporter.h"
#include "telemetry/otlp_proto.h"
#include "telemetry/settings.h"
#include "telemetry/span_context.h"

namespace bw::telemetry {
namespace {

// Just enough of a protobuf reader to walk the encoder's output: each field of one message
// as (number, varint / fixed64 / bytes), in order.
using FieldValue = std::variant<uint64_t, std::string>;
// One decoded field: the number and wire type come from the tag. Varint and fixed64 values are
// held as uint64, and length-delimited ones as bytes. bytes() and num() use std::get, so asking
// for the wrong kind throws.
struct Field {
  uint32_t number;
  uint32_t wire;
  FieldValue value;
  const std::string& bytes() const { return std::get<std::string>(value); }
  uint64_t num() const { return std::get<uint64_t>(value); }
};

// Reads the fields of one message in order. Nested messages are read by calling parse again on a
// field's bytes. The tag varint splits into the field number (tag >> 3) and the wire type (low 3
// bits).
std::vector<Field> parse(std::string_view in) {
  // Takes 7 bits per byte, lowest group first, while the high bit says more bytes follow. For
  // example, 0x96 0x01 gives 0x16 | 1 << 7 = 150. Running out of input records a failure and
  // returns what was read so far.
  auto varint = [&in]() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      EXPECT_FALSE(in.empty());
      if (in.empty()) return v;
      auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
  };
  std::vector<Field> out;
  while (!in.empty()) {
    uint64_t tag = varint();
    Field f{static_cast<uint32_t>(tag >> 3), static_cast<uint32_t>(tag & 7), uint64_t{0}};
    if (f.wire == 0) {
      f.value = varint();
    } else if (f.wire == 1) {
      uint64_t v = 0;
      // Wire type 1 is eight bytes, least significant first.
      for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * i);
      in.remove_prefix(8);
      f.value = v;
    } else {
      EXPECT_EQ(f.wire, 2u);
      // Wire type 2: a length varint, then that many bytes.
      size_t n = varint();
      f.value = std::string(in.substr(0, n));
      in.remove_prefix(n);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Collects every field with the given number, which is how repeated fields are read.
std::vector<Field> all(const std::vector<Field>& fields, uint32_t number) {
  std::vector<Field> out;
  for (const auto& f : fields) if (f.number == number) out.push_back(f);
  return out;
}

// Returns the first field with that number. With none, it records a non-fatal failure and returns
// a static zero varint field, so the caller still gets a reference.
const Field& one(const std::vector<Field>& fields, uint32_t number) {
  static const Field kMissing{0, 0, uint64_t{0}};
  for (const auto& f : fields) if (f.number == number) return f;
  ADD_FAILURE() << "field " << number << " missing";
  return kMissing;
}

TEST(TelemetryIds, TraceparentForm) {
  SpanContext c;
  // The trace bytes i * 17 run 00, 11, 22 … ff, and the span bytes run a0 … a7. The expected text
  // is version 00, both ids in lower-case hex, then flags 01.
  for (size_t i = 0; i < 16; ++i) c.trace_id[i] = static_cast<uint8_t>(i * 17);
  for (size_t i = 0; i < 8; ++i) c.span_id[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(traceparent(c), "00-00112233445566778899aabbccddeeff-a0a1a2a3a4a5a6a7-01");
}

TEST(TelemetryIds, RandomIdsAreValidAndDistinct) {
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  // A thousand draws of each id with no repeats, and every trace id valid, while the all-zero ids
  // count as invalid.
  for (int i = 0; i < 1000; ++i) {
    traces.insert(new_trace_id());
    spans.insert(new_span_id());
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
  EXPECT_FALSE(is_valid(TraceId{}));
  EXPECT_FALSE(SpanContext{}.valid());
  for (const auto& t : traces) EXPECT_TRUE(is_valid(t));
}

TEST(OtlpProto, EncodesResourceScopeAndSpans) {
  SpanData root;
  root.name = "agent.step";
  root.context = {new_trace_id(), new_span_id()};
  root.start_unix_nanos = 1'700'000'000'000'000'000;
  root.end_unix_nanos = root.start_unix_nanos + 5;
  root.attributes = {{"s", Json("text")},
                     {"n", Json(uint64_t{7})},
                     {"neg", Json(int64_t{-2})},
                     {"big", Json(UINT64_MAX)},
                     {"f", Json(0.5)},
                     {"b", Json(true)},
                     {"nil", Json()}};
  // The child copies the root, so it shares the trace id and times. It then gets its own span id,
  // the root as parent, client kind and an error.
  SpanData child = root;
  child.name = "gen_ai.completion";
  child.context.span_id = new_span_id();
  child.parent_span_id = root.context.span_id;
  child.kind = SpanKind::kClient;
  child.attributes.clear();
  child.error = true;
  child.error_message = "down";

  Resource resource{{{"service.name", "svc"}, {"team", "core"}}};
  SpanData spans[] = {root, child};
  // The request holds one resource-spans field (1). That field holds the resource (1), whose
  // attributes are repeated field 1, and the scope spans (2). Each attribute is a key (1) plus an
  // AnyValue (2) with the string in field 1.
  auto request = parse(encode_export_request(resource, "brasswick", spans));

  ASSERT_EQ(request.size(), 1u);
  auto resource_spans = parse(one(request, 1).bytes());
  auto resource_attrs = all(parse(one(resource_spans, 1).bytes()), 1);
  ASSERT_EQ(resource_attrs.size(), 2u);
  auto first_attr = parse(resource_attrs[0].bytes());
  EXPECT_EQ(one(first_attr, 1).bytes(), "service.name");
  EXPECT_EQ(one(parse(one(first_attr, 2).bytes()), 1).bytes(), "svc");

  // The scope's name is field 1 of scope-spans field 1. The spans are repeated field 2, in the
  // order given.
  auto scope_spans = parse(one(resource_spans, 2).bytes());
  EXPECT_EQ(one(parse(one(scope_spans, 1).bytes()), 1).bytes(), "brasswick");
  auto encoded = all(scope_spans, 2);
  ASSERT_EQ(encoded.size(), 2u);

  auto s0 = parse(encoded[0].bytes());
  auto as_bytes = [](const auto& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), a.size());
  };
  // Span fields: 1 trace id, 2 span id, 4 parent id, 5 name, 6 kind (the default kind encodes as
  // 1), 7 and 8 start and end as fixed64, 9 attributes, 15 status.
  EXPECT_EQ(one(s0, 1).bytes(), as_bytes(root.context.trace_id));
  EXPECT_EQ(one(s0, 2).bytes(), as_bytes(root.context.span_id));
  EXPECT_TRUE(all(s0, 4).empty()) << "a root span has no parent id";
  EXPECT_EQ(one(s0, 5).bytes(), "agent.step");
  EXPECT_EQ(one(s0, 6).num(), 1u);
  EXPECT_EQ(one(s0, 7).wire, 1u);
  EXPECT_EQ(one(s0, 7).num(), root.start_unix_nanos);
  EXPECT_EQ(one(s0, 8).num(), root.end_unix_nanos);
  EXPECT_TRUE(all(s0, 15).empty()) << "status stays unset";

  // key -> (AnyValue field number, raw value)
  std::map<std::string, std::pair<uint32_t, FieldValue>> values;
  // Each attribute is recorded by the number of the AnyValue's first field. As asserted, 1 is a
  // string, 2 a bool, 3 an integer and 4 a double. An AnyValue with no field is recorded as 0.
  for (const auto& kv : all(s0, 9)) {
    auto f = parse(kv.bytes());
    auto any = parse(one(f, 2).bytes());
    values[one(f, 1).bytes()] =
        any.empty() ? std::pair<uint32_t, FieldValue>{0, uint64_t{0}}
                    : std::pair<uint32_t, FieldValue>{any[0].number, any[0].value};
  }
  EXPECT_EQ(values["s"], (std::pair<uint32_t, FieldValue>{1, std::string("text")}));
  EXPECT_EQ(values["n"], (std::pair<uint32_t, FieldValue>{3, uint64_t{7}}));
  // A negative integer travels as the 64-bit two's-complement varint, so it is compared with -2
  // cast to uint64.
  EXPECT_EQ(values["neg"], (std::pair<uint32_t, FieldValue>{3, static_cast<uint64_t>(-2)}));
  EXPECT_EQ(values["big"].first, 4u) << "beyond int64: sent as a double";
  // A double arrives as fixed64 holding its raw bits, hence the bit_cast of 0.5.
  EXPECT_EQ(values["f"], (std::pair<uint32_t, FieldValue>{4, std::bit_cast<uint64_t>(0.5)}));
  EXPECT_EQ(values["b"], (std::pair<uint32_t, FieldValue>{2, uint64_t{1}}));
  EXPECT_EQ(values["nil"].first, 0u) << "null: an AnyValue with nothing set";
  EXPECT_EQ(values.size(), 7u);

  auto s1 = parse(encoded[1].bytes());
  EXPECT_EQ(one(s1, 4).bytes(), as_bytes(root.context.span_id));
  // kClient encodes as 3. With error set, the status carries the message in field 2 and code 2 in
  // field 3.
  EXPECT_EQ(one(s1, 6).num(), 3u);
  auto status = parse(one(s1, 15).bytes());
  EXPECT_EQ(one(status, 2).bytes(), "down");
  EXPECT_EQ(one(status, 3).num(), 2u);
}

// Serves variables only from the map; there is no current directory and no files, and
// set_var_if_unset does nothing. Settings therefore come only from the given variables,
// configuration and arguments.
class FakeEnv final : public config::ConfigEnv {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> var(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set_var_if_unset(const std::string&, const std::string&) override {}
  std::optional<std::string> current_dir() const override { return std::nullopt; }
  bool is_file(const std::string&) const override { return false; }
  std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
};

// Without an endpoint, resolve_settings yields nothing. An empty endpoint argument overrides the
// configured one and turns export off. Otherwise "/v1/traces" is appended to the endpoint.
TEST(TelemetrySettings, NoEndpointMeansNoExport) {
  FakeEnv env;
  OtelConfig from_env;
  from_env.endpoint = "http://env:4318";
  EXPECT_FALSE(resolve_settings(OtelArgs{}, std::nullopt, env));
  OtelArgs empty_arg;
  empty_arg.endpoint = "";
  EXPECT_FALSE(resolve_settings(empty_arg, from_env, env)) << "an empty argument turns it off";
  auto s = resolve_settings(OtelArgs{}, from_env, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->traces_url, "http://env:4318/v1/traces");
}

TEST(TelemetrySettings, ArgumentsOverEnvironment) {
  FakeEnv env;
  OtelConfig from_env;
  from_env.endpoint = "http://env:4318";
  // Configured header values are percent-decoded. Of these two headers, only authorization
  // survives.
  from_env.headers = {{"authorization", "Bearer%20a%2Cb"}, {"Content-Type", "text/plain"}};
  from_env.service_name = "env-svc";
  // The service_name setting beats the service.name attribute and comes first. The other
  // attributes follow, here ordered by key.
  from_env.resource_attributes = {{"z", "1"}, {"a", "2"}, {"service.name", "attr-svc"}};

  auto s = resolve_settings(OtelArgs{}, from_env, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->headers, (http::Headers{{"authorization", "Bearer a,b"}}));
  EXPECT_EQ(s->resource.attributes,
            (std::vector<std::pair<std::string, std::string>>{
                {"service.name", "env-svc"}, {"a", "2"}, {"z", "1"}}));

  OtelArgs args;
  // The trailing slashes go before "/v1/traces" is appended.
  args.endpoint = "http://arg:4318//";
  args.headers = StringMap{{"x-key", "a%20b"}};
  args.resource_attributes = StringMap{{"service.name", "attr-arg"}};
  s = resolve_settings(args, from_env, env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->traces_url, "http://arg:4318/v1/traces");
  EXPECT_EQ(s->headers, (http::Headers{{"x-key", "a%20b"}})) << "arguments are not decoded";
  // The configured service_name still beats a service.name attribute given as an argument.
  EXPECT_EQ(s->resource.attributes.front().second, "env-svc");

  args.service_name = "arg-svc";
  EXPECT_EQ(resolve_settings(args, from_env, env)->resource.attributes.front().second, "arg-svc");
  from_env.service_name.reset();
  args.service_name.reset();
  // With neither service name set, the argument's service.name attribute is used.
  EXPECT_EQ(resolve_settings(args, from_env, env)->resource.attributes.front().second, "attr-arg");
  // An empty argument map replaces the configured attributes entirely, leaving only the
  // kUnknownService fallback.
  args.resource_attributes = StringMap{};
  EXPECT_EQ(resolve_settings(args, from_env, env)->resource.attributes,
            (std::vector<std::pair<std::string, std::string>>{{"service.name", kUnknownService}}));
}

// The defaults are a queue of 2048, a batch of 512, a 5000 ms delay and a 10000 ms timeout. The
// batch is capped at the queue size: a queue of 100 gives a batch of 100. A delay of 0 is
// accepted. A zero queue, a non-numeric delay and a negative timeout each fall back to the
// default.
TEST(TelemetrySettings, BatchTuning) {
  OtelArgs args;
  args.endpoint = "http://c";
  struct Case {
    std::map<std::string, std::string> vars;
    size_t queue, batch;
    int64_t delay_ms, timeout_ms;
  };
  const Case cases[] = {
      {{}, 2048, 512, 5000, 10000},
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "100"}, {"OTEL_BSP_SCHEDULE_DELAY", "0"}}, 100, 100, 0, 10000},
      {{{"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "8"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "250"}},
       2048, 8, 5000, 250},
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}, {"OTEL_BSP_SCHEDULE_DELAY", "soon"},
        {"OTEL_EXPORTER_OTLP_TIMEOUT", "-1"}},
       2048, 512, 5000, 10000},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.vars = c.vars;
    auto s = resolve_settings(args, std::nullopt, env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_queue, c.queue);
    EXPECT_EQ(s->max_batch, c.batch);
    EXPECT_EQ(s->schedule_delay.count(), c.delay_ms);
    EXPECT_EQ(s->export_timeout.count(), c.timeout_ms);
  }
}

// Hex digits decode in either case. A % that is not followed by two hex digits stays as it is.
TEST(TelemetrySettings, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b", "a b"}, {"%3d%3D", "=="}, {"100%", "100%"}, {"%zz%2", "%zz%2"}, {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
// The socket is then closed, so the port is returned with no listener left on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each span gets fresh trace and span ids, so it is valid.
SpanData span_named(const char* name) {
  SpanData s;
  s.name = name;
  s.context = {new_trace_id(), new_span_id()};
  return s;
}

// Process-wide state: each test leaves export off.
class TelemetryExporter : public ::testing::Test {
 protected:
  // Waits up to 2 s so the next test starts with export off.
  void TearDown() override { shutdown(std::chrono::milliseconds(2000)); }

  ExportSettings dead_collector() {
    ExportSettings s;
    s.traces_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/traces";
    return s;
  }
};

TEST_F(TelemetryExporter, FullQueueDropsAndCounts) {
  ExportSettings s = dead_collector();
  s.max_queue = 4;
  s.max_batch = 100;  // never reached, and the delay is long: nothing leaves before flush()
  s.schedule_delay = std::chrono::hours(1);
  ASSERT_TRUE(configure(s));
  ASSERT_TRUE(export_enabled());
  const ExportStats before = stats();
  for (int i = 0; i < 10; ++i) submit(span_named("s"));
  // The queue holds 4 spans, so 6 of the 10 are dropped at submit.
  EXPECT_EQ(stats().dropped_spans - before.dropped_spans, 6u);
  // flush() returns true here even though the export failed. The 4 queued spans go out in one
  // batch, fail without a retry and join the dropped count, making 10.
  EXPECT_TRUE(flush(std::chrono::milliseconds(10000)));
  const ExportStats after = stats();
  EXPECT_EQ(after.failed_exports - before.failed_exports, 1u) << "one batch, no retry";
  EXPECT_EQ(after.dropped_spans - before.dropped_spans, 10u);
  EXPECT_EQ(after.exported_spans, before.exported_spans);
}

TEST_F(TelemetryExporter, TurningOffDropsNewSpans) {
  ASSERT_TRUE(configure(dead_collector()));
  configure(std::nullopt);
  EXPECT_FALSE(export_enabled());
  const ExportStats before = stats();
  submit(span_named("late"));
  // Once export is off, each submitted span is counted as dropped. A flush with nothing pending
  // finishes within 10 ms.
  EXPECT_EQ(stats().dropped_spans - before.dropped_spans, 1u);
  EXPECT_TRUE(flush(std::chrono::milliseconds(10)));
}

// A traceparent exists only while export is enabled and a valid span scope is active. Nested
// scopes restore the outer span on exit, and a scope holding an invalid context hides the outer
// one.
TEST_F(TelemetryExporter, TraceparentOnlyInsideASpanWhileExporting) {
  SpanContext c{new_trace_id(), new_span_id()};
  {
    ActiveSpanScope scope(c);
    EXPECT_FALSE(current_traceparent()) << "export off";
  }
  ASSERT_TRUE(configure(dead_collector()));
  EXPECT_FALSE(current_traceparent()) << "no span";
  {
    ActiveSpanScope scope(c);
    EXPECT_EQ(current_traceparent(), traceparent(c));
    SpanContext inner{c.trace_id, new_span_id()};
    {
      ActiveSpanScope nested(inner);
      EXPECT_EQ(current_traceparent(), traceparent(inner));
    }
    EXPECT_EQ(current_traceparent(), traceparent(c));
    const SpanContext none;
    ActiveSpanScope invalid(none);
    EXPECT_FALSE(current_traceparent());
  }
  EXPECT_FALSE(current_traceparent());
}

}  // namespace
}  // namespace bw::telemetry
