/*
 * Tests the relay's JSON and address helpers. JSON is parsed with a nesting limit and written
 * compact, with sorted keys and repaired UTF-8. ws and wss URLs are split into secure flag, host,
 * port and path, together with the Host header to send. IP literals are checked for loopback.
 */
#include "net/relay_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "net/relay_address.h"

namespace qx::net {
namespace {

// Depth d gives d opening then d closing brackets: 2 gives [[]].
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(RelayJson, NestingIsBoundedBeforeAnythingDeeperIsBuilt) {
  EXPECT_TRUE(parse_relay_json(nested(kMaxRelayJsonDepth)));
  // One level past the limit is refused with a message. A signal 100000 levels deep produces no
  // event instead of an error.
  const auto deep = parse_relay_json(nested(kMaxRelayJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 64 levels");
  // A hostile signal payload is dropped like any unreadable message.
  EXPECT_EQ(relay_event_from_text(R"({"type":"signal","payload":)" + nested(100000) + "}"),
            std::nullopt);
}

TEST(RelayJson, WritesCompactTextWithKeysInByteOrder) {
  EXPECT_EQ(relay_auth_text("t\"k"), R"({"token":"t\"k","type":"auth"})");
  // Broken UTF-8 is mended, never thrown at the sender.
  EXPECT_EQ(relay_auth_text("a\xff"), "{\"token\":\"a\xef\xbf\xbd\",\"type\":\"auth\"}");
  // Keys come out as Z, a, b because uppercase sorts before lowercase in byte order, and non-ASCII
  // text stays as raw UTF-8.
  EXPECT_EQ(relay_signal_text("dev-b", {{"b", 1}, {"a", nullptr}, {"Z", "é"}}),
            R"({"payload":{"Z":"é","a":null,"b":1},"to_device":"dev-b","type":"signal"})");
}

TEST(RelayAddress, ParsesWebSocketUrls) {
  struct Case {
    std::string_view url;
    RelayAddress address;
    std::string_view host_header;
  };
  // Default ports are 443 for wss and 80 for ws, and the scheme is read case-insensitively. The
  // fragment is dropped, the query kept, and a missing path becomes /. The Host header omits the
  // scheme's default port and keeps IPv6 brackets.
  const Case cases[] = {
      {"wss://relay.example/relay/", {true, "relay.example", 443, "/relay/"}, "relay.example"},
      {"WSS://relay.example:8443", {true, "relay.example", 8443, "/"}, "relay.example:8443"},
      {"ws://127.0.0.1:9000/relay/?v=1#x",
       {false, "127.0.0.1", 9000, "/relay/?v=1"},
       "127.0.0.1:9000"},
      {"ws://[::1]:80/r", {false, "::1", 80, "/r"}, "[::1]"},
      {"ws://localhost?x", {false, "localhost", 80, "/?x"}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_relay_address(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.address);
    EXPECT_EQ(parsed->host_header(), c.host_header);
  }
  // These are refused: another scheme, no host, port 0 or above 65535, user info, an unclosed IPv6
  // bracket and a space in the host.
  for (std::string_view bad : {"https://relay.example/", "ws://", "ws://:80/", "ws://h:0/",
                               "ws://h:99999/", "ws://user@h/", "ws://[::1/", "ws://a b/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_relay_address(bad));
  }
}

TEST(RelayAddress, LoopbackIsOnlyTheLoopbackInterface) {
  // Any 127.x address and ::1 count as loopback. Names such as localhost, a mapped public address
  // and the empty string do not.
  for (std::string_view ip : {"127.0.0.1", "127.3.2.1", "::1"})
    EXPECT_TRUE(is_loopback_ip(ip)) << ip;
  for (std::string_view ip : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:8.8.8.8", "localhost", ""})
    EXPECT_FALSE(is_loopback_ip(ip)) << ip;
}

}  // namespace
}  // namespace qx::net
