/*
 * Checks how module ids become OTLP ids. A hex id, whether the 24-digit one here or a short one
 * such as ABC, keeps its digits in lower case: it is zero-padded on the left into the 16-byte
 * trace id, and its last 16 digits form the 8-byte span id. Empty, non-hex, zero-valued or
 * over-long ids instead map to a repeatable valid id.
 */
#include <gtest/gtest.h>

#include <vector>

#include "observability/span_export.h"

namespace bw::observability {
namespace {

// Writes two lower-case hex digits per byte, high nibble first, so an id can be compared as text.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  std::string out;
  for (uint8_t b : a) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST(SpanExportIds, ModuleIdsMapReadably) {
  std::string id = "18c3a5f0e1d2b3a400000007";
  EXPECT_EQ(hex(otlp_trace_id(id)), "00000000" + id);
  EXPECT_EQ(hex(otlp_span_id(id)), id.substr(8));
  // Short and upper-case hex ids are kept too.
  EXPECT_EQ(hex(otlp_span_id("ABC")), "0000000000000abc");
}

TEST(SpanExportIds, OtherIdsAreHashedNeverZero) {
  for (const std::string& id : std::vector<std::string>{
           "", "not hex", "0", "000000000000000000000000", std::string(40, 'a')}) {
    auto t = otlp_trace_id(id);
    auto s = otlp_span_id(id);
    EXPECT_TRUE(telemetry::is_valid(t)) << id;
    EXPECT_TRUE(telemetry::is_valid(s)) << id;
  }
  EXPECT_NE(otlp_trace_id("x"), otlp_trace_id("y"));
  EXPECT_NE(otlp_trace_id(std::string(40, 'a')), otlp_trace_id(std::string(40, 'b')));
  EXPECT_EQ(otlp_trace_id("x"), otlp_trace_id("x"));
}

}  // namespace
}  // namespace bw::observability
