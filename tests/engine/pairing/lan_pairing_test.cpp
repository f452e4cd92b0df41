#include "engine/pairing/lan_pairing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "engine/support/engine_harness.h"
#include "net/conn.h"
#include "net/socket.h"
#include "support/latch.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using testing::connect_from;
using testing::EngineHarness;
using testing::eventually;
using Outcome = std::expected<LanPairingOutcome, std::string>;

EngineTimings pairing_timings(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
  EngineTimings t = testing::fast_timings();
  t.pair_connect_timeout = 2s;
  t.pair_verdict_margin = 3s;
  t.pair_hello_timeout = 2s;
  t.pair_answer_poll = 2ms;
  t.pair_request_wait = wait.value_or(10s);
  // All requesters of these tests share one address; the cooldown has a test of its own.
  t.pair_request_cooldown = 0ms;
  return t;
}

const net::HelloInfo kAskerInfo{2560, 1440, 3};

// The failure text, or a mark for a pairing that succeeded.
std::string error_of(const Outcome& outcome) {
  return outcome ? "<paired>" : outcome.error();
}

// A responding engine with its consent callback, and a requester beside it (its own context,
// for its folder and timings) that asks from a worker thread.
struct PairingTest : ::testing::Test {
  explicit PairingTest(EngineTimings t = pairing_timings()) : responder(t), requester(t) {}

  static core::Settings responder_settings() {
    core::Settings s = testing::paired_settings();
    s.machines[0].os = "windows";
    s.machines[0].resolution = {1920, 1080};
    return s;
  }

  void start(core::Settings settings = responder_settings()) {
    responder.handle =
        start_engine(*responder.context, std::move(settings), [this](ConsentPairedPeer peer) {
          std::lock_guard lock(mu);
          handed.push_back(std::move(peer));
        });
    ASSERT_TRUE(eventually([&] { return responder.shared().bound_port.load() != 0; }));
  }

  std::future<Outcome> ask(std::string name = "Asker", std::string ip = " 127.0.0.1 ") {
    return std::async(std::launch::async, [this, name, ip] {
      return request_pairing(ip, responder.port(), name, "asker-id", kAskerInfo,
                             requester.context->timings, requester.dir.path());
    });
  }

  std::shared_ptr<PendingPairRequest> parked() { return responder.shared().pending_pair.get(); }
  // The user's answer to the request that holds the slot now, by its number, as its card gives it.
  bool answer_parked(bool accept) {
    const auto request = parked();
    return request && answer_pending_pair(responder.shared(), request->number, accept);
  }
  bool eventually_parked() {
    return eventually([&] { return parked() != nullptr; });
  }

  std::vector<ConsentPairedPeer> handed_peers() {
    std::lock_guard lock(mu);
    return handed;
  }

  // Declared before the engines, so that a callback still running when a test ends finds them.
  std::mutex mu;
  std::vector<ConsentPairedPeer> handed;
  EngineHarness responder;
  EngineHarness requester;
};

TEST_F(PairingTest, AcceptedRequestGivesBothSidesTheSameTokenAndTheTokenAuthenticates) {
  start();
  auto outcome = ask();
  ASSERT_TRUE(eventually_parked());
  EXPECT_EQ(parked()->name, "Asker");
  EXPECT_EQ(parked()->id, "asker-id");
  EXPECT_TRUE(parked()->addr.starts_with("127.0.0.1:"));
  EXPECT_TRUE(responder.eventually_logged("pairing request from Asker (127.0.0.1:"));
  ASSERT_TRUE(answer_parked(true));

  const Outcome got = outcome.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->token.size(), 64u);
  EXPECT_EQ(got->addr, fmt::format("127.0.0.1:{}", responder.port()));
  EXPECT_EQ(got->name, "Home");  // the responder's own machine
  EXPECT_EQ(got->resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(got->os, 1);  // "windows" in the responder's settings

  ASSERT_TRUE(eventually([&] { return handed_peers().size() == 1; }));
  const ConsentPairedPeer expected{"127.0.0.1", got->token, "linux", "Asker",
                                   1,           2560,       1440,    "asker-id"};
  EXPECT_EQ(handed_peers()[0], expected);
  EXPECT_EQ(responder.shared().consent_peers.get(), std::vector{expected});
  EXPECT_EQ(parked(), nullptr);
  EXPECT_TRUE(responder.eventually_logged("pairing request accepted: Asker (127.0.0.1) paired"));

  // The next session with the new token is accepted at once.
  testing::RawController ctl(responder.port());
  const auto verdict = ctl.authenticate(got->token);
  EXPECT_TRUE(verdict && std::holds_alternative<net::AuthOk>(*verdict));
}

