#include "updater/update_url.h"

namespace qx::updater {
namespace {

// The host of the address after "http://": a user part would make curl go to the host after
// the '@', and a backslash is read differently by different URL parsers, so either refuses.
std::string_view plain_http_host(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@\\ \t\r\n") != std::string_view::npos) return {};
  const std::string_view host = authority.substr(0, authority.find(':'));
  const std::string_view port =
      host.size() < authority.size() ? authority.substr(host.size() + 1) : std::string_view();
  for (char c : port) {
    if (c < '0' || c > '9') return {};
  }
  return host;
}

}  // namespace

bool is_allowed_download_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (url.starts_with(kHttps)) return true;
  if (url.starts_with(kHttp)) return plain_http_host(url.substr(kHttp.size())) == "127.0.0.1";
  return false;
}

std::vector<std::string> curl_fetch_arguments(std::string_view url) {
  return {"--proto-redir", "=https", "--globoff", std::string(url)};
}

}  // namespace qx::updater
