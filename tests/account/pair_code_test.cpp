#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/device_registration.h"
#include "account/pair_secret.h"
#include "account/session_store.h"
#include "account_test_support.h"
#include "core/hex.h"
#include "core/private_file.h"
#include "core/version.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using testing::AccountFixture;

// Dereferences without a check, so only valid hex may be passed.
core::Bytes bytes_of(std::string_view hex) {
  return *core::hex_decode(hex);
}

// Fixed key and message pairs with known digests; the second key is longer than the 64-byte
// SHA-256 block.
TEST(HmacSha256, KnownAnswers) {
  const std::string hi = "Hi There";
  EXPECT_EQ(
      core::hex_encode(hmac_sha256(core::Bytes(20, 0x0b),
                                   {reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()})),
      "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // A key longer than a block is hashed first.
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  EXPECT_EQ(core::hex_encode(
                hmac_sha256(core::Bytes(131, 0xaa),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// pair_code_at returns the six-digit code for the 60-second step containing t and the seconds left
// in it. t=0 leaves 60 and t=59 leaves 1, while t=60 starts a new code with 60 left. 1700000000 is
// 20 seconds into its step, so 40 are left.
TEST(PairCodeAt, SixtySecondStepsWithLeadingZeros) {
  const auto key = bytes_of("3132333435363738393031323334353637383930");
  EXPECT_EQ(pair_code_at(key, 0), (PairCode{"875740", 60}));
  EXPECT_EQ(pair_code_at(key, 59), (PairCode{"875740", 1}));
  EXPECT_EQ(pair_code_at(key, 60), (PairCode{"247374", 60}));
  EXPECT_EQ(pair_code_at(key, 1700000000), (PairCode{"855935", 40}));
  // Leading zeros are kept, so every code has six digits.
  EXPECT_EQ(pair_code_at(core::Bytes(16, 0x10), 0).code, "002399");

  const core::Bytes long_key(100, 0x42);
  const auto hashed = core::sha256_digest(long_key);
  // A 100-byte key gives the same code as its SHA-256 digest, because a key longer than a block is
  // hashed first.
  EXPECT_EQ(pair_code_at(long_key, 1234567), pair_code_at(hashed, 1234567));
}

struct PairSecretFile : ::testing::Test {
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  std::filesystem::path dir() const { return fx.context->config_dir; }
};

TEST_F(PairSecretFile, StoredOwnerOnlyAndUsedOnlyForItsAccount) {
  ASSERT_TRUE(save_pair_secret(dir(), "ann@example.com", "31323334").has_value());
  // The file holds the account's email and the secret as pretty JSON and is readable by its owner
  // only (0600).
  EXPECT_EQ(core::read_text_file(dir() / "pairsecret.json").value(),
            "{\n  \"email\": \"ann@example.com\",\n  \"secret\": \"31323334\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat((dir() / "pairsecret.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The clock is fixed at 59 s, so the code is the one for the first step.
  fx.context->clock = [] { return std::int64_t{59}; };
  EXPECT_EQ(my_pair_code(*fx.context, "ann@example.com"), pair_code_at(bytes_of("31323334"), 59));
  // The email is matched exactly, so a capital letter finds no code.
  EXPECT_FALSE(my_pair_code(*fx.context, "Ann@example.com").has_value());

  // A secret with an odd number of digits, an empty one, or one that is not hex is refused with a
  // text, and the stored file stays as it was.
  for (std::string_view bad : {"123", "", "zz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(save_pair_secret(dir(), "bob@example.com", bad).error(),
              "服务器下发的配对密钥格式不对");
  }
  EXPECT_TRUE(my_pair_code(*fx.context, "ann@example.com").has_value());  // left untouched

  // Content that is not JSON, an odd-length or non-text secret, or a missing email all give no
  // code.
  for (std::string_view text :
       {"not json", R"({"email":"ann@example.com","secret":"123"})",
        R"({"email":"ann@example.com","secret":12})", R"({"secret":"3132"})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(core::write_text_file(dir() / "pairsecret.json", text).has_value());
    EXPECT_FALSE(my_pair_code(*fx.context, "ann@example.com").has_value());
  }
  delete_pair_secret(dir());
  EXPECT_FALSE(std::filesystem::exists(dir() / "pairsecret.json"));
  // Deleting a file that is already gone is not an error.
  delete_pair_secret(dir());  // already gone: no error
}

class RegistrationWithService : public ::testing::Test {
 protected:
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;
  const core::LocalMachine local{"Desk", "windows", 1920, 1080};

  void sign_in(const std::string& email = "ann@example.com") {
    const auto tokens = service.session(email);
    ASSERT_TRUE(save_session(fx.context->config_dir,
                             {email, tokens["access_token"], tokens["refresh_token"]})
                    .has_value());
  }
  // Reads the secret the fake holds for this machine's device id, so it can be compared with what
  // the client received.
  std::string service_secret() {
    return service.state()["devices"][load_device_id(*fx.context)]["pair_secret"];
  }
};

TEST_F(RegistrationWithService, RegistersWithItsIdentityAndGetsTheSecret) {
  sign_in();
  const auto secret = register_device(*fx.context, service.base_url(), local);
  ASSERT_TRUE(secret.has_value()) << secret.error();
  // The secret returned to the caller is the one the service issued for this device.
  EXPECT_EQ(*secret, service_secret());

  const auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/devices/register");
  const auto& body = log[0]["body"];
  // The fake's parser does not keep the order of members; the writer's order is checked below.
  EXPECT_EQ(body["device_id"], load_device_id(*fx.context));
  EXPECT_EQ(body["name"], "Desk");
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["app_version"], core::kAppVersion);
  EXPECT_TRUE(body["lan_ip"].is_string());

  // The body built from the machine lists device_id, name, os, app_version and lan_ip in that
  // order.
  const std::string with = core::to_pretty_json(device_register_body(*fx.context, &local));
  EXPECT_LT(with.find("\"device_id\""), with.find("\"name\""));
  EXPECT_LT(with.find("\"name\""), with.find("\"os\""));
  EXPECT_LT(with.find("\"os\""), with.find("\"app_version\""));
  EXPECT_LT(with.find("\"app_version\""), with.find("\"lan_ip\""));
  // Without a machine the body has only three members, with app_version second.
  const auto without = device_register_body(*fx.context, nullptr);
  ASSERT_EQ(without.as_object()->size(), 3u);
  EXPECT_EQ((*without.as_object())[1].key, "app_version");
}

TEST_F(RegistrationWithService, FailuresAreUserTexts) {
  // Without a saved session registration fails with the not-signed-in text.
  EXPECT_EQ(register_device(*fx.context, service.base_url(), local).error(), kNotSignedInText);
  sign_in();
  // A 200 reply without pair_secret is a failure with its own text.
  service.force({{"path", "/api/devices/register"}, {"status", 200}, {"json", {{"ok", true}}}});
  EXPECT_EQ(register_device(*fx.context, service.base_url(), local).error(),
            "服务没有下发配对密钥，请稍后再试");
  service.force(
      {{"path", "/api/devices/register"}, {"status", 400}, {"message", "device not registered"}});
  EXPECT_EQ(register_device(*fx.context, service.base_url(), local).error(),
            "本机还没登记到账户，正在自动补登记");
}

TEST_F(RegistrationWithService, OwnCodeRegistersOnlyWhenNoUsableSecretIsStored) {
  // The clock is fixed 20 seconds into a step, which is why the reply below shows 40 seconds left.
  fx.context->clock = [] { return std::int64_t{1700000000}; };
  // Without a session there is no code and the service is not asked.
  EXPECT_EQ(own_pair_code(*fx.context, service.base_url(), local), std::nullopt);
  EXPECT_TRUE(service.log().empty());  // no session: nothing is asked
  // A missing code is written as a JSON null.
  EXPECT_EQ(pair_code_reply(std::nullopt), "{\n  \"code\": null\n}");

  sign_in();
  // A secret of another account is not used: a registration replaces it.
  ASSERT_TRUE(save_pair_secret(fx.context->config_dir, "bob@example.com", "abcd").has_value());
  // The stored secret belongs to another account, so own_pair_code registers and uses the secret
  // the service issues.
  const auto code = own_pair_code(*fx.context, service.base_url(), local);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, pair_code_at(bytes_of(service_secret()), 1700000000));
  EXPECT_EQ(service.log().size(), 1u);

  service.clear_log();
  EXPECT_EQ(own_pair_code(*fx.context, service.base_url(), local), code);
  // A second call finds a secret for the signed-in account and asks nothing.
  EXPECT_TRUE(service.log().empty());  // the stored secret serves
  EXPECT_EQ(pair_code_reply(code),
            fmt::format("{{\n  \"code\": \"{}\",\n  \"seconds_left\": 40\n}}", code->code));

  // A service that hands out a malformed secret leaves no code and no file.
  delete_pair_secret(fx.context->config_dir);
  service.force(
      {{"path", "/api/devices/register"}, {"status", 200}, {"json", {{"pair_secret", "abc"}}}});
  // The forced secret has an odd number of digits, so it is refused and nothing is stored.
  EXPECT_EQ(own_pair_code(*fx.context, service.base_url(), local), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(fx.context->config_dir / "pairsecret.json"));
}

}  // namespace
}  // namespace qx::account