TEST_F(PairingTest, SecondPairingFromTheSameAddressReplacesTheConsentEntry) {
  start();
  std::size_t paired = 0;
  for (const char* name : {"First", "Second"}) {
    auto outcome = ask(name);
    ASSERT_TRUE(eventually_parked());
    answer_parked(true);
    ASSERT_TRUE(outcome.get().has_value());
    // The requester may be done with the hello before the responder has recorded the peer.
    ++paired;
    ASSERT_TRUE(eventually([&] { return handed_peers().size() == paired; }));
  }
  const auto peers = responder.shared().consent_peers.get();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "Second");
  EXPECT_EQ(peers[0].token, handed_peers()[1].token);
}

TEST_F(PairingTest, ResponderWithoutOwnMachineIsNamedByItsAddress) {
  core::Settings settings;
  settings.self_id = "nobody";
  start(settings);
  auto outcome = ask();
  ASSERT_TRUE(eventually_parked());
  answer_parked(true);
  const Outcome got = outcome.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->name, "127.0.0.1");
  EXPECT_EQ(got->os, 0);
}

TEST_F(PairingTest, DeclinedRequestEndsWithoutPairing) {
  start();
  auto outcome = ask();
  ASSERT_TRUE(eventually_parked());
  EXPECT_TRUE(answer_parked(false));
  EXPECT_EQ(error_of(outcome.get()),
            std::string("对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。"));
  EXPECT_TRUE(responder.eventually_logged("resolved without pairing: verdict 1"));
  EXPECT_EQ(parked(), nullptr);
  EXPECT_TRUE(responder.shared().consent_peers.get().empty());
  EXPECT_TRUE(handed_peers().empty());
}

TEST_F(PairingTest, SecondRequestWhileOneIsParkedIsBusy) {
  start();
  auto first = ask("First");
  ASSERT_TRUE(eventually_parked());
  const auto first_request = parked();

  EXPECT_EQ(error_of(ask("Second").get()), std::string("对方正在处理另一个连接请求，请稍后再试。"));
  EXPECT_TRUE(responder.log_has("pairing request from Second (127.0.0.1:"));
  EXPECT_TRUE(
      responder.log_has("answered BUSY: another request is already pending from this address"));
  EXPECT_EQ(parked(), first_request);  // the first one still waits

  answer_parked(true);
  EXPECT_TRUE(first.get().has_value());
}

// A request whose sender hung up gives the slot back at once, so a real request that follows
// is parked rather than answered busy; its name, near a mebibyte long, reaches the log only as an
// excerpt.
TEST_F(PairingTest, AGhostRequestFreesTheSlotAndItsNameIsCutInTheLog) {
  start();
  const std::string huge((1 << 20) - 1024, 'G');  // about the largest a frame takes
  {
    auto ghost = net::connect_peer(fmt::format("127.0.0.1:{}", responder.port()), 2s);
    ASSERT_TRUE(ghost.has_value());
    ASSERT_TRUE(net::conn_send(*ghost, net::PairRequest{huge, "ghost-id"}));
    ASSERT_TRUE(eventually_parked());
  }
  EXPECT_TRUE(responder.eventually_logged("withdrawn: the requester left"));
  EXPECT_EQ(parked(), nullptr);

  auto real = ask("Real");
  ASSERT_TRUE(eventually([&] { return parked() && parked()->name == "Real"; }));
  answer_parked(true);
  EXPECT_TRUE(real.get().has_value());

  const std::string log = responder.log_text();
  EXPECT_NE(log.find(std::string(200, 'G') + "…"), std::string::npos);
  EXPECT_EQ(log.find(std::string(201, 'G')), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024);
}

