/*
 * Builds approval requests and results stamped with unix_millis, and forms request ids from the
 * current time plus a process-wide counter. Every result factory goes through result(), which
 * derives is_approved from the status and sets responded_at, so the two always agree.
 */
#include "hitl/approval.h"

#include <fmt/format.h>

#include <atomic>

#include "text/clock.h"

namespace bw::hitl {
namespace {

// 16 bits wide, so the counter part of an id repeats after 65536 requests; two ids match only if
// that happens within one millisecond.
std::atomic<uint16_t> g_request_counter{0};

ApprovalResult result(std::string request_id, ApprovalStatus status,
                      std::optional<std::string> reason) {
  ApprovalResult r;
  r.request_id = std::move(request_id);
  r.status = status;
  r.is_approved = status == ApprovalStatus::kApproved;
  r.reason = std::move(reason);
  r.responded_at = unix_millis();
  return r;
}

}  // namespace

std::string_view risk_name(RiskLevel r) {
  // Indexed by the enum value, so the names must stay in enum order.
  constexpr std::string_view kNames[] = {"Low", "Medium", "High", "Critical"};
  return kNames[static_cast<size_t>(r)];
}

std::string_view status_name(ApprovalStatus s) {
  constexpr std::string_view kNames[] = {"Pending", "Approved", "Denied", "TimedOut"};
  return kNames[static_cast<size_t>(s)];
}

std::string generate_request_id() {
  uint64_t ms = unix_millis();
  uint16_t n = g_request_counter.fetch_add(1, std::memory_order_seq_cst);  // wraps at 65536
  // With ms = 255 and n = 10 this gives "apr-ff-000a".
  return fmt::format("apr-{:x}-{:04x}", ms, n);
}

ApprovalRequest ApprovalRequest::make(std::string operation) {
  ApprovalRequest r;
  r.id = generate_request_id();
  r.operation = std::move(operation);
  r.created_at = unix_millis();
  return r;
}

ApprovalResult ApprovalResult::approved(std::string request_id) {
  return result(std::move(request_id), ApprovalStatus::kApproved, std::nullopt);
}

ApprovalResult ApprovalResult::denied(std::string request_id, std::string reason) {
  return result(std::move(request_id), ApprovalStatus::kDenied, std::move(reason));
}

ApprovalResult ApprovalResult::timed_out(std::string request_id) {
  // A timeout always carries this fixed reason; an approval carries none.
  return result(std::move(request_id), ApprovalStatus::kTimedOut, "Request timed out");
}

}  // namespace bw::hitl
