/*
 * Sends account-service requests by running curl as a child process and turning its output into a
 * status and a JSON body. Each request first checks the base address: https may go to any host,
 * plain http only to a loopback host. A refused base is logged without the address and ends in the
 * network error text. The access token travels in a temporary configuration file passed with -K, a
 * JSON body goes through standard input, and the -w format appends the status after a line feed,
 * which parse_curl_output splits off again.
 */
#include "account/http_request.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>

#include "account/api_errors.h"
#include "account/bearer_config.h"
#include "account/white_space.h"
#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace qx::account {
namespace {

// Only A to Z are lowered, so any byte outside ASCII letters must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc() ||
        end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (first < 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view host) {
  // The IPv6 loopback only matches in brackets, the form in which host_after returns it.
  return equals_ignoring_case(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

// The host of an "http://" or "https://" address, user information and port removed.
std::optional<std::string_view> host_after(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A bracketed IPv6 host keeps its brackets and loses any port that follows them.
    return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::optional<std::uint16_t> parse_status(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero is out of range, which keeps ApiReply::status nonzero.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trim_ascii_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// curl prints the body, then a line feed and the status (the -w format).
ApiResult parse_curl_output(const std::string& out) {
  // Output that is not valid UTF-8 is refused before any splitting.
  if (!core::is_valid_utf8(out)) return std::unexpected(std::string(kUnreadableReplyText));
  const auto last_line = out.rfind('\n');
  // Without a line feed the appended status is missing, so the run counts as a network failure.
  if (last_line == std::string::npos) return std::unexpected(network_error_text());
  const auto status = parse_status(trim_ascii_space(std::string_view(out).substr(last_line + 1)));
  // curl writes 000 when no HTTP answer came.
  if (!status) return std::unexpected(network_error_text());
  // A body that does not parse still yields a reply with a null body, so callers judge by status;
  // an HTML error page with status 502 gives {502, null}.
  auto body = core::parse_json(std::string_view(out).substr(0, last_line));
  return ApiReply{*status, body ? std::move(*body) : core::JsonValue()};
}

}  // namespace

std::string auth_api_base_from(std::optional<std::string_view> variable) {
  if (variable && core::is_valid_utf8(*variable)) {
    const std::string_view trimmed = trim_white_space(*variable);
    if (!trimmed.empty()) return std::string(core::trim_trailing_slashes(trimmed));
  }
  return std::string(kBuiltInAuthApi);
}

std::string auth_api_base() {
  const char* value = std::getenv("QUORVEX_AUTH_API");
  return auth_api_base_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool is_allowed_service_base(std::string_view base) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  // The size check demands at least one character after the scheme; the scheme itself is matched
  // regardless of case.
  if (base.size() > kHttps.size() && equals_ignoring_case(base.substr(0, kHttps.size()), kHttps)) {
    const auto host = host_after(base.substr(kHttps.size()));
    // For https any non-empty host is accepted.
    return host && !host->empty();
  }
  if (base.size() > kHttp.size() && equals_ignoring_case(base.substr(0, kHttp.size()), kHttp)) {
    const auto host = host_after(base.substr(kHttp.size()));
    return host && is_loopback_host(*host);
  }
  return false;
}

ApiResult http_request(AccountContext& context, std::string_view base, std::string_view path,
                       std::string_view method, std::optional<std::string_view> token,
                       const std::optional<core::JsonValue>& body) {
  // Trailing slashes of the base are dropped, so a path that begins with "/" yields a single slash
  // in the URL.
  const std::string url = fmt::format("{}{}", core::trim_trailing_slashes(base), path);
  if (!is_allowed_service_base(base)) {
    // The address itself stays out of the log: it may carry user information.
    core::append_engine_log(context.config_dir,
                            "account request refused: the service address is neither https nor "
                            "plain http to this machine");
    return std::unexpected(network_error_text());
  }

  // --max-time bounds the transfer inside curl, while time_limit from the context bounds the child
  // process itself.
  platform::ProcessRequest request{
      context.curl_program,
      {"-sS", "--max-time", "15", "-X", std::string(method), "-w", "\n%{http_code}"}};
  request.time_limit = context.timings.curl_process_bound;

  std::optional<BearerConfigFile> bearer;
  if (token) {
    auto file =
        BearerConfigFile::create(context.temp_dir, context.bearer_requests.fetch_add(1), *token);
    if (!file) {
      core::append_engine_log(context.config_dir,
                              fmt::format("account request not sent: {}", file.error()));
      return std::unexpected(network_error_text());
    }
    bearer = std::move(*file);
    request.args.push_back("-K");
    // -K makes curl read its options from that file, which keeps the token out of the argument
    // list.
    request.args.push_back(core::path_text(bearer->path()));
  }
  if (body) {
    request.args.insert(request.args.end(),
                        {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    request.input = core::to_pretty_json(*body);
  }
  // The URL goes last, after all options.
  request.args.push_back(url);

  // The bearer file goes away with `bearer` on every path out of here.
  const auto result = context.runner.run(request);
  // A runner error and an unsuccessful exit both give the network text; HTTP statuses such as 401
  // or 500 still come back as replies.
  if (!result || !result->succeeded()) return std::unexpected(network_error_text());
  return parse_curl_output(result->out);
}

}  // namespace qx::account
