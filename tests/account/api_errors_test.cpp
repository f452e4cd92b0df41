/*
 * Checks that account and device refusals from the service become fixed user texts only when the
 * body's error.message matches a known message, and otherwise become one generic text that carries
 * the HTTP status. Each table row builds a body, maps it with one status, and compares the result,
 * so every fallback shows that call's status.
 */
#include "account/api_errors.h"

#include <gtest/gtest.h>

namespace qx::account {
namespace {

// Builds {"error": {"message": message}}, the shape the mappers read; the message can be any JSON
// value, so a number can be tried as well as a text.
core::JsonValue refusal(core::JsonValue message) {
  return core::json_object({{"error", core::json_object({{"message", std::move(message)}})}});
}

struct TextCase {
  const char* name;
  core::JsonValue body;
  std::string text;
};

TEST(AccountApiErrorText, MapsTheServiceMessages) {
  // Two kinds of match show here: the disabled message still maps when more text follows it, while
  // the wrong-password message fails on a capital first letter or an added "!". A message that is
  // not a text, an error that is not an object, and a null body all fall back.
  const TextCase cases[] = {
      {"bad email", refusal("a valid email is required"), "邮箱格式不对，检查一下再试"},
      {"wrong password", refusal("email or password is incorrect"), "邮箱或密码不正确"},
      {"taken", refusal("an account with this email already exists"),
       "这个邮箱已经注册过了，直接登录就行"},
      {"short password", refusal("password must be at least 8 characters"), "密码至少要 8 位"},
      {"refresh refused", refusal("refresh token is invalid or expired"), "登录已过期，请重新登录"},
      {"disabled, with more text", refusal("account is disabled: contact support"),
       "账号已被停用，暂时不能登录"},
      {"app not enabled", refusal("app must be one of: a, b"),
       "登录服务还没有开通 Quorvex，请稍后再试"},
      {"case differs", refusal("Email or password is incorrect"),
       "操作没成功（错误 400），请稍后再试"},
      {"exact messages are not prefixes", refusal("email or password is incorrect!"),
       "操作没成功（错误 400），请稍后再试"},
      {"message not a text", refusal(5), "操作没成功（错误 400），请稍后再试"},
      {"error not an object", core::json_object({{"error", "boom"}}),
       "操作没成功（错误 400），请稍后再试"},
      {"null body", core::JsonValue(), "操作没成功（错误 400），请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses status 400, so each fallback text expected above contains 400.
    EXPECT_EQ(account_api_error_text(400, c.body), c.text);
  }
  // With status 503 the same null body gives a fallback with 503 in it, so the status is written
  // into the text and is not a fixed part of it.
  EXPECT_EQ(account_api_error_text(503, core::JsonValue()), "操作没成功（错误 503），请稍后再试");
}

// Device refusals have their own table, so an account message such as the refresh refusal falls
// back here, and a trailing period spoils an otherwise known message.
TEST(DeviceApiErrorText, MapsTheServiceMessages) {
  const TextCase cases[] = {
      {"self", refusal("cannot connect a device to itself"), "不能连接本机自己"},
      {"unregistered", refusal("device not registered"), "本机还没登记到账户，正在自动补登记"},
      {"gone", refusal("device not found"), "对方设备已不在你的账户下，刷新列表后重试"},
      {"account message", refusal("refresh token is invalid or expired"),
       "操作没成功（错误 404），请稍后再试"},
      {"prefix only", refusal("device not found."), "操作没成功（错误 404），请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_api_error_text(404, c.body), c.text);
  }
}

}  // namespace
}  // namespace qx::account
