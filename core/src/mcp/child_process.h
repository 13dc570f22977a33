// A server program started as a child process with its standard streams on pipes.
//
// The child runs in a process group of its own, so that killing it also kills whatever it
// started (a shell wrapper's server, for instance). A child never outlives its owner: the
// destructor kills the group and reaps the child, and kill_all_children() does the same for
// every child still alive (the embedding layer calls it at interpreter exit). Each child is
// reaped exactly once, whichever of the two gets there first.
//
// Thread safety: kill_and_reap() and kill_all_children() may race each other from any
// threads; the rest belongs to the owner.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bw::mcp {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  struct Command {
    std::string program;  // looked up in PATH when it has no slash
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the inherited environment
  };

  // The child, or the operating system's text for why it could not be started. A NUL in the
  // program, an argument or an environment entry is refused as EINVAL.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const Command& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes (non-blocking, close-on-exec), handed over once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Kills the child's process group and waits for the child to exit; idempotent.
  void kill_and_reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  Fd stdin_, stdout_, stderr_;
};

// Kills and reaps every child that is still alive.
void kill_all_children();

}  // namespace bw::mcp
