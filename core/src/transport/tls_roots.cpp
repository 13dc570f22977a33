#include "transport/tls_roots.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"

namespace bw::http {
namespace {

constexpr const char* kTarget = "brasswick::transport";

std::string openssl_error_text(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads `path` whole into `out`; returns the OS's description of a failure, or "".
std::string read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::strerror(err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::shared_ptr<const ExtraRoots> ExtraRoots::load(const std::string& path) {
  std::string bytes;
  if (std::string err = read_file(path, bytes); !err.empty()) {
    diag::emit_warning(kTarget,
                       fmt::format("BRASSWICK_EXTRA_CA_FILE={} could not be read: {}", path, err));
    return nullptr;
  }
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  std::string parse_error;
  if (bio == nullptr) {
    parse_error = "out of memory";
  } else {
    for (;;) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert != nullptr) {
        roots->certs_.push_back(cert);
        continue;
      }
      unsigned long code = ERR_peek_last_error();
      // Running out of certificate blocks is the normal end of the bundle.
      if (code != 0 && !(ERR_GET_LIB(code) == ERR_LIB_PEM &&
                         ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
        parse_error = openssl_error_text(code);
      }
      break;
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  if (parse_error.empty() && roots->certs_.empty()) parse_error = "no certificates found";
  if (!parse_error.empty()) {
    diag::emit_warning(
        kTarget, fmt::format("BRASSWICK_EXTRA_CA_FILE={} could not be parsed as a PEM bundle: {}",
                             path, parse_error));
    return nullptr;
  }
  return roots;
}

ExtraRoots::~ExtraRoots() {
  for (X509* cert : certs_) X509_free(cert);
}

bool ExtraRoots::add_to(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return false;
  bool ok = true;
  for (X509* cert : certs_) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) ok = false;
    }
  }
  ERR_clear_error();
  return ok;
}

}  // namespace bw::http
