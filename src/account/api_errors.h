#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qx::account {

// The one text for every failure to reach the account service.
inline constexpr std::string_view kNetworkErrorText = "网络不通，连不上登录服务，检查网络后重试";
// curl's output was not UTF-8.
inline constexpr std::string_view kUnreadableReplyText = "服务返回了无法识别的内容";
// A 200 reply without the members it must carry.
inline constexpr std::string_view kIncompleteReplyText = "服务返回的内容不完整，请稍后再试";
// A refresh that the service refused: the session is over.
inline constexpr std::string_view kSessionExpiredText = "登录已过期，请重新登录";
inline constexpr std::string_view kNotSignedInText = "还没登录，先登录再管理账户下的电脑";

std::string network_error_text();

// The user text for a failed sign-in, registration or token refresh, from the English
// message of the service's refusal body {"error": {"message": ...}}.
std::string account_api_error_text(std::uint16_t status, const core::JsonValue& body);

// The user text for a failed device call.
std::string device_api_error_text(std::uint16_t status, const core::JsonValue& body);

// The refusal's "error"."message" when it is a text.
const std::string* service_error_message(const core::JsonValue& body);

}  // namespace qx::account
