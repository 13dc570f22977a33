// Extra root certificates, trusted besides the system's roots.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace bw::http {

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
