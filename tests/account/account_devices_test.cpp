/*
 * Tests how account devices are read from the service's JSON and how they are listed. The first
 * tests parse single elements: every member must be present with its type, and oversized texts are
 * cut or, for the id, refused. The fixture signs in against a fake account service, adds devices
 * through its control path and lists them. It checks the order, the self mark, the request that is
 * sent, how malformed replies are filtered and which user text each failure gives.
 */
#include "account/account_devices.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/session_store.h"
#include "account_test_support.h"
#include "core/record_bounds.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using testing::AccountFixture;

TEST(AccountDeviceFromJson, NeedsEveryMemberWithItsType) {
  const auto valid = core::parse_json(R"({"device_id":"d1","name":"n","os":"windows",
      "app_version":"0.2.15","lan_ip":"","last_seen":12.9,"online":true,"extra":1})");
  ASSERT_TRUE(valid.has_value());
  // last_seen 12.9 becomes 12, the extra member is ignored, and is_self is true because the first
  // argument equals device_id.
  EXPECT_EQ(account_device_from_json("d1", *valid),
            (AccountDevice{"d1", "n", "windows", "0.2.15", "", 12, true, true}));
  // The match is case-sensitive: "D1" is not the element's "d1".
  EXPECT_FALSE(account_device_from_json("D1", *valid)->is_self);

  struct Case {
    const char* name;
    const char* json;
  };
  // Each case breaks one member's type or presence, or is not an object at all; every one must be
  // refused.
  const Case broken[] = {
      {"online a text", R"({"device_id":"d","name":"n","os":"o","app_version":"v","lan_ip":"",
          "last_seen":1,"online":"true"})"},
      {"last_seen a text", R"({"device_id":"d","name":"n","os":"o","app_version":"v",
          "lan_ip":"","last_seen":"1","online":true})"},
      {"lan_ip missing", R"({"device_id":"d","name":"n","os":"o","app_version":"v",
          "last_seen":1,"online":true})"},
      {"name null", R"({"device_id":"d","name":null,"os":"o","app_version":"v","lan_ip":"",
          "last_seen":1,"online":true})"},
      {"not an object", R"(["d"])"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const auto element = core::parse_json(c.json);
    ASSERT_TRUE(element.has_value());
    EXPECT_FALSE(account_device_from_json("d", *element).has_value());
  }
}

// A service that sends megabytes for an id or a name cannot grow the files they end up in.
TEST(AccountDeviceFromJson, OutsizedTextsAreBounded) {
  // 7 MiB of 'x', far beyond either bound.
  const std::string huge(7 << 20, 'x');
  const auto make = [&](std::string_view id, std::string_view text) {
    return core::parse_json(fmt::format(R"({{"device_id":"{}","name":"{}","os":"{}",
        "app_version":"{}","lan_ip":"{}","last_seen":1,"online":true}})",
                                        id, text, text, text, text));
  };
  // An oversized device_id refuses the whole element instead of being cut.
  EXPECT_FALSE(account_device_from_json("d", *make(huge, "n")).has_value());
  const auto device = account_device_from_json("d", *make("d", huge));
  ASSERT_TRUE(device.has_value());
  // name is cut to the name bound, while os and app_version are cut to the id bound.
  EXPECT_EQ(device->name, std::string(core::kMaxOutsideNameBytes, 'x'));
  EXPECT_EQ(device->os.size(), core::kMaxOutsideIdBytes);
  EXPECT_EQ(device->app_version.size(), core::kMaxOutsideIdBytes);
  // An oversized lan_ip is emptied rather than cut.
  EXPECT_EQ(device->lan_ip, "");
}

class DeviceListWithService : public ::testing::Test {
 protected:
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;

  // Stores a session holding the fake service's tokens, so that list sends a Bearer header.
  void sign_in() {
    const auto tokens = service.session("ann@example.com");
    ASSERT_TRUE(save_session(fx.context->config_dir,
                             {"ann@example.com", tokens["access_token"], tokens["refresh_token"]})
                    .has_value());
  }

