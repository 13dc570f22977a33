// The stored form of a session: one compact JSON object per key, so an operator can read it
// with redis-cli and other languages can share it.
//
//   {"id":"a","created_at":1,"updated_at":2,"expires_at":null,
//    "history":[{"role":"user","content":"hi","agent":null}]}
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orchestration/types.h"

namespace bw::redis {

void encode_session(const Session& s, std::string& out);
// The error text says what is wrong; the caller adds which key held it.
std::expected<Session, std::string> decode_session(std::string_view bytes);

}  // namespace bw::redis
