#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::updater {

// Whether a package may be downloaded from url: "https://" to any host, plain "http://" only
// when the host is exactly 127.0.0.1, so an update never crosses a network unencrypted.
bool is_allowed_download_url(std::string_view url);

// The curl arguments that fetch url: redirects are followed only to "https" addresses, and
// the address is taken literally (no "{}" or "[]" ranges that would fetch other addresses).
std::vector<std::string> curl_fetch_arguments(std::string_view url);

}  // namespace qx::updater
