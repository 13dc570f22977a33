// The model client's error: twelve kinds, each with a message (and a status for Api).
//
// The display text is what Python users see verbatim, so its format is part of the contract.
// Other subsystems (streaming, retry, knowledge) reuse this type and match on kind().
#pragma once

#include <cstdint>
#include <string>

namespace bw {

class WickError {
 public:
  enum class Kind : uint8_t {
    kAuthentication,
    kRateLimited,
    kInvalidRequest,
    kApi,
    kNetwork,
    kTimeout,
    kStream,
    kModelNotFound,
    kJson,
    kConfig,
    kInternal,
    kOther,
  };

  static WickError authentication(std::string m) { return {Kind::kAuthentication, std::move(m)}; }
  static WickError rate_limited(std::string m) { return {Kind::kRateLimited, std::move(m)}; }
  static WickError invalid_request(std::string m) { return {Kind::kInvalidRequest, std::move(m)}; }
  static WickError api(uint16_t status, std::string m) {
    return {Kind::kApi, std::move(m), status};
  }
  static WickError network(std::string m) { return {Kind::kNetwork, std::move(m)}; }
  static WickError timeout(std::string m) { return {Kind::kTimeout, std::move(m)}; }
  static WickError stream(std::string m) { return {Kind::kStream, std::move(m)}; }
  // `model` is the text shown between the quotes of "[404] Model '...' not found".
  static WickError model_not_found(std::string model) {
    return {Kind::kModelNotFound, std::move(model)};
  }
  static WickError json(std::string m) { return {Kind::kJson, std::move(m)}; }
  static WickError config(std::string m) { return {Kind::kConfig, std::move(m)}; }
  static WickError internal(std::string m) { return {Kind::kInternal, std::move(m)}; }
  static WickError other(std::string m) { return {Kind::kOther, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The HTTP status the kind stands for: the carried status for Api, the fixed one for
  // Authentication (401), RateLimited (429), InvalidRequest (400) and ModelNotFound (404),
  // 0 for kinds that did not come from a response.
  uint16_t status() const;
  const std::string& message() const { return message_; }

  // "[401] ...", "Network error: ...", and so on.
  std::string display() const;

  bool operator==(const WickError&) const = default;

 private:
  WickError(Kind kind, std::string message, uint16_t status = 0)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  uint16_t status_;
  std::string message_;
};

}  // namespace bw
