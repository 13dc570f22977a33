// Where the system's trust anchors are found, on the file layouts of the major distributions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "transport/tls_roots.h"

namespace bw::http {
namespace {

struct Layout {
  const char* name;
  std::set<std::string> files;
  std::set<std::string> dirs;
  std::map<std::string, std::string> env;
  std::string want_file;
  std::string want_dir;
};

SystemRoots find_in(const Layout& l) {
  return SystemRoots::find(
      [&](const char* name) -> const char* {
        auto it = l.env.find(name);
        return it == l.env.end() ? nullptr : it->second.c_str();
      },
      [&](const std::string& p) { return l.files.count(p) > 0; },
      [&](const std::string& p) { return l.dirs.count(p) > 0; });
}

class SystemRootsTest : public ::testing::TestWithParam<Layout> {};

TEST_P(SystemRootsTest, Finds) {
  SystemRoots roots = find_in(GetParam());
  EXPECT_EQ(roots.file, GetParam().want_file);
  EXPECT_EQ(roots.dir, GetParam().want_dir);
}

const std::string kDebian = "/etc/ssl/certs/ca-certificates.crt";
const std::string kFedora = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kRhel = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kSuse = "/etc/ssl/ca-bundle.pem";
const std::string kCerts = "/etc/ssl/certs";

INSTANTIATE_TEST_SUITE_P(
    Distributions, SystemRootsTest,
    ::testing::Values(
        Layout{"debian", {kDebian}, {kCerts}, {}, kDebian, kCerts},
        Layout{"fedora", {kFedora, kRhel}, {"/etc/pki/tls/certs"}, {}, kFedora, ""},
        Layout{"rhel6", {kRhel}, {}, {}, kRhel, ""},
        Layout{"opensuse", {kSuse}, {kCerts}, {}, kSuse, kCerts},
        Layout{"alpine", {"/etc/ssl/cert.pem"}, {}, {}, "/etc/ssl/cert.pem", ""},
        Layout{"bare", {}, {}, {}, "", ""},
        // The variables replace what would be looked for, even where that exists.
        Layout{"env_file", {kDebian, "/x/ca.pem"}, {kCerts}, {{"SSL_CERT_FILE", "/x/ca.pem"}},
               "/x/ca.pem", kCerts},
        Layout{"env_dir_list", {kDebian}, {kCerts}, {{"SSL_CERT_DIR", "/a:/b"}}, kDebian, "/a:/b"},
        // A bundle named but not there is none, as in OpenSSL: not a handshake that fails
        // on an unreadable file.
        Layout{"env_file_missing", {kDebian}, {}, {{"SSL_CERT_FILE", "/nowhere.pem"}}, "", ""},
        Layout{"env_empty", {kDebian}, {kCerts}, {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
               kDebian, kCerts}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bw::http