TEST_F(PairingTest, StoppingTheEngineEndsAParkedRequestWithoutVerdict) {
  start();
  auto outcome = ask();
  ASSERT_TRUE(eventually_parked());
  responder.stop();
  EXPECT_EQ(error_of(outcome.get()),
            std::string("对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持"
                        "「请求连接」，请让对方更新 Quorvex 后再试。"));
}

struct ShortWaitTest : PairingTest {
  ShortWaitTest() : PairingTest(pairing_timings(50ms)) {}
};

TEST_F(ShortWaitTest, UnansweredRequestTimesOutAndALateAnswerChangesNothing) {
  start();
  auto outcome = ask();
  // The verdict text speaks of the usual minute whatever the wait.
  EXPECT_EQ(error_of(outcome.get()),
            std::string("对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 "
                        "Quorvex 后再试一次。"));
  EXPECT_TRUE(responder.eventually_logged("resolved without pairing: verdict 2"));
  // The first request of the context had the first number.
  EXPECT_FALSE(answer_pending_pair(responder.shared(), 1, true));
  EXPECT_TRUE(responder.shared().consent_peers.get().empty());
}

// The verdict a bare requester reads, or none when the connection ended without one.
std::optional<std::uint8_t> verdict_of(net::Conn& conn) {
  (void)conn.socket.set_read_timeout(5s);
  const auto got = net::conn_recv(conn);
  if (!got || !*got || !std::holds_alternative<net::PairDecision>(**got)) return std::nullopt;
  return std::get<net::PairDecision>(**got).verdict;
}

struct CooldownTest : PairingTest {
  static EngineTimings timings() {
    EngineTimings t = pairing_timings(50ms);
    t.pair_request_cooldown = 60s;
    return t;
  }
  CooldownTest() : PairingTest(timings()) {}
};

// A neighbour that asks again as soon as its wait ends cannot hold the one request slot: its
// address waits, and another requester gets its turn.
TEST_F(CooldownTest, ANeighbourAskingAgainAtOnceLetsAnotherRequesterGoFirst) {
  start();
  EXPECT_EQ(error_of(ask("Neighbour").get()),
            std::string("对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 "
                        "Quorvex 后再试一次。"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_of(ask("Neighbour").get()),
              std::string("对方正在处理另一个连接请求，请稍后再试。"));
  }
  EXPECT_TRUE(responder.log_has("answered BUSY: this address asked moments ago"));
  EXPECT_EQ(parked(), nullptr);

  net::Conn other = connect_from("127.0.0.2", responder.port());
  ASSERT_TRUE(net::conn_send(other, net::PairRequest{"Other", "other-id"}));
  ASSERT_TRUE(eventually([&] { return parked() && parked()->name == "Other"; }));
  EXPECT_TRUE(answer_parked(false));
  EXPECT_EQ(verdict_of(other), 1);
}

// Asks from ip as a bare socket; the verdict, or none when the connection ended without one.
std::optional<std::uint8_t> verdict_for(std::string_view ip, std::uint16_t port, std::string name) {
  net::Conn conn = connect_from(ip, port);
  if (!net::conn_send(conn, net::PairRequest{std::move(name), "asker-id"})) return std::nullopt;
  return verdict_of(conn);
}

// Whether the request that holds the slot came over conn.
bool holds_slot(const std::shared_ptr<PendingPairRequest>& parked, const net::Conn& conn) {
  const auto local = conn.socket.local_address();
  return parked && local && parked->addr == fmt::format("{}:{}", local->ip_text(), local->port);
}

