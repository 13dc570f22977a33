/*
 * Runs an MCP server as a child process. connect spawns the child and starts three tasks: a writer
 * that sends queued lines to its stdin, a reader that routes each stdout line that parses as a
 * response to the waiting request, and a drainer that logs or drops its stderr. request reserves a
 * pending slot, queues the encoded line and then awaits the reply; each of the two waits is
 * bounded by the configured time-out. When stdout ends, the reader closes the pending map and the
 * queue, so waiting and later requests fail as disconnected. The Session owns all of this, and
 * freeing its last reference kills the child.
 */
#include "mcp/stdio.h"

#include <array>

#include <asio/experimental/concurrent_channel.hpp>

#include "diagnostics/diagnostics.h"
#include "mcp/child_process.h"
#include "mcp/line_framer.h"
#include "mcp/pending.h"
#include "runtime/task_util.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace bw::mcp {
namespace {

using asio::experimental::as_tuple;
using Outgoing = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;

// When 32 lines are queued, request waits in enqueue for room, while try_send callers (the
// initialized and cancelled notifications) drop their line.
constexpr size_t kQueueCapacity = 32;
constexpr size_t kReadBuffer = 8192;
// Longer stderr lines are logged in pieces.
constexpr size_t kMaxLogLine = 16u << 10;

using rt::OnExit;

// Ends when the queue is closed or a write fails, and closes the queue in either case so that
// later enqueue calls return false at once.
rt::Task<bool> writer(std::shared_ptr<Outgoing> queue, Fd fd) {
  OnExit close_queue{[queue] { queue->close(); }};
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  for (;;) {
    auto [ec, message] = co_await queue->async_receive(as_tuple(asio::use_awaitable));
    if (ec) break;
    // Each message is one line: the newline is the framing of the stdio transport.
    message.push_back('\n');
    auto [wec, n] = co_await asio::async_write(pipe, asio::buffer(message),
                                               as_tuple(asio::use_awaitable));
    if (wec || n == 0) break;
  }
  co_return true;  // the pipe closes here: the child sees the end of its input
}

// Blank lines and lines that do not decode as responses (logs, notifications, server requests) are
// skipped.
void handle_line(PendingMap& pending, std::string_view line) {
  line = text::trim_ascii(line);
  if (line.empty()) return;
  if (auto response = parse_response(line)) pending.route(std::move(*response));
}

rt::Task<bool> reader(std::shared_ptr<PendingMap> pending, std::shared_ptr<Outgoing> queue, Fd fd) {
  // Without a reader no reply can come: waiting and later requests fail at once.
  OnExit stop{[pending, queue] {
    pending->close();
    queue->close();
  }};
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBuffer> buf;
  LineFramer framer;
  auto on_line = [&](std::string_view line) { handle_line(*pending, line); };
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (ec) {
      // Only a clean end of file delivers a last line that has no newline; a read error drops it.
      if (ec == asio::error::eof) framer.finish(on_line);
      break;
    }
    framer.feed(std::string_view(buf.data(), n), on_line);
  }
  co_return true;
}

void log_stderr(const std::string& server, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  diag::emit({diag::Level::kDebug, "brasswick::mcp",
              "MCP server '" + server + "' stderr: " + text::lossy_utf8(line)});
}

// Keeps reading even when nothing is logged, so the child never blocks on a full stderr pipe.
rt::Task<bool> drain_stderr(std::string server, Fd fd) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBuffer> buf;
  std::string line;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!diag::has_listener()) continue;  // read and dropped: the child must never block
    line.append(buf.data(), n);
    size_t pos = 0;
    for (size_t nl; (nl = line.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      log_stderr(server, std::string_view(line).substr(pos, nl - pos));
    }
    line.erase(0, pos);
    // Example: 40 KiB without a newline logs two 16 KiB pieces and keeps the last 8 KiB for the
    // next read.
    while (line.size() > kMaxLogLine) {
      log_stderr(server, std::string_view(line).substr(0, kMaxLogLine));
      line.erase(0, kMaxLogLine);
    }
  }
  // A final partial line is logged when the pipe ends.
  if (!line.empty() && diag::has_listener()) log_stderr(server, line);
  co_return true;
}

// Queues `text`, waiting at most `timeout` for room; false when the queue is closed or stays
// full (a child that stopped reading its input).
rt::Task<bool> enqueue(std::shared_ptr<Outgoing> queue, std::string text,
                       std::chrono::milliseconds timeout) {
  if (!queue->is_open()) co_return false;
  // Fast path: when there is room, no timer is set up.
  if (queue->try_send(std::error_code(), text)) co_return true;
  auto ex = co_await asio::this_coro::executor;
  // The timer fires a terminal cancellation into async_send. The signal is held by a shared_ptr,
  // so the timer handler can still reach it after this coroutine has returned.
  auto expired = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([expired](std::error_code ec) {
    if (!ec) expired->emit(asio::cancellation_type::terminal);
  });
  auto [ec] = co_await queue->async_send(
      std::error_code(), std::move(text),
      asio::bind_cancellation_slot(expired->slot(), as_tuple(asio::use_awaitable)));
  // Stops the timer so that it cannot cancel anything after the send has finished; the cancelled
  // wait has an error code and does not emit.
  timer.cancel();
  co_return !ec;
}


}  // namespace

