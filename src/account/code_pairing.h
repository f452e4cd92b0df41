#pragma once

// Pairing by code through the account service: the asking machine sends the other machine's
// six-digit code and waits for its answer; the other machine polls for requests addressed to
// it and answers one. These are the service exchanges; the shell holds the waiting request and
// records the peer.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_context.h"
#include "account/http_request.h"
#include "core/json.h"

namespace qx::account {

inline constexpr std::string_view kCodeRequestExpiredText =
    "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。";
inline constexpr std::string_view kCodeRequestRejectedText = "对方拒绝了这次连接请求。";
inline constexpr std::string_view kUnknownRequestStateText = "服务返回的状态无法识别，请稍后再试";

// A code-pairing request addressed to this machine, waiting for the user's answer.
struct IncomingCodeRequest {
  std::string id;
  std::string from_name;
  std::string from_email;
  std::string from_device_id;
  std::string from_os = "windows";

  friend bool operator==(const IncomingCodeRequest&, const IncomingCodeRequest&) = default;
};

// The machine that accepted this machine's request, and the token it granted.
struct CodePairTarget {
  std::string token;
  std::string device_id;
  std::string name;
  std::string os;
  std::string lan_ip;

  friend bool operator==(const CodePairTarget&, const CodePairTarget&) = default;
};

struct CodePairTimings {
  // The asker's own limit for the other side's answer; the service expires a request after
  // 60 s, so its own "expired" normally comes first.
  std::chrono::milliseconds answer_deadline{75000};
  std::chrono::milliseconds state_poll{1500};
  // Between two looks for requests addressed to this machine.
  std::chrono::milliseconds incoming_poll{2000};
};

// One entry of the service's "requests" list; none without an "id" text.
std::optional<IncomingCodeRequest> parse_incoming_code_request(const core::JsonValue& value);

// The user text for a refused code-pairing exchange, by the service's English message.
std::string code_pair_error_text(std::uint16_t status, const core::JsonValue& body);

// One request to the service with the access token (refreshed when needed).
ApiResult authorized_request(AccountContext& context, std::string_view base,
                             std::string_view method, std::string_view path,
                             const std::optional<core::JsonValue>& body);

// Sends the code and waits for the other machine's answer. `pause` sleeps between two looks at
// the request's state (the program sleeps; tests may stop early); it gives false to give up.
std::expected<CodePairTarget, std::string> start_code_pairing_blocking(
    AccountContext& context, std::string_view base, std::string_view code,
    const CodePairTimings& timings, const std::function<bool(std::chrono::milliseconds)>& pause);

// The requests addressed to this machine, in the service's order: none on a 404.
std::expected<std::vector<IncomingCodeRequest>, std::string> incoming_code_requests(
    AccountContext& context, std::string_view base);

// Answers a request; an acceptance brings the digest of the asker's token.
std::expected<std::optional<std::string>, std::string> answer_code_pair_request_blocking(
    AccountContext& context, std::string_view base, std::string_view request_id, bool accept);

}  // namespace qx::account
