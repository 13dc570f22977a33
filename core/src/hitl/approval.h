// Human-approval records: a request for consent to an operation, and the answer given.
// Plain values; only the request-id counter is shared (lock-free).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bw::hitl {

enum class RiskLevel : uint8_t { kLow, kMedium, kHigh, kCritical };
enum class ApprovalStatus : uint8_t { kPending, kApproved, kDenied, kTimedOut };

std::string_view risk_name(RiskLevel r);          // "Low", ...
std::string_view status_name(ApprovalStatus s);   // "Pending", ..., "TimedOut"

// "apr-<ms hex>-<16-bit counter as 4 hex digits>"
std::string generate_request_id();

struct ApprovalRequest {
  static ApprovalRequest make(std::string operation);

  std::string id;
  std::string operation;
  std::optional<std::string> description;
  RiskLevel risk_level = RiskLevel::kMedium;
  std::map<std::string, std::string> context;
  uint64_t created_at = 0;  // ms since the Unix epoch
  std::optional<std::string> requester;
  std::optional<uint64_t> timeout_secs;
};

struct ApprovalResult {
  static ApprovalResult approved(std::string request_id);
  static ApprovalResult denied(std::string request_id, std::string reason);
  static ApprovalResult timed_out(std::string request_id);

  std::string request_id;
  ApprovalStatus status = ApprovalStatus::kPending;
  bool is_approved = false;
  std::optional<std::string> reason;
  std::optional<std::string> approver;
  std::map<std::string, std::string> metadata;
  uint64_t responded_at = 0;  // ms since the Unix epoch
};

}  // namespace bw::hitl
