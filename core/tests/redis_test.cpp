/*
 * Tests parse_url on accepted and rejected Redis URLs, and the session codec on round trips and
 * corrupt input. Accepted URLs are checked against a table of expected endpoint fields. Rejected
 * ones must produce an error with the fixed prefix that does not contain the password text.
 */
#include <gtest/gtest.h>

#include "redis/session_codec.h"
#include "redis/url.h"

namespace bw::redis {
namespace {

// The table shows these rules: the port defaults to 6379, the scheme is case-insensitive, user
// info is percent-decoded, the password runs to the last '@' (":a@b@h" gives "a@b"), and IPv6
// brackets are removed from the host.
TEST(RedisUrl, Accepted) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    bool tls;
    // Empty braces mean absent, so an empty user before the colon gives no username.
    std::optional<std::string> user, password;
    uint32_t db;
  };
  const Case cases[] = {
      {"redis://localhost", "localhost", 6379, false, {}, {}, 0},
      {"redis://127.0.0.1:7000/", "127.0.0.1", 7000, false, {}, {}, 0},
      {"REDISS://h:1/15", "h", 1, true, {}, {}, 15},
      {"redis://:s%40cr%3At@h/2", "h", 6379, false, {}, "s@cr:t", 2},
      {"redis://app:p%25w@h:6380", "h", 6380, false, "app", "p%w", 0},
      {"redis://:a@b@h", "h", 6379, false, {}, "a@b", 0},
      {"rediss://[::1]:6390/3", "::1", 6390, true, {}, {}, 3},
  };
  for (const Case& c : cases) {
    auto ep = parse_url(c.url);
    ASSERT_TRUE(ep.has_value()) << c.url << ": " << ep.error();
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->username, c.user) << c.url;
    EXPECT_EQ(ep->password, c.password) << c.url;
    EXPECT_EQ(ep->db, c.db) << c.url;
  }
  // address() puts the brackets back around an IPv6 host before the port.
  EXPECT_EQ(parse_url("rediss://[::1]:6390")->address(), "[::1]:6390");
}

// The rejected URLs cover a wrong scheme, a single slash, an empty host, ports outside 1..65535,
// empty or non-numeric ports and databases, a query or fragment, malformed percent escapes, a user
// without a password and an unclosed bracket.
TEST(RedisUrl, RejectedWithoutEchoingSecrets) {
  for (const char* url :
       {"http://h", "redis:/h", "redis://", "redis://:pw@", "redis://h:0", "redis://h:65536",
        "redis://h:x", "redis://h:", "redis://h/x", "redis://h/-1", "redis://h/1?db=2",
        "redis://h#f", "redis://:%zz@h", "redis://:%4@h", "redis://user@h", "redis://[::1"}) {
    auto ep = parse_url(url);
    ASSERT_FALSE(ep.has_value()) << url;
    EXPECT_EQ(ep.error().find("pw"), std::string::npos);
    EXPECT_TRUE(ep.error().starts_with("invalid Redis URL: ")) << ep.error();
  }
}

TEST(SessionCodec, RoundTrip) {
  Session s;
  // The explicit length of 9 keeps the embedded NUL, together with a quote and a newline, in the
  // id.
  s.id = std::string("id \"q\"\n\0x", 9);
  s.created_at = 1;
  s.updated_at = 2;
  s.history.push_back({"user", "héllo \\ \x01", std::nullopt});
  s.history.push_back({"assistant", "", "bot"});
  // An absent expiry must stay distinct from 0, and UINT64_MAX must survive the encoding.
  for (std::optional<uint64_t> exp : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                      std::optional<uint64_t>(UINT64_MAX)}) {
    s.expires_at = exp;
    std::string bytes;
    encode_session(s, bytes);
    auto back = decode_session(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->id, s.id);
    EXPECT_EQ(back->created_at, 1u);
    EXPECT_EQ(back->updated_at, 2u);
    EXPECT_EQ(back->expires_at, exp);
    ASSERT_EQ(back->history.size(), 2u);
    EXPECT_EQ(back->history[0].content, s.history[0].content);
    EXPECT_EQ(back->history[0].agent, std::nullopt);
    EXPECT_EQ(back->history[1].agent, "bot");
  }
}

// Each input must be rejected: empty, non-JSON, the wrong top-level type, mistyped fields, a
// negative time, a non-object history entry and an entry with missing fields.
TEST(SessionCodec, CorruptValuesAreErrors) {
  for (const char* bytes :
       {"", "not json", "[]", "{\"id\":1}", "{\"id\":\"a\",\"created_at\":-1}",
        R"({"id":"a","created_at":1,"updated_at":1,"expires_at":"x","history":[]})",
        R"({"id":"a","created_at":1,"updated_at":1,"expires_at":null,"history":[1]})",
        R"({"id":"a","created_at":1,"updated_at":1,"expires_at":null,"history":[{"role":"u"}]})"}) {
    EXPECT_FALSE(decode_session(bytes).has_value()) << bytes;
  }
}

}  // namespace
}  // namespace bw::redis
