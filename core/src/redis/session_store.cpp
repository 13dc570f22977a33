/*
 * Implements SessionStore on a shared Client, with values encoded by session_codec. Each public
 * method forwards to a coroutine that holds the Shared state through a shared_ptr. Reads are a
 * plain GET. Writes, removals, counting and cleanup run as Lua scripts, so the session key, the id
 * set and the expiry index change together. Scripts are sent as EVALSHA with their SHA-1, and the
 * full text is sent only when the server answers NOSCRIPT.
 */
#include "redis/session_store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "orchestration/session.h"
#include "redis/session_codec.h"
#include "text/clock.h"

namespace bw::redis {
namespace {

using Kind = RedisError::Kind;

// KEYS: session key, ids, expiry. ARGV: id, value, server-side TTL ("" for none), expires_at.
constexpr std::string_view kPut = R"lua(
if ARGV[3] == '' then
  redis.call('SET', KEYS[1], ARGV[2])
  redis.call('ZREM', KEYS[3], ARGV[1])
else
  redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
redis.call('SADD', KEYS[2], ARGV[1])
return 1
)lua";

// KEYS: session key, ids, expiry. ARGV: id. Returns the removed value or nil.
constexpr std::string_view kRemove = R"lua(
local v = redis.call('GET', KEYS[1])
if v then redis.call('DEL', KEYS[1]) end
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('ZREM', KEYS[3], ARGV[1])
return v
)lua";

// KEYS: ids, expiry. ARGV: session key prefix, cut-off (now - grace). Ids whose key the server
// has already expired are dropped from the index first; only those can be gone, and only
// they are looked at.
constexpr std::string_view kCount = R"lua(
local old = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', ARGV[2])
for _, id in ipairs(old) do
  if redis.call('EXISTS', ARGV[1] .. id) == 0 then
    redis.call('SREM', KEYS[1], id)
    redis.call('ZREM', KEYS[2], id)
  end
end
return redis.call('SCARD', KEYS[1])
)lua";

// KEYS: ids, expiry. ARGV: session key prefix, now. Counts the sessions it deleted.
constexpr std::string_view kCleanup = R"lua(
local ids = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', ARGV[2])
local n = 0
for _, id in ipairs(ids) do
  n = n + redis.call('DEL', ARGV[1] .. id)
  redis.call('SREM', KEYS[1], id)
end
if #ids > 0 then redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[2]) end
return n
)lua";

// Redis refuses an expiry whose milliseconds overflow; ~3,000 years is far enough.
constexpr uint64_t kMaxServerTtl = 100'000'000'000ull;

// A script's source and its digest, paired so that eval can send either one.
struct Script {
  std::string_view text;
  std::string sha1;  // lowercase hex, as EVALSHA wants it
};

// Hashes the text with OpenSSL's SHA-1 and renders the 20 digest bytes as 40 lowercase hex
// characters, two per byte.
Script make_script(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return {text, std::move(hex)};
}

// Each digest is computed once, on first use, in a function-local static. The language makes that
// first initialisation thread-safe.
const Script& script_put() {
  static const Script s = make_script(kPut);
  return s;
}
const Script& script_remove() {
  static const Script s = make_script(kRemove);
  return s;
}
const Script& script_count() {
  static const Script s = make_script(kCount);
  return s;
}
const Script& script_cleanup() {
  static const Script s = make_script(kCleanup);
  return s;
}

}  // namespace

// Key names are fixed when the store is opened and never change afterwards. This lets every task
// and every copy of the store read them without locking.
struct SessionStore::Shared {
  std::shared_ptr<Client> client;
  std::string session_prefix;  // prefix + "session:"
  std::string ids_key;
  std::string expiry_key;
  uint64_t grace;

  // For example, a prefix of "brasswick:" and id "a" give "brasswick:session:a".
  std::string key_of(std::string_view id) const {
    std::string k;
    k.reserve(session_prefix.size() + id.size());
    k += session_prefix;
    k += id;
    return k;
  }
};

