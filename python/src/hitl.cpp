// RiskLevel, ApprovalStatus, ApprovalRequest and ApprovalResult: plain values.
#include <fmt/format.h>

#include "hitl/approval.h"
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using hitl::ApprovalRequest;
using hitl::ApprovalResult;
using hitl::ApprovalStatus;
using hitl::RiskLevel;

PyObject* make_risk_type() {
  // Each value<> gets a docstring whose first line, before `--`, is the signature shown for that
  // value's accessor, for example low().
  return Define<RiskLevel>("RiskLevel", "Risk level for approval requests.")
      .value<RiskLevel::kLow>("low()\n--\n\nLow risk.")
      .value<RiskLevel::kMedium>("medium()\n--\n\nMedium risk.")
      .value<RiskLevel::kHigh>("high()\n--\n\nHigh risk.")
      .value<RiskLevel::kCritical>("critical()\n--\n\nCritical risk.")
      .repr<[](RiskLevel r) { return fmt::format("RiskLevel({})", hitl::risk_name(r)); }>()
      .make();
}

PyObject* make_status_type() {
  return Define<ApprovalStatus>("ApprovalStatus", "Approval status.")
      .value<ApprovalStatus::kPending>("pending()\n--\n\nPending approval.")
      .value<ApprovalStatus::kApproved>("approved()\n--\n\nApproved.")
      .value<ApprovalStatus::kDenied>("denied()\n--\n\nDenied.")
      .value<ApprovalStatus::kTimedOut>("timed_out()\n--\n\nTimed out.")
      .method<[](const ApprovalStatus& s) { return s == ApprovalStatus::kApproved; }>(
          "is_approved($self)\n--\n\nCheck if approved.")
      .method<[](const ApprovalStatus& s) { return s == ApprovalStatus::kDenied; }>(
          "is_denied($self)\n--\n\nCheck if denied.")
      .repr<[](ApprovalStatus s) {
        // The name inside the parentheses comes from hitl::status_name.
        return fmt::format("ApprovalStatus({})", hitl::status_name(s));
      }>()
      .make();
}

// ApprovalRequest::make builds the request from the operation alone. The description is then set
// as given, so description=None leaves it empty.
ApprovalRequest make_request(std::string operation, std::optional<std::string> description) {
  ApprovalRequest r = ApprovalRequest::make(std::move(operation));
  r.description = std::move(description);
  return r;
}

PyObject* make_request_type() {
  using R = const ApprovalRequest&;
  // No builder changes its receiver. Each one copies the request, changes the copy and returns it.
  return Define<ApprovalRequest>("ApprovalRequest",
                                 "ApprovalRequest(operation, description=None)\n--\n\n"
                                 "Approval request for human review.")
      .init<&make_request>()
      .method<[](R r, std::string d) {
        // Copying first leaves the original request untouched: `b = a.with_description("x")`
        // changes only `b`.
        ApprovalRequest out = r;
        // Unlike the constructor, this always stores a string, because `d` cannot be None.
        out.description = std::move(d);
        return out;
      }>("with_description($self, description)\n--\n\nSet the description.")
      .method<[](R r, const RiskLevel& level) {
        // Copy-then-set, as in with_description. The receiver keeps its old risk level.
        ApprovalRequest out = r;
        out.risk_level = level;
        return out;
      }>("with_risk_level($self, level)\n--\n\nSet the risk level.")
      .method<[](R r, std::string key, std::string value) {
        ApprovalRequest out = r;
        // operator[] inserts the key or overwrites it, so calling with_context twice with one key
        // keeps only the second value.
        out.context[std::move(key)] = std::move(value);
        return out;
      }>("with_context($self, key, value)\n--\n\nAdd context.")
      .prop<&ApprovalRequest::id>("id", "Get the request ID.")
      .prop<&ApprovalRequest::operation>("operation", "Get the operation.")
      .prop<&ApprovalRequest::description>("description", "Get the description.")
      .prop<&ApprovalRequest::risk_level>("risk_level", "Get the risk level.")
      .repr<[](R r) {
        // The repr shows the id, the operation and the risk name, but not the description or the
        // context.
        return fmt::format("ApprovalRequest(id='{}', operation='{}', risk={})", r.id, r.operation,
                           hitl::risk_name(r.risk_level));
      }>()
      .make();
}

PyObject* make_result_type() {
  using R = const ApprovalResult&;
  // The three factories take no receiver and have no $self in their signatures, so they are called
  // on the class, for example ApprovalResult.approved("id").
  return Define<ApprovalResult>("ApprovalResult", "Result of an approval request.")
      .method<[](std::string id) { return ApprovalResult::approved(std::move(id)); }>(
          "approved(request_id)\n--\n\nCreate an approved result.")
      .method<[](std::string id, std::string reason) {
        // Only `denied` takes a reason; the other two factories take just the request id.
        return ApprovalResult::denied(std::move(id), std::move(reason));
      }>("denied(request_id, reason)\n--\n\nCreate a denied result.")
      .method<[](std::string id) { return ApprovalResult::timed_out(std::move(id)); }>(
          "timed_out(request_id)\n--\n\nCreate a timed out result.")
      .method<[](R r) { return r.is_approved; }>("is_approved($self)\n--\n\nCheck if approved.")
      .prop<&ApprovalResult::status>("status", "Get the status.")
      .prop<&ApprovalResult::request_id>("request_id", "Get the request ID.")
      .prop<&ApprovalResult::reason>("reason", "Get the reason (if denied).")
      .repr<[](R r) {
        // The repr leaves out the reason, even for a denied result.
        return fmt::format("ApprovalResult(request_id='{}', status={})", r.request_id,
                           hitl::status_name(r.status));
      }>()
      .make();
}

// Each Registrar pairs the Python name with the factory that builds that type.
Registrar reg_risk("RiskLevel", make_risk_type);
Registrar reg_status("ApprovalStatus", make_status_type);
Registrar reg_request("ApprovalRequest", make_request_type);
Registrar reg_result("ApprovalResult", make_result_type);

}  // namespace
}  // namespace bw::py
