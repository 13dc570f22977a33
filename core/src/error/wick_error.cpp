/*
 * Maps each error kind to its HTTP status and to the text users see. Both switches list every kind
 * and build their result only from the stored kind, status and message.
 */
#include "error/wick_error.h"

#include <fmt/format.h>

namespace bw {

uint16_t WickError::status() const {
  switch (kind_) {
    case Kind::kAuthentication: return 401;
    case Kind::kRateLimited: return 429;
    case Kind::kInvalidRequest: return 400;
    case Kind::kModelNotFound: return 404;
    case Kind::kApi: return status_;
    // Reached by Network, Timeout, Stream, Json, Config, Internal and Other.
    default: return 0;
  }
}

std::string WickError::display() const {
  switch (kind_) {
    case Kind::kAuthentication: return "[401] " + message_;
    case Kind::kRateLimited: return "[429] " + message_;
    case Kind::kInvalidRequest: return "[400] " + message_;
    // Api alone uses the carried status: api(503, "down") displays "[503] down".
    case Kind::kApi: return fmt::format("[{}] {}", status_, message_);
    case Kind::kNetwork: return "Network error: " + message_;
    case Kind::kTimeout: return "Timeout: " + message_;
    case Kind::kStream: return "Stream error: " + message_;
    case Kind::kModelNotFound: return "[404] Model '" + message_ + "' not found";
    case Kind::kJson: return "JSON error: " + message_;
    case Kind::kConfig: return "Config error: " + message_;
    case Kind::kInternal: return "Internal error: " + message_;
    case Kind::kOther: return "Error: " + message_;
  }
  // Reached only for a Kind value outside the enumerators, which then shows the bare message.
  return message_;
}

}  // namespace bw