namespace {

using Shared = SessionStore::Shared;
using SharedPtr = std::shared_ptr<const Shared>;
using Expect = std::expected<Reply, RedisError>;

// Carries the server's error text unchanged, for example a WRONGTYPE message.
RedisError server_error(const redisReply& r) {
  return RedisError(Kind::kServer, std::string(r.str, r.len));
}
// The message names only the server's address, never the URL, which may hold a password.
RedisError unexpected_reply(const Client& c) {
  return RedisError(Kind::kProtocol,
                    fmt::format("unexpected reply type from {}", c.endpoint().address()));
}

// Callers build `args` in a variable first: g++ 12 rejects a braced list inside co_await.
// EVALSHA, and EVAL when the server does not know the script yet (first use, or a restart).
// An error reply becomes a RedisError.
rt::Task<Expect> eval(const Client& client, const Script& script,
                      std::vector<std::string_view> args) {
  // The caller leaves slot 0 as "EVALSHA" and slot 1 empty. Everything from slot 2 on (key count,
  // KEYS, ARGV) is identical for EVAL, so the NOSCRIPT retry only swaps the first two slots.
  args[1] = script.sha1;
  auto r = co_await client.call(args);
  if (r && (*r)->type == REDIS_REPLY_ERROR &&
      std::string_view((*r)->str, (*r)->len).starts_with("NOSCRIPT")) {
    args[0] = "EVAL";
    args[1] = script.text;
    r = co_await client.call(args);
  }
  // An error reply from either call becomes kServer. A transport failure is passed through as the
  // Client's own RedisError.
  if (r && (*r)->type == REDIS_REPLY_ERROR) co_return std::unexpected(server_error(**r));
  co_return std::move(r);
}

std::expected<std::optional<Session>, RedisError> decode_reply(const Shared& s, const redisReply& r,
                                                               std::string_view id) {
  // A nil reply means no key, so the result is "no such session" rather than an error. A
  // non-string reply is a protocol error, and an undecodable string is kData naming the key.
  if (r.type == REDIS_REPLY_NIL) return std::nullopt;
  if (r.type != REDIS_REPLY_STRING) return std::unexpected(unexpected_reply(*s.client));
  auto session = decode_session(std::string_view(r.str, r.len));
  if (!session) {
    return std::unexpected(
        RedisError(Kind::kData, fmt::format("the value under key {}{} is not a session: {}",
                                            s.session_prefix, id, session.error())));
  }
  return std::move(*session);
}

rt::Task<std::expected<void, RedisError>> put(SharedPtr s, const Session& session) {
  std::string value;
  encode_session(session, value);
  std::string key = s->key_of(session.id);
  std::string ttl, expires;
  if (session.expires_at) {
    uint64_t now = unix_seconds();
    // An expiry already in the past gives left = 0. For example, expires_at = now + 60 with a
    // grace of 86400 gives a server TTL of 86460 seconds, and a past expiry with that grace gives
    // 86400.
    uint64_t left = *session.expires_at > now ? *session.expires_at - now : 0;
    // Relative to the server's clock, so clock skew between hosts cannot shorten it; never 0,
    // which Redis refuses, and never in the past, which would drop the key at once.
    ttl = std::to_string(std::max<uint64_t>(1, std::min(kMaxServerTtl, left + s->grace)));
    // Without an expiry, ttl and expires stay empty; kPut reads the empty ARGV[3] as "no TTL" and
    // takes the id out of the expiry index.
    expires = std::to_string(*session.expires_at);
  }
  // The string_views point into key, value, ttl and expires, which live in this coroutine frame
  // until eval has finished.
  std::vector<std::string_view> args{"EVALSHA",     "",         "3",   key, s->ids_key,
                                     s->expiry_key, session.id, value, ttl, expires};
  auto r = co_await eval(*s->client, script_put(), std::move(args));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, RedisError>();
}

// put overwrites unconditionally, so creating with an id that is already stored replaces that
// session.
rt::Task<std::expected<Session, RedisError>> do_create(SharedPtr s, Session session) {
  auto r = co_await put(s, session);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(session);
}

// The server drops a key only after the grace period, so a session whose own expires_at has passed
// is still returned until then.
rt::Task<std::expected<std::optional<Session>, RedisError>> do_get(SharedPtr s, std::string id) {
  std::string key = s->key_of(id);
  std::array<std::string_view, 2> args{"GET", key};
  auto r = co_await s->client->call(args);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // An error reply to GET, such as a non-string value under the key, becomes kServer.
  if ((*r)->type == REDIS_REPLY_ERROR) co_return std::unexpected(server_error(**r));
  co_return decode_reply(*s, **r, id);
}

// Uses the same unconditional write as create, so updating an id that is not stored creates it.
rt::Task<std::expected<void, RedisError>> do_update(SharedPtr s, Session session) {
  co_return co_await put(s, session);
}

// Clears the id from both indexes even when no value was stored, and returns the removed session
// decoded, or nullopt.
rt::Task<std::expected<std::optional<Session>, RedisError>> do_remove(SharedPtr s, std::string id) {
  std::string key = s->key_of(id);
  std::vector<std::string_view> args{"EVALSHA", "", "3", key, s->ids_key, s->expiry_key, id};
  auto r = co_await eval(*s->client, script_remove(), std::move(args));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return decode_reply(*s, **r, id);
}

// Rejects non-integer and negative replies, so the cast to size_t cannot wrap.
std::expected<size_t, RedisError> integer_reply(const Shared& s, const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER || r.integer < 0)
    return std::unexpected(unexpected_reply(*s.client));
  return static_cast<size_t>(r.integer);
}

