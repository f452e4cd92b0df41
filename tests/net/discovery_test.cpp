#include "net/discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/netns.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using core::OsKind;

constexpr DiscoveryTimings kFast{
    .announce_period = 20ms, .peer_lifetime = 400ms, .error_pause = 20ms};

using qx::test::eventually;

std::vector<std::string> ids_of(const std::vector<DiscoveredPeer>& peers) {
  std::vector<std::string> ids;
  for (const auto& p : peers)
    ids.push_back(p.id);
  return ids;
}

DiscoveryService start_listening(std::string own_id, std::size_t max_peers = kDiscoveryMaxPeers) {
  auto service = DiscoveryService::start({.own_id = std::move(own_id),
                                          .bind_address = "127.0.0.1",
                                          .port = 0,
                                          .timings = kFast,
                                          .max_peers = max_peers});
  EXPECT_TRUE(service.has_value()) << service.error().text;
  return std::move(*service);
}

// An announce thread from its own loopback address towards a listener's port.
std::jthread announcer(std::string line, std::string from, std::uint16_t port) {
  return std::jthread([=](std::stop_token stop) {
    discovery_announce({.line = line,
                        .target = fmt::format("127.0.0.1:{}", port),
                        .bind_address = from,
                        .enabled = true,
                        .period = kFast.announce_period},
                       stop);
  });
}

void send_datagram(std::uint16_t port, std::string_view bytes) {
  auto s = UdpSocket::bind(SocketAddress::v4({127, 0, 0, 9}, 0));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send_to({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                         SocketAddress::loopback_v4(port))
                  .has_value());
}

TEST(Discovery, ListsAnnouncingMachinesByIdWithTheirSenderAddress) {
  auto service = start_listening("me");
  auto b = announcer("QXAN/1 b-id linux 24811 800x600 Bee", "127.0.0.3", service.port());
  auto a = announcer("QXAN/1 a-id windows 24801 1920x1080 Office PC", "127.0.0.2", service.port());

  ASSERT_TRUE(eventually([&] { return service.peers().size() == 2; }));
  const auto peers = discovery_peers(service);
  ASSERT_EQ(ids_of(peers), (std::vector<std::string>{"a-id", "b-id"}));
  EXPECT_EQ(peers[0].name, "Office PC");
  EXPECT_EQ(peers[0].ip, "127.0.0.2");
  EXPECT_EQ(peers[0].port, 24801);
  EXPECT_EQ(peers[0].os, OsKind::Windows);
  EXPECT_EQ(peers[0].width, 1920u);
  EXPECT_EQ(peers[1].ip, "127.0.0.3");
  EXPECT_EQ(peers[1].height, 600u);

  // A machine that stops announcing is gone once its lifetime has passed.
  b.request_stop();
  b.join();
  EXPECT_TRUE(
      eventually([&] { return ids_of(service.peers()) == std::vector<std::string>{"a-id"}; }));
}

TEST(Discovery, JunkDatagramsNeitherEnterNorStopTheListener) {
  auto service = start_listening("me");
  send_datagram(service.port(), "hello");
  send_datagram(service.port(), std::string(600, 'x'));  // longer than the receive buffer
  send_datagram(service.port(), "QXAN/1 me linux 1 own line");
  send_datagram(service.port(), "QXAN/1 other linux 1 Other");
  ASSERT_TRUE(eventually([&] { return service.peers().size() == 1; }));
  EXPECT_EQ(service.peers()[0].id, "other");
}

TEST(Discovery, AFloodOfMadeUpIdsStaysWithinTheTableBound) {
  auto service = start_listening("me", 8);
  for (int i = 0; i < 500; ++i) {
    send_datagram(service.port(), fmt::format("QXAN/1 id{:03} linux 1 flood", i));
  }
  // The flood may overrun the socket's buffer; the last line is repeated until it gets in.
  ASSERT_TRUE(eventually([&] {
    send_datagram(service.port(), "QXAN/1 zz-last linux 1 Last");
    const auto ids = ids_of(service.peers());
    return !ids.empty() && ids.back() == "zz-last";
  }));
  EXPECT_LE(service.peers().size(), 8u);
}

// Oversized datagrams are single bad datagrams, not a failing socket: the listener reads on
// without its error pause (long here, so that a pause would hide the real machine).
TEST(Discovery, OversizedDatagramsDoNotPauseTheListener) {
  DiscoveryTimings slow_errors = kFast;
  slow_errors.error_pause = 60s;
  auto service = DiscoveryService::start(
      {.own_id = "me", .bind_address = "127.0.0.1", .port = 0, .timings = slow_errors});
  ASSERT_TRUE(service.has_value());
  for (int i = 0; i < 20; ++i)
    send_datagram(service->port(), std::string(1400, 'x'));
  auto real = announcer("QXAN/1 real linux 24801 Real", "127.0.0.2", service->port());
  EXPECT_TRUE(eventually([&] { return service->peers().size() == 1; }, 5s));
}

