/*
 * Implements the configuration environment over POSIX calls: getenv and setenv for variables,
 * getcwd for the directory, and stat plus a read loop for files. A single process-wide instance is
 * handed out by system_env.
 */
#include "config/config_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace bw::config {
namespace {

class SystemEnv final : public ConfigEnv {
 public:
  std::optional<std::string> var(const std::string& name) const override {
    // The getenv pointer is copied at once, because a later setenv may invalidate it.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  void set_var_if_unset(const std::string& name, const std::string& value) override {
    // overwrite=0 keeps any existing value, including an empty one.
    ::setenv(name.c_str(), value.c_str(), 0);
  }

  std::optional<std::string> current_dir() const override {
    // A working directory longer than PATH_MAX makes getcwd fail, which gives nullopt.
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }

  bool is_file(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  std::optional<std::string> read_file(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st;
    // The fstat size only pre-reserves memory. The loop reads until read returns 0, so a file that
    // reports size 0 is still read whole.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // An interrupted read is retried; any other error closes the descriptor and yields
        // nullopt.
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
};

}  // namespace

ConfigEnv& system_env() {
  // Function-local static, so it is constructed once on first use.
  static SystemEnv env;
  return env;
}

}  // namespace bw::config
