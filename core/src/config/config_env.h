// The operating-system access that configuration needs, behind one narrow interface so the
// sources can be tested with an in-memory environment and file system.
//
// Thread safety: the system implementation reads and writes the process environment, which
// is not synchronised; callers construct configurations from one thread at a time.
#pragma once

#include <optional>
#include <string>

namespace bw::config {

class ConfigEnv {
 public:
  virtual ~ConfigEnv() = default;

  // The raw bytes of an environment variable; nullopt when it is unset.
  virtual std::optional<std::string> var(const std::string& name) const = 0;
  // Sets `name` to `value` unless it is already set (to anything, even the empty string).
  virtual void set_var_if_unset(const std::string& name, const std::string& value) = 0;
  // The current working directory as an absolute path; nullopt when unknown.
  virtual std::optional<std::string> current_dir() const = 0;
  // True when `path` names an existing regular file (or a link to one).
  virtual bool is_file(const std::string& path) const = 0;
  // The whole contents of a file; nullopt when it cannot be read.
  virtual std::optional<std::string> read_file(const std::string& path) const = 0;
};

// The real process environment and file system.
ConfigEnv& system_env();

}  // namespace bw::config