  // Registers a device with the fake service through its control path; only the id and the name
  // vary.
  void add_device(const std::string& id, const std::string& name) {
    service.control("POST", "/__control/devices",
                    {{"email", "ann@example.com"},
                     {"device_id", id},
                     {"name", name},
                     {"os", "windows"},
                     {"app_version", "0.2.15"},
                     {"lan_ip", "192.168.1.9"},
                     {"last_seen", 1700000000},
                     {"online", false}});
  }

  std::expected<std::vector<AccountDevice>, std::string> list() {
    return list_account_devices(*fx.context, service.base_url());
  }
};

TEST_F(DeviceListWithService, ListsTheAccountsDevicesInOrderAndMarksThisOne) {
  sign_in();
  // This installation's own device id, so that one listed device can be marked as self.
  const auto own = load_device_id(*fx.context);
  add_device("other-1", "客厅");
  add_device(own, "书房");
  add_device("other-2", "laptop");
  const auto devices = list();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_EQ(devices->size(), 3u);
  // Entries keep the service's order and every field given to add_device.
  EXPECT_EQ((*devices)[0], (AccountDevice{"other-1", "客厅", "windows", "0.2.15", "192.168.1.9",
                                          1700000000, false, false}));
  EXPECT_TRUE((*devices)[1].is_self);
  EXPECT_EQ((*devices)[2].device_id, "other-2");
  // Listing costs exactly one authorized GET.
  const auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/devices");
  EXPECT_TRUE(log[0]["authorization"].get<std::string>().starts_with("Bearer "));
}

TEST_F(DeviceListWithService, KeepsTheValidEntriesOfAnOddReply) {
  sign_in();
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::vector<std::string> ids;
    std::int64_t first_last_seen = 0;
  };
  // last_seen 1e30 is beyond int64, and the expected first value shows that it is clamped to the
  // maximum.
  const nlohmann::json good = {{"device_id", "a"},   {"name", "n"},  {"os", "windows"},
                               {"app_version", "1"}, {"lan_ip", ""}, {"last_seen", 1e30},
                               {"online", true}};
  auto bad_online = good;
  bad_online["device_id"] = "b";
  bad_online["online"] = "true";
  auto later = good;
  later["device_id"] = "c";
  // A reply without a devices array gives an empty list, not an error, and a bad element drops
  // only itself.
  const Case cases[] = {
      {"devices missing", nlohmann::json::object(), {}},
      {"devices an object", {{"devices", {{"a", good}}}}, {}},
      {"bad element skipped",
       {{"devices", {good, bad_online, later}}},
       {"a", "c"},
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.force({{"path", "/api/devices"}, {"status", 200}, {"json", c.reply}});
    const auto devices = list();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    std::vector<std::string> ids;
    for (const auto& device : *devices)
      ids.push_back(device.device_id);
    EXPECT_EQ(ids, c.ids);
    if (!devices->empty()) {
      EXPECT_EQ(devices->front().last_seen, c.first_last_seen);
    }
  }
}

TEST_F(DeviceListWithService, FailuresAreUserTexts) {
  // Without a session the list fails before any request is made.
  EXPECT_EQ(list(), std::unexpected(std::string(kNotSignedInText)));
  EXPECT_TRUE(service.log().empty());

  sign_in();
  service.force({{"path", "/api/devices"}, {"status", 400}, {"message", "device not registered"}});
  // A 400 with this message maps to its own text; other failures give a generic text with the
  // status code, or the network error text when the connection drops.
  EXPECT_EQ(list(), std::unexpected(std::string("本机还没登记到账户，正在自动补登记")));
  service.force({{"path", "/api/devices"}, {"status", 502}, {"raw", "<html>bad gateway</html>"}});
  EXPECT_EQ(list(), std::unexpected(std::string("操作没成功（错误 502），请稍后再试")));
  service.force({{"path", "/api/devices"}, {"drop", true}});
  EXPECT_EQ(list(), std::unexpected(std::string(kNetworkErrorText)));
}

}  // namespace
}  // namespace qx::account