struct StdioServer::Session {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<Outgoing> outgoing;
  std::shared_ptr<PendingMap> pending;
  std::vector<std::shared_ptr<rt::CancelToken>> tasks;

  // The queue and the pending map are closed first, so the writer and any waiting requests stop
  // before the child is killed and reaped.
  ~Session() {
    if (outgoing) outgoing->close();
    if (pending) pending->close();
    if (child) child->kill_and_reap();
    for (auto& t : tasks) t->cancel();
  }
};

StdioServer::~StdioServer() = default;

int StdioServer::child_pid() const {
  return session_ && session_->child ? session_->child->pid() : -1;
}

rt::Task<Result<void>> StdioServer::connect() {
  if (state() == ServerState::kConnected) co_return Result<void>();
  set_state(ServerState::kConnecting);
  if (!config_.command) {
    co_return std::unexpected(McpError::connection_failed("No command specified"));
  }
  // A kept child from an earlier attempt must not outlive its session.
  session_.reset();
  auto child = ChildProcess::spawn({*config_.command, config_.args, config_.env});
  if (!child) {
    set_state(ServerState::kFailed);
    co_return std::unexpected(
        McpError::connection_failed("Failed to spawn process: " + child.error()));
  }
  auto session = std::make_shared<Session>();
  session->child = std::move(*child);
  Fd in = session->child->take_stdin();
  Fd out = session->child->take_stdout();
  Fd err = session->child->take_stderr();
  // Stderr is optional, but stdin and stdout are required. On this path the local session is
  // dropped, and its destructor kills the child.
  if (!in || !out) {
    set_state(ServerState::kFailed);
    co_return std::unexpected(
        McpError::connection_failed(!in ? "Failed to get stdin" : "Failed to get stdout"));
  }
  session->outgoing = std::make_shared<Outgoing>(rt::io().get_executor(), kQueueCapacity);
  session->pending = std::make_shared<PendingMap>();
  session->tasks.push_back(
      rt::spawn<bool>(writer(session->outgoing, std::move(in)), &rt::ignore<bool>));
  session->tasks.push_back(rt::spawn<bool>(
      reader(session->pending, session->outgoing, std::move(out)), &rt::ignore<bool>));
  if (err)
    session->tasks.push_back(
        rt::spawn<bool>(drain_stderr(config_.name, std::move(err)), &rt::ignore<bool>));
  session_ = session;

  Result<InitializeResult> init = co_await initialize();
  // On failure session_ keeps the child and its tasks until the next connect or disconnect.
  if (!init) co_return std::unexpected(std::move(init.error()));
  // Sent without waiting; if the queue is full, the notification is dropped.
  session->outgoing->try_send(std::error_code(), initialized_notification());
  init_ = std::move(*init);
  set_state(ServerState::kConnected);
  co_return Result<void>();
}

rt::Task<Result<void>> StdioServer::disconnect() {
  set_state(ServerState::kShuttingDown);
  // A request in flight holds its own reference, so the session ends only when that request
  // returns.
  session_.reset();
  init_.reset();
  set_state(ServerState::kDisconnected);
  co_return Result<void>();
}

void StdioServer::notify_cancelled(uint64_t id) {
  // Dropped when the queue is full: the child is not reading its input anyway.
  if (session_ && session_->outgoing) {
    session_->outgoing->try_send(std::error_code(), cancelled_notification(id));
  }
}

rt::Task<Reply> StdioServer::request(std::string method, std::optional<std::string> params) {
  // A local copy keeps the session alive across the awaits, even if disconnect runs meanwhile.
  std::shared_ptr<Session> session = session_;
  if (!session || !session->outgoing->is_open()) {
    co_return std::unexpected(McpError::server_disconnected());
  }
  const uint64_t id = take_id();
  const auto key = static_cast<int64_t>(id);
  // The slot is inserted before sending, so a reply that comes back quickly finds it. Insertion
  // fails once the reader has closed the map.
  PendingMap::Slot slot = session->pending->insert(key);
  if (!slot) co_return std::unexpected(McpError::server_disconnected());
  // Named locals (co_await temporaries: docs/architecture.md, toolchain).
  std::shared_ptr<Outgoing> queue = session->outgoing;
  std::string text = encode_request(id, method, params);
  bool queued = co_await enqueue(std::move(queue), std::move(text), config_.timeout);
  if (!queued) {
    session->pending->remove(key);
    // If the queue is still open, it stayed full (a child that stopped reading), which counts as a
    // time-out; a closed queue means the server went away.
    co_return std::unexpected(session->outgoing->is_open() ? McpError::timeout()
                                                           : McpError::server_disconnected());
  }
  std::shared_ptr<PendingMap> pending = session->pending;
  Reply reply = co_await PendingMap::await_reply(std::move(pending), key, std::move(slot),
                                                 config_.timeout);
  co_return reply;
}

}  // namespace bw::mcp
