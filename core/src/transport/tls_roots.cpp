/*
 * Finds where the operating system keeps its trusted root certificates and loads an extra PEM
 * bundle into a set that can be added to an OpenSSL context. find() consults the environment
 * first, then a fixed list of bundle paths and one certificate directory, through supplied probes
 * so the choice can be traced without the real file system. load() reads the whole file, parses
 * each PEM certificate block, and turns any read or parse failure into a diagnostics warning and
 * nullptr. add_to() puts the parsed certificates into an SSL_CTX's store, counts a duplicate as
 * success, and clears the OpenSSL error queue afterwards.
 */
#include "transport/tls_roots.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"

namespace bw::http {
namespace {

constexpr const char* kTarget = "brasswick::transport";

std::string openssl_error_text(unsigned long code) {
  // ERR_error_string_n truncates the text to the buffer and terminates it, so a long message
  // cannot overrun these 256 bytes.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads `path` whole into `out`; returns the OS's description of a failure, or "".
std::string read_file(const std::string& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An empty file ends here with "" and an empty `out`, so load() reports it as having no
    // certificates rather than as unreadable.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved first because close() may overwrite it.
      int err = errno;
      ::close(fd);
      return std::strerror(err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// The bundles of the major distributions, most common first. Several are links to one another
// on their own systems; the first that exists is taken.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 7+
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
constexpr const char* kDirectory = "/etc/ssl/certs";

bool stat_is(const std::string& path, mode_t type) {
  struct stat st;
  // stat() follows symbolic links, so a bundle that is a link counts by its target, and a dangling
  // link counts as absent.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

SystemRoots SystemRoots::find() {
  return find([](const char* name) { return std::getenv(name); },
              [](const std::string& p) { return stat_is(p, S_IFREG); },
              [](const std::string& p) { return stat_is(p, S_IFDIR); });
}

SystemRoots SystemRoots::find(const std::function<const char*(const char*)>& env,
                              const std::function<bool(const std::string&)>& is_file,
                              const std::function<bool(const std::string&)>& is_dir) {
  SystemRoots roots;
  // A variable that is set but empty counts as unset. A set variable naming a missing file leaves
  // `file` empty without searching: SSL_CERT_FILE=/nope gives no bundle even if /etc/ssl/cert.pem
  // exists.
  if (const char* file = env("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (is_file(file)) roots.file = file;
  } else {
    for (const char* bundle : kBundles) {
      if (is_file(bundle)) {
        roots.file = bundle;
        break;
      }
    }
  }
  // SSL_CERT_DIR may list several directories (colon-separated); OpenSSL skips the ones that
  // are not there when it looks a certificate up.
  if (const char* dir = env("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    // Taken without checking, since it may be a colon-separated list.
    roots.dir = dir;
  } else if (is_dir(kDirectory)) {
    roots.dir = kDirectory;
  }
  return roots;
}

std::shared_ptr<const ExtraRoots> ExtraRoots::load(const std::string& path) {
  std::string bytes;
  if (std::string err = read_file(path, bytes); !err.empty()) {
    diag::emit_warning(kTarget,
                       fmt::format("BRASSWICK_EXTRA_CA_FILE={} could not be read: {}", path, err));
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<ExtraRoots> roots(new ExtraRoots());
  // Clearing first makes ERR_peek_last_error below see only errors from this parse.
  ERR_clear_error();
  // The BIO reads `bytes` in place; `bytes` lives until the BIO is freed below.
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
      // The first failed read ends the loop, whether the data ran out or a block was damaged.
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
  // A file without any certificate block ends with the normal no-start-line error, so it is caught
  // here instead.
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

// A false result makes Transfer::on_ssl_ctx fail the handshake with CURLE_SSL_CERTPROBLEM.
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
  // Drops the errors that refused duplicates left queued, so later OpenSSL error checks on this
  // thread do not pick them up.
  ERR_clear_error();
  return ok;
}

}  // namespace bw::http
