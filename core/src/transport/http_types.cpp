// The plain values of the transport (http_client.h) apart from the client, so that what parses
// answers and routes requests without it (transport/wire.h) needs nothing else.
#include <cstdlib>

#include "text/ascii.h"
#include "transport/http_client.h"

namespace bw::http {
namespace {

// The lower-case variable wins, as in curl; an empty value counts as unset.
std::string env_pair(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

ProxySettings ProxySettings::from_env() {
  ProxySettings p;
  p.http = env_pair("http_proxy", "HTTP_PROXY");
  p.https = env_pair("https_proxy", "HTTPS_PROXY");
  p.all = env_pair("all_proxy", "ALL_PROXY");
  p.no_proxy = env_pair("no_proxy", "NO_PROXY");
  return p;
}

std::string ProxySettings::for_url(std::string_view url) const {
  auto sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "" : url.substr(0, sep);
  const std::string* specific = nullptr;
  if (text::equals_ignore_case(scheme, "https")) specific = &https;
  if (text::equals_ignore_case(scheme, "http")) specific = &http;
  if (specific != nullptr && !specific->empty()) return *specific;
  return all;
}

}  // namespace bw::http
