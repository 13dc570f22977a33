// The trusted root certificates: the operating system's, found where it keeps them, and extra
// ones from a PEM bundle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace bw::http {

// Where the operating system's roots are, looked up when a client is made rather than taken
// from the TLS library's build, so that the module trusts the right roots on any distribution
// (and none, without failing, where there are none: extra roots may then suffice).
struct SystemRoots {
  std::string file;  // a PEM bundle; "" for none
  std::string dir;   // directories of certificates named by subject hash (':'); "" for none

  // SSL_CERT_FILE and SSL_CERT_DIR, when set and not empty, replace the bundle and the
  // directory that would be looked for, as in OpenSSL (a bundle that is not there means none).
  // Otherwise the bundle is the first that exists of the usual places of Debian and Ubuntu,
  // Fedora and RHEL, openSUSE, Arch and Alpine, and the directory is /etc/ssl/certs.
  static SystemRoots find();

  // find() with the environment and the file system supplied: `env` gives a variable's value
  // or nullptr, `is_file` and `is_dir` say whether a path names one (following links).
  static SystemRoots find(const std::function<const char*(const char*)>& env,
                          const std::function<bool(const std::string&)>& is_file,
                          const std::function<bool(const std::string&)>& is_dir);
};

// An immutable set of parsed certificates; safe to share between threads.
class ExtraRoots {
 public:
  // Reads the PEM bundle at `path`. An unreadable file or one that is not a PEM bundle emits
  // a warning through diagnostics and gives nullptr, so the caller carries on without it.
  static std::shared_ptr<const ExtraRoots> load(const std::string& path);

  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  size_t size() const { return certs_.size(); }
  // Adds every certificate to the certificate store of `ssl_ctx` (an OpenSSL SSL_CTX*).
  // Returns false if the store refused one for a reason other than a duplicate.
  bool add_to(void* ssl_ctx) const;

 private:
  ExtraRoots() = default;
  std::vector<X509*> certs_;  // owned
};

}  // namespace bw::http