// The page's card shows a request, and the user answers it by its number. The name and id are
// the requester's own words, the same in every request here: only the number tells them apart.
TEST_F(PairingTest, AnAnswerReachesOnlyTheRequestItsCardShowed) {
  start();
  struct Case {
    const char* name;
    bool shown_leaves;
    const char* next_ip;  // who takes the slot after it, if anyone
    bool taken;
  };
  const Case cases[] = {
      {"the shown request still pending", false, nullptr, true},
      {"it ended and another address took the slot", true, "127.0.0.3", false},
      {"it ended and a later request from the same address took the slot", true, "127.0.0.2",
       false},
      {"it ended and nothing is pending", true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<net::Conn> shown = connect_from("127.0.0.2", responder.port());
    ASSERT_TRUE(net::conn_send(*shown, net::PairRequest{"Office-PC", "office-id"}));
    ASSERT_TRUE(eventually([&] { return holds_slot(parked(), *shown); }));
    const std::uint64_t number = parked()->number;
    if (c.shown_leaves) {
      shown.reset();
      ASSERT_TRUE(eventually([&] { return parked() == nullptr; }));
    }
    std::optional<net::Conn> next;
    if (c.next_ip) {
      next = connect_from(c.next_ip, responder.port());
      ASSERT_TRUE(net::conn_send(*next, net::PairRequest{"Office-PC", "office-id"}));
      ASSERT_TRUE(eventually([&] { return holds_slot(parked(), *next); }));
    }

    EXPECT_EQ(answer_pending_pair(responder.shared(), number, true), c.taken);
    if (c.taken) {
      EXPECT_EQ(verdict_of(*shown), 0);
    }
    if (next) {
      // Still waiting, and its own card's answer is the one it takes.
      const auto held = parked();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->answer(), PendingPairRequest::kWaiting);
      EXPECT_TRUE(answer_pending_pair(responder.shared(), held->number, false));
      EXPECT_EQ(verdict_of(*next), 1);
    }
    ASSERT_TRUE(eventually([&] { return parked() == nullptr; }));
  }
  EXPECT_TRUE(handed_peers().empty());
}

struct SquatTest : PairingTest {
  static EngineTimings timings() {
    EngineTimings t = pairing_timings(300ms);
    // As long as one wait: a few addresses taking turns are never held back by it.
    t.pair_request_cooldown = 300ms;
    // A few of the real requester's retries.
    t.pair_queue_grace = 1s;
    // Each request of the neighbour's runs out its wait, long enough to be seen.
    t.pair_request_seen = 100ms;
    return t;
  }
  SquatTest() : PairingTest(timings()) {}
};

