/*
 * Fetches the update manifest, checks it and picks what to install. fetch_update_manifest runs
 * curl for each address in turn and keeps the first body that is UTF-8. parse_update_manifest then
 * checks the version and every package, and stops at the first problem. is_newer_version and
 * platform_package decide whether there is anything to install for this platform.
 */
#include "updater/manifest.h"

#include <fmt/core.h>

#include <limits>

#include "core/json.h"
#include "core/utf8.h"
#include "core/version.h"
#include "updater/update_url.h"

namespace qx::updater {
namespace {

bool is_hex_digest(std::string_view text) {
  // Exactly 64 hexadecimal digits, the 32 bytes of a SHA-256 digest.
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A–F need lowering, because the text has already passed is_hex_digest.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The fraction is cut off; numbers beyond the 64-bit range saturate.
std::uint64_t to_byte_count(double n) {
  // 2^64 is exact as a double, but the uint64 maximum is not (it rounds up to 2^64), so the test
  // compares against 2^64. Smaller values are cut off, for example 1234.9 becomes 1234.
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  if (n >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

std::expected<UpdatePackage, std::string> parse_package(const core::JsonMember& member) {
  const std::string& key = member.key;
  const core::JsonValue* url = member.value.find("url");
  if (!url || !url->is_string())
    return std::unexpected(fmt::format("更新清单里 {} 包缺少下载地址", key));
  const core::JsonValue* sha256 = member.value.find("sha256");
  if (!sha256 || !sha256->is_string()) {
    return std::unexpected(fmt::format("更新清单里 {} 包缺少校验值", key));
  }
  if (!is_hex_digest(*sha256->as_string())) {
    return std::unexpected(fmt::format("更新清单里 {} 包的校验值格式不对", key));
  }
  const core::JsonValue* size = member.value.find("size");
  if (!size || !size->is_number())
    return std::unexpected(fmt::format("更新清单里 {} 包缺少大小", key));
  // Any negative size is refused, even -0.5.
  if (*size->as_number() < 0)
    return std::unexpected(fmt::format("更新清单里 {} 包的大小不对", key));
  // The key becomes the platform, and the digest is stored in lower case, as UpdatePackage
  // requires.
  return UpdatePackage{key, *url->as_string(), to_lower_ascii(*sha256->as_string()),
                       to_byte_count(*size->as_number())};
}

// One address: the manifest text, or the attempt's error.
std::expected<std::string, std::string> fetch_manifest_text(const UpdaterContext& context,
                                                            std::string_view url) {
  platform::ProcessRequest request{context.curl_program, {"-fsSL", "--max-time", "10"}};
  for (auto& arg : curl_fetch_arguments(url))
    request.args.push_back(std::move(arg));
  request.time_limit = context.timings.manifest_process_bound;
  // A stop request for the program ends the curl child as well.
  request.stop = context.stop;
  auto result = context.runner.run(request);
  // Every failure, HTTP errors included (because of -f), gives the same unreachable text, and the
  // caller then moves on to the next address.
  if (!result || !result->succeeded()) return std::unexpected(update_server_unreachable());
  if (!core::is_valid_utf8(result->out)) {
    return std::unexpected(std::string("更新服务器返回了无法识别的内容"));
  }
  return std::move(result->out);
}

}  // namespace

std::string update_server_unreachable() {
  return "连不上更新服务器，请检查网络后重试";
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
  auto document = core::parse_json(text);
  if (!document) return std::unexpected(fmt::format("更新清单无法解析：{}", document.error()));

  const core::JsonValue* version = document->find("version");
  if (!version || !version->is_string()) return std::unexpected(std::string("更新清单缺少版本号"));
  if (!core::parse_version(*version->as_string())) {
    return std::unexpected(fmt::format("更新清单里的版本号「{}」格式不对", *version->as_string()));
  }

  const core::JsonValue* packages = document->find("packages");
  if (!packages) return std::unexpected(std::string("更新清单缺少 packages"));
  const core::JsonValue::Object* members = packages->as_object();
  // A "packages" value that is not an object, or is an empty object, is refused.
  if (!members || members->empty()) return std::unexpected(std::string("更新清单里没有任何安装包"));

  UpdateManifest manifest;
  manifest.version = *version->as_string();
  for (const core::JsonMember& member : *members) {
    auto package = parse_package(member);
    // One bad package fails the whole manifest, even when it belongs to another platform.
    if (!package) return std::unexpected(std::move(package.error()));
    manifest.packages.push_back(std::move(*package));
  }
  // These fields are optional and are empty when missing.
  manifest.released_at = core::json_get_string_or(*document, "released_at", "");
  manifest.notes = core::json_get_string_or(*document, "notes", "");
  return manifest;
}

std::expected<UpdateManifest, std::string> fetch_update_manifest(const UpdaterContext& context) {
  // With no addresses, or a stop before the first attempt, the result is the unreachable text.
  std::expected<std::string, std::string> text = std::unexpected(update_server_unreachable());
  for (const std::string& url : context.manifest_urls) {
    if (context.stop.stop_requested()) break;
    text = fetch_manifest_text(context, url);
    // Otherwise the error of the last address tried is kept.
    if (text) break;
  }
  if (!text) return std::unexpected(std::move(text.error()));
  // A text that cannot be parsed is not retried at the other addresses.
  return parse_update_manifest(*text);
}

bool is_newer_version(std::string_view version) {
  const auto running = core::parse_version(kRunningVersion);
  const auto offered = core::parse_version(version);
  // If the running version cannot be parsed, no version counts as newer. An equal version is not
  // newer.
  return running && offered && *offered > *running;
}

std::optional<UpdatePackage> platform_package(std::span<const UpdatePackage> packages) {
  for (const UpdatePackage& package : packages) {
    // When several packages share this platform, the first one in manifest order wins.
    if (package.platform == kUpdatePlatform) return package;
  }
  return std::nullopt;
}

}  // namespace qx::updater
