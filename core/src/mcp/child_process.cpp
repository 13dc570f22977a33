#include "mcp/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "runtime/per_process.h"

extern char** environ;

namespace bw::mcp {
namespace {

// Children started and not yet reaped. Leaked: children may be killed from an exit hook
// after static destructors have run.
// Each child is kept with the process that started it: after a fork() the copy of this
// registry (and of the connection objects) in the new process must not kill the original
// process's children.
struct Registry {
  std::mutex mu;
  std::map<pid_t, pid_t> live;  // child -> the process that started it; guarded by mu
};
Registry& registry() {
  // A child made by fork() starts with an empty registry: the parent's children are not its
  // own, and the parent's lock may be held by a thread (one starting a server) that the child
  // does not have.
  static constinit rt::PerProcess<Registry> registries;
  return registries.get([](Registry*) { return new Registry; });
}

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void kill_and_wait(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the group; fails harmlessly if the child has none of its own
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The inherited environment with `extra` added or replaced, as "KEY=VALUE" strings.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!extra.contains(key)) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The system takes C strings: a NUL would silently cut the text there, and start another
// program, or the same one with other arguments or environment, than the one asked for.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool reaches_system_intact(const ChildProcess::Command& command) {
  if (has_nul(command.program)) return false;
  for (const auto& a : command.args) {
    if (has_nul(a)) return false;
  }
  for (const auto& [k, v] : command.env) {
    if (has_nul(k) || has_nul(v)) return false;
  }
  return true;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const Command& command) {
  if (!reaches_system_intact(command)) return std::unexpected(os_error(EINVAL));
  // [0] read end, [1] write end; all close-on-exec, so only the dup2'd copies reach the child.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) < 0) return std::unexpected(os_error(errno));
  Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0) return std::unexpected(os_error(errno));
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) < 0) return std::unexpected(os_error(errno));
  Fd err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Descriptors other libraries opened without close-on-exec (sockets, wake-up pipes) would
  // otherwise live on in the server, holding connections open after we close them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Python ignores SIGPIPE and SIGXFSZ; an ignored signal survives exec, so restore them.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s;
  argv_s.push_back(command.program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_s = child_environment(command.env);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  pid_t pid = -1;
  int rc;
  {
    // Registered under the lock so that kill_all_children() never misses a child that is
    // being started.
    std::lock_guard lock(registry().mu);
    rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) registry().live[pid] = ::getpid();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));

  for (int fd : {in_w.get(), out_r.get(), err_r.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(pid));
  child->stdin_ = std::move(in_w);
  child->stdout_ = std::move(out_r);
  child->stderr_ = std::move(err_r);
  return child;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  {
    std::lock_guard lock(registry().mu);
    // Already reaped (here or by kill_all_children): the pid may belong to someone else now.
    auto it = registry().live.find(pid_);
    if (it == registry().live.end()) return;
    const bool ours = it->second == ::getpid();
    registry().live.erase(it);
    if (!ours) return;
  }
  kill_and_wait(pid_);
}

void kill_all_children() {
  std::map<pid_t, pid_t> live;
  {
    std::lock_guard lock(registry().mu);
    live.swap(registry().live);
  }
  const pid_t self = ::getpid();
  for (auto [pid, owner] : live) {
    if (owner == self) kill_and_wait(pid);
  }
}

}  // namespace bw::mcp