// A neighbour with three addresses asks again from the next one the moment each request of
// its ends. A requester it turned away still gets the next turn.
TEST_F(SquatTest, ANeighbourWithSeveralAddressesCannotKeepATurnedAwayRequesterOut) {
  start();
  std::atomic<bool> done{false};
  std::jthread squatter([&] {
    const char* addresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
    for (int i = 0; !done.load(); ++i) {
      if (verdict_for(addresses[i % 3], responder.port(), "Anything it likes") == 3) {
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return parked() != nullptr; }));

  // The real requester tries again every 100 ms, as a person would, only faster.
  std::vector<int> verdicts;
  while (verdicts.size() < 10 && (verdicts.empty() || verdicts.back() == 3)) {
    const auto verdict = verdict_for("127.0.0.2", responder.port(), "Real");
    ASSERT_TRUE(verdict.has_value());
    verdicts.push_back(*verdict);
    if (*verdict == 3) std::this_thread::sleep_for(100ms);
  }
  done = true;
  // It waited for the local user, who did not answer in time.
  EXPECT_EQ(verdicts.back(), 2) << ::testing::PrintToString(verdicts);
  EXPECT_LE(verdicts.size(), 6u) << ::testing::PrintToString(verdicts);
  EXPECT_TRUE(responder.log_has("pairing request from Real (127.0.0.2:"));
}

struct QueueGraceTest : PairingTest {
  static EngineTimings timings() {
    EngineTimings t = pairing_timings();
    t.pair_queue_grace = 200ms;
    // The first request, answered within moments, counts as seen: its end starts the grace.
    t.pair_request_seen = 0ms;
    return t;
  }
  QueueGraceTest() : PairingTest(timings()) {}
};

// A requester turned away that does not ask again keeps its place only for the grace once the
// slot is free: a later requester is then let in at once, not after the two-minute hold.
TEST_F(QueueGraceTest, ATurnedAwayRequesterThatGaveUpKeepsNobodyOut) {
  start();
  auto first = ask("First");
  ASSERT_TRUE(eventually_parked());
  EXPECT_EQ(verdict_for("127.0.0.2", responder.port(), "Gave up"), 3);
  EXPECT_TRUE(answer_parked(false));
  EXPECT_EQ(error_of(first.get()),
            std::string("对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。"));
  std::this_thread::sleep_for(responder.context->timings.pair_queue_grace + 50ms);

  net::Conn third = connect_from("127.0.0.3", responder.port());
  ASSERT_TRUE(net::conn_send(third, net::PairRequest{"Third", "third-id"}));
  ASSERT_TRUE(eventually([&] { return parked() && parked()->name == "Third"; }))
      << responder.log_text();
  EXPECT_TRUE(answer_parked(false));
}

// Timings under which a claim of the queue lasts the rest of the test, and no request the test
// makes is pending long enough to be seen, a busy machine or not.
struct ClaimTest : PairingTest {
  static EngineTimings timings() {
    EngineTimings t = pairing_timings();
    t.pair_request_cooldown = 60s;
    t.pair_queue_grace = 60s;
    t.pair_request_seen = 10s;
    return t;
  }
  ClaimTest() : PairingTest(timings()) {}

  // A request waits for the local user; a requester and then a newcomer are answered busy. The
  // user answers it the moment the devices page shows it. The newcomer, asking first after
  // that, is still answered busy: the requester turned away first gets the slot.
  void answer_at_once(bool accept);
};

// A neighbour asks from three addresses at one instant and hangs up at once: one request is
// parked, the others find the slot taken and wait in the queue. The parked one is withdrawn
// before anyone could see it, and leaves no claim: the next requester is parked, not answered
// busy.
TEST_F(ClaimTest, ABurstHungUpAtOnceLeavesNoClaim) {
  start();
  std::vector<net::Conn> burst;
  for (const char* ip : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
    burst.push_back(connect_from(ip, responder.port()));
  for (net::Conn& conn : burst)
    ASSERT_TRUE(net::conn_send(conn, net::PairRequest{"Burst", "burst-id"}));
  ASSERT_TRUE(eventually_parked());
  const std::string parked_addr = parked()->addr;
  int busy = 0;
  for (net::Conn& conn : burst) {
    const auto local = conn.socket.local_address();
    ASSERT_TRUE(local.has_value());
    if (fmt::format("{}:{}", local->ip_text(), local->port) == parked_addr) continue;
    EXPECT_EQ(verdict_of(conn), 3);
    ++busy;
  }
  ASSERT_EQ(busy, 2);
  burst.clear();
  ASSERT_TRUE(eventually([&] { return parked() == nullptr; }));
  EXPECT_TRUE(responder.eventually_logged("withdrawn: the requester left"));

  net::Conn real = connect_from("127.0.0.2", responder.port());
  ASSERT_TRUE(net::conn_send(real, net::PairRequest{"Real", "real-id"}));
  ASSERT_TRUE(eventually([&] { return parked() && parked()->name == "Real"; }))
      << responder.log_text();
  EXPECT_TRUE(answer_parked(false));
}

void ClaimTest::answer_at_once(bool accept) {
  start();
  auto holder = ask("Holder");
  ASSERT_TRUE(eventually_parked());
  EXPECT_EQ(verdict_for("127.0.0.2", responder.port(), "Real"), 3);
  EXPECT_EQ(verdict_for("127.0.0.3", responder.port(), "Newcomer"), 3);
  // The holder's address asking again is told its own request is pending.
  EXPECT_EQ(verdict_for("127.0.0.1", responder.port(), "Holder"), 3);
  EXPECT_TRUE(
      responder.log_has("answered BUSY: another request is already pending from this address"))
      << responder.log_text();

  ASSERT_EQ(parked()->name, "Holder");
  ASSERT_TRUE(answer_parked(accept));
  EXPECT_EQ(error_of(holder.get()),
            accept ? std::string("<paired>")
                   : std::string("对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。"));

  net::Conn newcomer = connect_from("127.0.0.3", responder.port());
  ASSERT_TRUE(net::conn_send(newcomer, net::PairRequest{"Newcomer", "newcomer-id"}));
  EXPECT_EQ(verdict_of(newcomer), 3) << (parked() ? "parked: " + parked()->name : "");
  net::Conn real = connect_from("127.0.0.2", responder.port());
  ASSERT_TRUE(net::conn_send(real, net::PairRequest{"Real", "real-id"}));
  ASSERT_TRUE(eventually([&] { return parked() && parked()->name == "Real"; }))
      << responder.log_text();
  EXPECT_TRUE(answer_parked(false));
  EXPECT_EQ(verdict_of(real), 1);
}

TEST_F(ClaimTest, ARequestDeclinedAtOnceLetsThoseItTurnedAwayGoFirst) {
  answer_at_once(false);
}

TEST_F(ClaimTest, ARequestAcceptedAtOnceLetsThoseItTurnedAwayGoFirst) {
  answer_at_once(true);
}

struct PairingLogTest : PairingTest {
  static EngineTimings timings() {
    EngineTimings t = pairing_timings();
    t.refusal_log = {.window = 60s, .per_source = 5, .total = 20};
    return t;
  }
  PairingLogTest() : PairingTest(timings()) {}
};

// One request and hang-up from each of many addresses, each under a name of 200 four-byte
// characters, grows the log only by the lines the limits for outsiders allow.
TEST_F(PairingLogTest, RequestsAndHangUpsFromManyAddressesReachTheLogInProportion) {
  start();
  std::string name;
  for (int i = 0; i < 200; ++i)
    name += "\U0001F600";
  for (int i = 1; i <= 40; ++i) {
    const std::string ip = fmt::format("127.0.1.{}", i);
    {
      net::Conn ghost = connect_from(ip, responder.port());
      ASSERT_TRUE(net::conn_send(ghost, net::PairRequest{name, "ghost-id"}));
      ASSERT_TRUE(eventually([&] { return parked() && parked()->addr.starts_with(ip + ":"); }));
    }
    ASSERT_TRUE(eventually([&] { return parked() == nullptr; }));
  }
  ASSERT_TRUE(responder.eventually_logged("pairing request from"));
  const std::string log = responder.log_text();
  std::size_t lines = 0;
  for (auto at = log.find("pairing request from"); at != std::string::npos;
       at = log.find("pairing request from", at + 1))
    ++lines;
  EXPECT_LE(lines, 20u);
  EXPECT_LT(log.size(), 24u * 1024);
}

// A peer reduced to a listening socket that answers a request as a script says.
class ScriptedResponder {
 public:
  explicit ScriptedResponder(std::function<void(net::Conn&)> script)
      : listener_(*net::TcpListener::bind(net::SocketAddress::loopback_v4(0))),
        port_(listener_.local_address()->port),
        thread_([this, script = std::move(script)] {
          auto accepted = listener_.accept();
          if (!accepted) return;
          net::Conn conn = net::conn_new(std::move(accepted->socket));
          (void)conn.socket.set_read_timeout(2s);
          auto request = net::conn_recv(conn);
          if (request && *request && std::holds_alternative<net::PairRequest>(**request)) {
            script(conn);
            // Read until the requester is done, so that closing never cuts its last words.
            while (true) {
              auto more = net::conn_recv(conn);
              if (!more || !*more) break;
            }
          }
        }) {}

  std::uint16_t port() const { return port_; }

 private:
  net::TcpListener listener_;
  std::uint16_t port_;
  std::jthread thread_;
};

TEST(RequestPairing, FailuresBeforeThePairingBecomeUserTexts) {
  test::TempDir dir("qx-pairing");
  const EngineTimings timings = pairing_timings();
  const auto ask = [&](std::uint16_t port, std::string_view ip = "127.0.0.1") {
    return request_pairing(ip, port, "Asker", "asker-id", kAskerInfo, timings, dir.path());
  };
  struct Case {
    const char* name;
    std::function<void(net::Conn&)> script;
    std::string text;
  };
  const Case cases[] = {
      {"older program closes on the request",
       [](net::Conn& c) { (void)c.socket.shutdown(net::ShutdownHow::Both); },
       "对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持「请求连接」，"
       "请让对方更新 Quorvex 后再试。"},
      {"answer other than a verdict", [](net::Conn& c) { (void)net::conn_send(c, net::Ping{}); },
       "对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持「请求连接」，"
       "请让对方更新 Quorvex 后再试。"},
      {"unknown verdict",
       [](net::Conn& c) {
         (void)net::conn_send(c, net::PairDecision{7, ""});
       },
       "对方回了一个无法识别的结果（7），配对未完成。请让对方更新 Quorvex 后再试。"},
      {"accepted, then a frame that is not the hello",
       [](net::Conn& c) {
         (void)net::conn_send(c, net::PairDecision{0, "Peer"});
         (void)net::conn_send(c, net::Ping{});
       },
       "对方端口上有程序应答，但不是 Quorvex（握手校验失败）。确认 127.0.0.1 是另一台装了 "
       "Quorvex 的电脑。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponder peer(c.script);
    EXPECT_EQ(error_of(ask(peer.port())), std::string(c.text));
  }

  // A port where nothing listens refuses the connection.
  std::uint16_t closed_port = 0;
  {
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    closed_port = listener->local_address()->port;
  }
  const auto refused = ask(closed_port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            fmt::format("对方拒绝了连接：127.0.0.1 可以到达，但端口 {} 上没有 Quorvex 在监听，"
                        "或连接被对方防火墙拦截。确认对方已打开 Quorvex 并启动引擎、防火墙放行 "
                        "Quorvex 后重试。",
                        closed_port));

  for (std::string_view bad : {"192.168.001.23", "1.2.3", "::1", " 256.1.1.1", "1.2.3.4.5", ""}) {
    SCOPED_TRACE(bad);
    const auto result = ask(24801, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("IP 地址格式不对："));
  }
  EXPECT_EQ(error_of(ask(24801, " 1.2.3.04 ")),
            std::string("IP 地址格式不对：「1.2.3.04」。请输入对方电脑的局域网 IP，"
                        "形如 192.168.1.23。"));
}

TEST(PairWait, VariableIsADecimalCountOfMillisecondsElseAMinute) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, 60s}, {"5000", 5s},   {"+5000", 5s}, {"0", 0ms},
      {"", 60s},           {"+", 60s},     {"-", 60s},    {"-5", 60s},
      {"5s", 60s},         {" 5000", 60s}, {"++5", 60s},  {"18446744073709551616", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(pair_wait_from(c.value), c.wait);
  }
  // Too long to add to a clock, not too long to be a wait.
  EXPECT_GT(pair_wait_from("18446744073709551615"), std::chrono::hours(24 * 365));

  EngineTimings fixed;
  fixed.pair_request_wait = 7ms;
  EXPECT_EQ(pair_wait_ms(fixed), 7ms);
}

TEST(ForgetConsentPeer, RemovesEveryEntryOfTheAddressKeepingOrder) {
  std::vector<ConsentPairedPeer> peers{{.addr = "a", .token = "1"},
                                       {.addr = "b", .token = "2"},
                                       {.addr = "a", .token = "3"},
                                       {.addr = "c", .token = "4"}};
  forget_consent_peer(peers, {.addr = "a"});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].token, "2");
  EXPECT_EQ(peers[1].token, "4");
}