// Both threads sleep without waking while nothing happens: stopping must wake them itself.
DiscoveryTimings sleepy_timings() {
  DiscoveryTimings sleepy = kFast;
  sleepy.announce_period = 1h;
  return sleepy;
}

void stop_wakes_sleeping_threads(const char* bind) {
  SCOPED_TRACE(bind);
  auto service = DiscoveryService::start(
      {.own_id = "me", .bind_address = bind, .port = 0, .timings = sleepy_timings()});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  {
    auto real = announcer("QXAN/1 real linux 24801 Real", "127.0.0.2", service->port());
    ASSERT_TRUE(eventually([&] { return service->peers().size() == 1; }));
  }
  // The other machine has gone quiet: only the stop itself can wake the listener now, and this
  // returns once both threads have ended.
  service->stop();
  EXPECT_EQ(service->peers().size(), 1u) << "the table stays readable";
}

TEST(Discovery, StopWakesThreadsThatSleepWithoutEnd) {
  stop_wakes_sleeping_threads("127.0.0.1");
  if (!test::run_in_private_netns([] { stop_wakes_sleeping_threads("0.0.0.0"); })) {
    GTEST_SKIP() << "no private network namespace (needs root)";
  }
  // Where no datagram reaches this machine from itself (no loopback, as where the network is
  // not up), the stop still ends the listener's wait.
  const pid_t child = test::fork_into_private_netns(test::Loopback::Down, [] {
    auto service = DiscoveryService::start(
        {.own_id = "me", .bind_address = "0.0.0.0", .port = 0, .timings = sleepy_timings()});
    if (!service || !eventually(test::other_threads_asleep)) return 3;
    service->stop();
    return 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(test::wait_child(child, 30s), 0) << "nullopt: still waiting 30 s after the stop";
}

TEST(PeerTable, EntriesAreCurrentForLessThanThreeSecondsWhateverTheListenerDoes) {
  PeerTable table;  // the documented lifetime
  const auto t0 = std::chrono::steady_clock::now();
  table.record({.id = "x", .name = "X", .ip = "10.0.0.2", .last_seen = t0});
  EXPECT_EQ(table.current(t0 + 2999ms).size(), 1u);
  EXPECT_TRUE(table.current(t0 + 3000ms).empty());
  table.expire(t0 + 2s);
  EXPECT_EQ(table.current(t0 + 2s).size(), 1u);
  table.expire(t0 + 3s);
  EXPECT_TRUE(table.current(t0).empty());
}

TEST(PeerTable, AtCapacityTheEntryHeardLongestAgoGivesWay) {
  PeerTable table(3s, 2);
  const auto t0 = std::chrono::steady_clock::now();
  table.record({.id = "b", .last_seen = t0});
  table.record({.id = "a", .last_seen = t0 + 1ms});
  table.record({.id = "b", .name = "refreshed", .last_seen = t0 + 2ms});  // replaces, no eviction
  table.record({.id = "c", .last_seen = t0 + 3ms});
  const auto now = table.current(t0 + 3ms);
  ASSERT_EQ(ids_of(now), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(now[0].name, "refreshed");
}

// Made-up ids filling the table never push out a paired machine.
TEST(PeerTable, AnUnknownMachineNeverPushesOutAPairedOne) {
  PeerTable table(3s, 2, {.ids = {"p1", "p2", "p3"}});
  const auto t0 = std::chrono::steady_clock::now();
  table.record({.id = "p1", .last_seen = t0});
  table.record({.id = "u1", .last_seen = t0 + 1ms});
  table.record({.id = "u2", .last_seen = t0 + 2ms});  // u1 gives way, not p1
  EXPECT_EQ(ids_of(table.current(t0 + 2ms)), (std::vector<std::string>{"p1", "u2"}));

  table.record({.id = "p2", .last_seen = t0 + 3ms});  // u2 gives way
  table.record({.id = "u3", .last_seen = t0 + 4ms});  // no room for it
  EXPECT_EQ(ids_of(table.current(t0 + 4ms)), (std::vector<std::string>{"p1", "p2"}));
  table.record({.id = "p3", .last_seen = t0 + 5ms});  // the oldest paired one
  EXPECT_EQ(ids_of(table.current(t0 + 5ms)), (std::vector<std::string>{"p2", "p3"}));
}

// Anybody can announce any name and send from any address. A paired machine is kept by the
// install id it announces wherever it moved; by its address only for the one entry that came
// from there first, so that made-up ids sent from that address cannot push the real one out;
// never by its name.
TEST(PeerTable, PairedByInstallIdOrByOneEntryPerAddressNeverByName) {
  const PairedPeers paired{.ids = {"install-office"}, .ips = {"10.0.0.2"}};
  const auto t0 = std::chrono::steady_clock::now();
  const auto flood = [&](PeerTable& table, std::string_view from) {
    for (int i = 0; i < 20; ++i) {
      table.record({.id = fmt::format("fake{:02}", i),
                    .name = "Office",
                    .ip = std::string(from),
                    .last_seen = t0 + std::chrono::milliseconds(i + 1)});
    }
  };
  const auto listed = [&](const PeerTable& table, std::string_view id) {
    const auto ids = ids_of(table.current(t0 + 30ms));
    return std::ranges::find(ids, id) != ids.end();
  };
  struct Case {
    std::string_view name;
    DiscoveredPeer real;
    std::string_view flood_from;
  };
  const Case cases[] = {
      {"at its paired address, made-up names from another",
       {.id = "real", .name = "Office", .ip = "10.0.0.2"},
       "10.0.0.66"},
      {"at its paired address, made-up ids from the same",
       {.id = "real", .name = "Office", .ip = "10.0.0.2"},
       "10.0.0.2"},
      {"moved, made-up ids from its paired address",
       {.id = "install-office", .name = "Office", .ip = "10.0.0.77"},
       "10.0.0.2"},
      {"moved, made-up ids from its new address",
       {.id = "install-office", .name = "Office", .ip = "10.0.0.77"},
       "10.0.0.77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table(3s, 4, paired);
    DiscoveredPeer real = c.real;
    real.last_seen = t0;
    table.record(real);
    flood(table, c.flood_from);
    EXPECT_TRUE(listed(table, real.id));
    EXPECT_EQ(table.current(t0 + 30ms).size(), 4u);
  }

  // Named like the paired machine, a made-up one from elsewhere holds no place.
  PeerTable table(3s, 4, paired);
  table.record({.id = "named-alike", .name = "Office", .ip = "10.0.0.66", .last_seen = t0});
  flood(table, "10.0.0.67");
  EXPECT_FALSE(listed(table, "named-alike"));
}

// A pairing made while discovery runs: the machine's entry holds its place from then on.
TEST(PeerTable, LearnsOfMachinesPairedWhileItRuns) {
  PeerTable table(3s, 2);
  const auto t0 = std::chrono::steady_clock::now();
  table.record({.id = "install-new", .ip = "10.0.0.5", .last_seen = t0});
  table.set_paired({.ids = {"install-new"}});
  EXPECT_EQ(table.paired(), (PairedPeers{.ids = {"install-new"}}));
  for (int i = 0; i < 5; ++i) {
    table.record({.id = fmt::format("fake{}", i), .last_seen = t0 + std::chrono::milliseconds(i)});
  }
  EXPECT_EQ(ids_of(table.current(t0 + 10ms)), (std::vector<std::string>{"fake4", "install-new"}));
}

TEST(PairedPeers, AreTheSettingsMachinesWithATokenByInstallIdAndAddress) {
  core::Settings settings;
  settings.self_id = "pc";
  settings.machines = {
      {.id = "pc", .addr = "10.0.0.1:24801", .token = "own", .install_id = "install-own"},
      {.id = "peer-10-0-0-2", .addr = "10.0.0.2:24801", .token = "t", .install_id = "install-2"},
      {.id = "peer-10-0-0-3", .addr = "10.0.0.3:24801", .token = "t3"},
      {.id = "acct-dev", .install_id = "install-unpaired"},  // a grant without a token yet
  };
  EXPECT_EQ(paired_peers_of(settings),
            (PairedPeers{.ids = {"install-2"}, .ips = {"10.0.0.2", "10.0.0.3"}}));
}

// The real set-up: port 24800 on every address, lines broadcast to 255.255.255.255. Inside a
// private namespace the machine hears its own broadcast, which must never enter its table.
TEST(Discovery, BroadcastOnTheDiscoveryPortSkipsTheOwnLine) {
  const bool ran = test::run_in_private_netns([] {
    DiscoveryTimings timings = kFast;
    auto service = DiscoveryService::start(
        {.own_id = "self-id",
         .announce = {.line = "QXAN/1 self-id linux 24801 1x1 Self", .enabled = true},
         .timings = timings});
    ASSERT_TRUE(service.has_value()) << service.error().text;
    EXPECT_EQ(service->port(), kDiscoveryPort);

    std::jthread other([](std::stop_token stop) {
      discovery_announce({.line = "QXAN/1 other-id macos 24801 2x2 Other",
                          .bind_address = "127.0.0.7",
                          .enabled = true,
                          .period = kFast.announce_period},
                         stop);
    });
    ASSERT_TRUE(eventually([&] { return !service->peers().empty(); }));
    std::this_thread::sleep_for(5 * kFast.announce_period);  // several own lines go by
    const auto peers = service->peers();
    ASSERT_EQ(ids_of(peers), (std::vector<std::string>{"other-id"}));
    EXPECT_EQ(peers[0].ip, "127.0.0.7");
  });
  if (!ran) GTEST_SKIP() << "no private network namespace (needs root)";
}

}  // namespace
}  // namespace qx::net