rt::Task<std::expected<size_t, RedisError>> do_count(SharedPtr s) {
  uint64_t now = unix_seconds();
  // Ids whose expires_at is older than now - grace are the only ones whose key the server may have
  // dropped. For example, with now = 1000 and grace = 86400 the cut-off is "-inf", and no id is
  // pruned.
  std::string cutoff = now > s->grace ? std::to_string(now - s->grace) : "-inf";
  std::vector<std::string_view> args{"EVALSHA",         "",    "2", s->ids_key, s->expiry_key,
                                     s->session_prefix, cutoff};
  auto r = co_await eval(*s->client, script_count(), std::move(args));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return integer_reply(*s, **r);
}

// Unlike count, this applies no grace: any session with expires_at <= now is deleted. The result
// counts only keys that were still present, not ids whose key the server had already dropped.
rt::Task<std::expected<size_t, RedisError>> do_cleanup(SharedPtr s) {
  // The client's clock, as Session.is_expired() uses it.
  std::string now = std::to_string(unix_seconds());
  std::vector<std::string_view> args{"EVALSHA",         "", "2", s->ids_key, s->expiry_key,
                                     s->session_prefix, now};
  auto r = co_await eval(*s->client, script_cleanup(), std::move(args));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return integer_reply(*s, **r);
}

}  // namespace

// The URL is checked before any client is made, so a bad URL returns its reason and nothing else
// is built.
std::expected<SessionStore, std::string> SessionStore::open(std::string_view url, StoreOptions o) {
  auto endpoint = parse_url(url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto shared = std::make_shared<Shared>();
  shared->client = Client::create({std::move(*endpoint), o.timeout, std::move(o.extra_ca_file)});
  // With the default prefix the keys are "brasswick:session:<id>", "brasswick:ids" and
  // "brasswick:expiry".
  shared->session_prefix = o.key_prefix + "session:";
  shared->ids_key = o.key_prefix + "ids";
  shared->expiry_key = o.key_prefix + "expiry";
  shared->grace = o.expiry_grace_secs;
  SessionStore store;
  store.shared_ = std::move(shared);
  return store;
}

// The copy shares the same Shared state (client and keys); only default_ttl_secs_ differs.
SessionStore SessionStore::with_default_ttl(int64_t secs) const {
  SessionStore s = *this;
  s.default_ttl_secs_ = secs;
  return s;
}

rt::Task<std::expected<Session, RedisError>> SessionStore::create(std::string id) const {
  Session session = Session::make(std::move(id));
  // The expiry is derived from created_at and the default TTL by expiry_after. Without a default
  // TTL the session is stored with no expiry.
  if (default_ttl_secs_) session.expires_at = expiry_after(session.created_at, *default_ttl_secs_);
  // shared_ is passed by value into the coroutine, which keeps the client and keys alive while the
  // task runs.
  return do_create(shared_, std::move(session));
}
rt::Task<std::expected<std::optional<Session>, RedisError>> SessionStore::get(
    std::string id) const {
  return do_get(shared_, std::move(id));
}
rt::Task<std::expected<void, RedisError>> SessionStore::update(Session session) const {
  return do_update(shared_, std::move(session));
}
rt::Task<std::expected<std::optional<Session>, RedisError>> SessionStore::remove(
    std::string id) const {
  return do_remove(shared_, std::move(id));
}
rt::Task<std::expected<size_t, RedisError>> SessionStore::count() const {
  return do_count(shared_);
}
rt::Task<std::expected<size_t, RedisError>> SessionStore::cleanup_expired() const {
  return do_cleanup(shared_);
}

}  // namespace bw::redis