// Requests from one address, some taking the slot as another of its requests lets go of it:
// whichever holds the slot, the turns know it does, so that its hold and the grace after it are
// kept.
TEST(ParkPendingPair, TheTurnsAlwaysKnowTheRequestThatHoldsTheSlot) {
  EngineHarness engine(pairing_timings());
  EngineShared shared(*engine.context, {});
  const std::string ip = "10.0.0.1";
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::shared_ptr<PendingPairRequest>> parked(kThreads);
  // Each round has three steps that every thread reaches before any goes on.
  std::deque<test::Latch> steps;
  for (int i = 0; i < 3 * kRounds; ++i)
    steps.emplace_back(kThreads);
  const auto step = [&](int n) {
    steps[n].count_down();
    steps[n].wait();
  };
  std::atomic<int> strays{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) {
          const auto request = std::make_shared<PendingPairRequest>();
          if (i == 0) {
            EXPECT_TRUE(park_pending_pair(shared, request, ip).parked);
            parked[0] = request;
          }
          step(3 * r);
          // The first request lets go as the others ask.
          if (i == 0) {
            end_pending_pair(shared, parked[0], ip);
            parked[0].reset();
          } else if (park_pending_pair(shared, request, ip).parked) {
            parked[i] = request;
          }
          step(3 * r + 1);
          if (i == 0) {
            const auto slot = shared.pending_pair.get();
            const auto holder = shared.pair_turns.with([](PairTurns& t) { return t.holder(); });
            if ((slot != nullptr) != holder.has_value()) ++strays;
            for (auto& held : parked) {
              if (held) end_pending_pair(shared, held, ip);
              held.reset();
            }
          }
          step(3 * r + 2);
        }
      });
    }
  }
  EXPECT_EQ(strays.load(), 0) << "of " << kRounds << " rounds";
}

