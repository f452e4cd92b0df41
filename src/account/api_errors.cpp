/*
 * Maps the service's refusal bodies to user texts. The English text under "error"."message" is
 * compared with a fixed table. Account calls also try a table matched by leading words. Anything
 * unmatched, including a body with no such text, falls back to a generic text that shows the HTTP
 * status.
 */
#include "account/api_errors.h"

#include <fmt/core.h>

namespace qx::account {
namespace {

struct MessageText {
  std::string_view message;
  std::string_view text;
};

std::string fallback_text(std::uint16_t status) {
  return fmt::format("操作没成功（错误 {}），请稍后再试", status);
}

}  // namespace

std::string network_error_text() {
  return std::string(kNetworkErrorText);
}

const std::string* service_error_message(const core::JsonValue& body) {
  const core::JsonValue* error = core::json_get(body, "error");
  if (!error) return nullptr;
  const core::JsonValue* message = core::json_get(*error, "message");
  return message ? message->as_string() : nullptr;
}

std::string account_api_error_text(std::uint16_t status, const core::JsonValue& body) {
  static constexpr MessageText kExact[] = {
      {"a valid email is required", "邮箱格式不对，检查一下再试"},
      {"email or password is incorrect", "邮箱或密码不正确"},
      {"an account with this email already exists", "这个邮箱已经注册过了，直接登录就行"},
      {"password must be at least 8 characters", "密码至少要 8 位"},
      {"refresh token is invalid or expired", kSessionExpiredText},
  };
  // Matched with starts_with, so a message that continues after these words still maps. For
  // example, "app must be one of" followed by a list gives the second text.
  static constexpr MessageText kPrefix[] = {
      {"account is disabled", "账号已被停用，暂时不能登录"},
      {"app must be one of", "登录服务还没有开通 Quorvex，请稍后再试"},
  };
  const std::string* message = service_error_message(body);
  // For example, a 502 with a non-JSON body has no message, so the user sees the generic text
  // holding 502.
  if (!message) return fallback_text(status);
  for (const auto& entry : kExact) {
    if (*message == entry.message) return std::string(entry.text);
  }
  for (const auto& entry : kPrefix) {
    if (message->starts_with(entry.message)) return std::string(entry.text);
  }
  return fallback_text(status);
}

std::string device_api_error_text(std::uint16_t status, const core::JsonValue& body) {
  // Device calls have no table matched by leading words; only these three exact messages get their
  // own text.
  static constexpr MessageText kExact[] = {
      {"cannot connect a device to itself", "不能连接本机自己"},
      {"device not registered", "本机还没登记到账户，正在自动补登记"},
      {"device not found", "对方设备已不在你的账户下，刷新列表后重试"},
  };
  const std::string* message = service_error_message(body);
  if (!message) return fallback_text(status);
  for (const auto& entry : kExact) {
    if (*message == entry.message) return std::string(entry.text);
  }
  return fallback_text(status);
}

}  // namespace qx::account
