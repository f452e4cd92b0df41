/*
 * Runs the service exchanges for pairing by code. Every call goes through authorized_request,
 * which gets an access token before the HTTP request. The asking side sends the trimmed code with
 * its device id, then polls the request's state until it is accepted, refused, expired or past its
 * deadline. The asked side lists requests addressed to its device id and answers one. Refusals
 * become user texts by exact English message.
 */
#include "account/code_pairing.h"

#include <fmt/core.h>

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/white_space.h"

namespace qx::account {
namespace {

struct MessageText {
  std::string_view message;
  std::string_view text;
};

// Compared exactly with the service's message; a message not listed here gets the generic text
// with the status.
constexpr MessageText kCodePairTexts[] = {
    {"code not recognized",
     "验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。"},
    {"too many wrong codes; try again later",
     "输错太多次，验证码连接已被锁定 10 分钟。先用自动检测或 IP 方式连接，稍后再试验证码。"},
    {"that computer is already handling another request",
     "对方正在处理另一条连接请求，等对方答复完再发一次。"},
    {"request not found", "这条连接请求已不存在（可能已过期），重新输入验证码再发一次。"},
    {"request expired", "对方没有在 60 秒内答复，请求已过期。重新输入对方当前的验证码再发一次。"},
    {"request already resolved", "这条请求已经被处理过了。"},
    {"device not found", "本机还没登记到账户，正在自动补登记，稍等几秒再试。"},
};

// A missing or non-text member becomes an empty string, never a failure.
std::string text_member(const core::JsonValue& value, std::string_view key) {
  return core::json_get_string(value, key).value_or("");
}

// An accepted reply missing "token" or "target" still yields a target, with those members left
// empty.
CodePairTarget accepted_target(const core::JsonValue& body) {
  CodePairTarget target;
  target.token = text_member(body, "token");
  if (const core::JsonValue* t = core::json_get(body, "target")) {
    target.device_id = text_member(*t, "device_id");
    target.name = text_member(*t, "name");
    target.os = text_member(*t, "os");
    target.lan_ip = text_member(*t, "lan_ip");
  }
  return target;
}

// Passes the operation's method and path in the order authorized_request takes them.
ApiResult call(AccountContext& context, std::string_view base, const service::Operation& operation,
               const std::optional<core::JsonValue>& body) {
  return authorized_request(context, base, operation.method, operation.path, body);
}

}  // namespace

std::optional<IncomingCodeRequest> parse_incoming_code_request(const core::JsonValue& value) {
  auto id = core::json_get_string(value, "id");
  if (!id) return std::nullopt;
  IncomingCodeRequest request;
  request.id = std::move(*id);
  request.from_name = text_member(value, "from_name");
  request.from_email = text_member(value, "from_email");
  request.from_device_id = text_member(value, "from_device_id");
  // When "from_os" is missing or not a text, the request keeps the same "windows" default as the
  // struct.
  request.from_os = core::json_get_string(value, "from_os").value_or("windows");
  return request;
}

std::string code_pair_error_text(std::uint16_t status, const core::JsonValue& body) {
  if (const std::string* message = service_error_message(body)) {
    for (const auto& entry : kCodePairTexts) {
      if (*message == entry.message) return std::string(entry.text);
    }
  }
  return fmt::format("操作没成功（错误 {}），请稍后再试", status);
}

// The token is refreshed when needed. A token failure is returned as the error text, and no
// request is sent.
ApiResult authorized_request(AccountContext& context, std::string_view base,
                             std::string_view method, std::string_view path,
                             const std::optional<core::JsonValue>& body) {
  const auto token = ensure_access_token(context, base);
  if (!token) return std::unexpected(token.error());
  return http_request(context, base, path, method, *token, body);
}

std::expected<CodePairTarget, std::string> start_code_pairing_blocking(
    AccountContext& context, std::string_view base, std::string_view code,
    const CodePairTimings& timings, const std::function<bool(std::chrono::milliseconds)>& pause) {
  // The code is trimmed of white space, so " 123456 " as typed is sent as "123456".
  const auto sent = call(context, base, service::pair_code_request(),
                         core::json_object({{"from_device_id", load_device_id(context)},
                                            {"code", core::trim_white_space(code)}}));
  if (!sent) return std::unexpected(sent.error());
  if (sent->status != 200) return std::unexpected(code_pair_error_text(sent->status, sent->body));
  // A reply without "request_id" leaves this empty, and the state polls are still made with it.
  const std::string request_id = text_member(sent->body, "request_id");
  // Measured on the steady clock, so a change of the wall clock does not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timings.answer_deadline;
  for (;;) {
    const auto state =
        call(context, base, service::pair_request_state(request_id, load_device_id(context)),
             std::nullopt);
    if (!state) return std::unexpected(state.error());
    if (state->status != 200) {
      return std::unexpected(code_pair_error_text(state->status, state->body));
    }
    const auto status = core::json_get_string(state->body, "status");
    // A missing "status" gives no value, which equals none of these texts. It ends the loop with
    // the unknown-state text.
    if (status == "accepted") return accepted_target(state->body);
    if (status == "rejected") return std::unexpected(std::string(kCodeRequestRejectedText));
    if (status == "expired") return std::unexpected(std::string(kCodeRequestExpiredText));
    if (status != "pending") return std::unexpected(std::string(kUnknownRequestStateText));
    // The deadline is checked only after a pending reply, so at least one look is always made.
    // With the defaults of 75000 ms and 1500 ms, that is about 50 looks. A pause that gives false
    // also ends with the expired text.
    if (std::chrono::steady_clock::now() > deadline || !pause(timings.state_poll)) {
      return std::unexpected(std::string(kCodeRequestExpiredText));
    }
  }
}

std::expected<std::vector<IncomingCodeRequest>, std::string> incoming_code_requests(
    AccountContext& context, std::string_view base) {
  const auto reply =
      call(context, base, service::incoming_pair_requests(load_device_id(context)), std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  std::vector<IncomingCodeRequest> requests;
  // A 404 here means nothing is addressed to this machine, so it yields an empty list rather than
  // an error.
  if (reply->status == 404) return requests;
  if (reply->status != 200)
    return std::unexpected(code_pair_error_text(reply->status, reply->body));
  const core::JsonValue* list = core::json_get(reply->body, "requests");
  // A missing or non-array "requests" member also gives an empty list. Entries without an "id"
  // text are dropped.
  if (const auto* elements = list ? list->as_array() : nullptr) {
    for (const auto& element : *elements) {
      if (auto request = parse_incoming_code_request(element)) {
        requests.push_back(std::move(*request));
      }
    }
  }
  return requests;
}

std::expected<std::optional<std::string>, std::string> answer_code_pair_request_blocking(
    AccountContext& context, std::string_view base, std::string_view request_id, bool accept) {
  const auto reply =
      call(context, base, service::answer_pair_request(request_id),
           core::json_object({{"device_id", load_device_id(context)}, {"accept", accept}}));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return std::unexpected(code_pair_error_text(reply->status, reply->body));
  // A 200 reply without a "token_digest" text still succeeds, with no digest; a refusal answer
  // normally brings none.
  return core::json_get_string(reply->body, "token_digest");
}

}  // namespace qx::account