// Numbers come from the context, which outlives the engines that a restart replaces: a number
// from before the restart names nothing after it. The first answer stands.
TEST(AnswerPendingPair, NumbersOutliveAnEngineAndTheFirstAnswerStands) {
  EngineHarness engine(pairing_timings());
  const std::string ip = "10.0.0.1";
  std::uint64_t before = 0;
  {
    EngineShared shared(*engine.context, {});
    const auto request = std::make_shared<PendingPairRequest>();
    ASSERT_TRUE(park_pending_pair(shared, request, ip).parked);
    before = request->number;
  }
  EngineShared shared(*engine.context, {});
  const auto request = std::make_shared<PendingPairRequest>();
  ASSERT_TRUE(park_pending_pair(shared, request, ip).parked);
  EXPECT_GT(request->number, before);
  EXPECT_FALSE(answer_pending_pair(shared, before, true));
  EXPECT_TRUE(answer_pending_pair(shared, request->number, false));
  EXPECT_FALSE(answer_pending_pair(shared, request->number, true));
  EXPECT_EQ(end_pending_pair(shared, request, ip), PendingPairRequest::kDeclined);
  EXPECT_FALSE(answer_pending_pair(shared, request->number, true));
}

TEST(ClearPendingPair, EmptiesTheSlotOnlyForTheRequestItHolds) {
  EngineHarness engine;
  EngineShared shared(*engine.context, {});
  const auto parked = std::make_shared<PendingPairRequest>();
  shared.pending_pair.set(parked);
  clear_pending_pair(shared, std::make_shared<PendingPairRequest>());
  EXPECT_EQ(shared.pending_pair.get(), parked);
  clear_pending_pair(shared, parked);
  EXPECT_EQ(shared.pending_pair.get(), nullptr);
}

}  // namespace
}  // namespace qx::engine
