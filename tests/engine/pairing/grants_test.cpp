/*
 * Tests the stored pairing grants and the authenticated connect that uses them. save_grants merges
 * into a JSON file under the config directory keyed by digest. A single save yields whether the
 * grant was new, a list save yields the grants it added, and either yields a user-facing text on
 * failure. load_grants turns a missing or damaged file into an empty list and skips malformed
 * entries. parse_heartbeat_grant accepts only complete, bounded entries. grant_refusal_reason maps
 * a peer's refusal text to a reason. connect_with_grant sends Auth and retries while the peer
 * refuses with code 1, closing each refused connection before it waits; the ScriptedPeer and a
 * real EngineHarness serve as the other end.
 */
#include "engine/pairing/grants.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/hex.h"
#include "core/private_file.h"
#include "core/record_bounds.h"
#include "core/sha256.h"
#include "engine/pairing/grant_check.h"
#include "engine/support/engine_harness.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

using testing::EngineHarness;

std::string file_text(const test::TempDir& dir) {
  // A failed read shows up as "<missing>" in the comparison instead of aborting the test.
  return core::read_text_file(grants_path(dir.path())).value_or("<missing>");
}

TEST(Grants, SaveMergesByDigestAndWritesTheFileFormat) {
  test::TempDir dir;
  EXPECT_EQ(save_grants(dir.path(), {"dev1", "aa", "Laptop"}), true);
  // The digest "aa" is already stored, so this grant is not added even though its id and name
  // differ: the digest alone is the merge key.
  EXPECT_EQ(save_grants(dir.path(), {"dev9", "aa", "Other name"}), false);
  // Same id with a new digest is a separate grant and is appended after the first.
  EXPECT_EQ(save_grants(dir.path(), {"dev1", "bb", "Laptop"}), true);
  EXPECT_EQ(load_grants(dir.path()),
            (std::vector<Grant>{{"dev1", "aa", "Laptop"}, {"dev1", "bb", "Laptop"}}));
  // The exact layout is checked: two-space indent, grants in insertion order, keys in this order.
  EXPECT_EQ(file_text(dir), R"({
  "grants": [
    {
      "device_id": "dev1",
      "digest": "aa",
      "name": "Laptop"
    },
    {
      "device_id": "dev1",
      "digest": "bb",
      "name": "Laptop"
    }
  ]
})");
  struct stat info {};
  ASSERT_EQ(::stat(grants_path(dir.path()).c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(Grants, DamagedFilesReadAsEmptyAndBadEntriesAreSkipped) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Grant> grants;
  };
  const Case cases[] = {
      {"not JSON", "{grants", {}},
      {"grants is an object", R"({"grants": {"device_id": "a", "digest": "b", "name": "c"}})", {}},
      {"no grants", R"({"other": []})", {}},
      {"entry with a numeric name",
       R"({"grants": [{"device_id": "a", "digest": "b", "name": 3},
                      {"device_id": "d", "digest": "e", "name": "f", "extra": 1}]})",
       {{"d", "e", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(core::write_text_file(grants_path(dir.path()), c.text));
    EXPECT_EQ(load_grants(dir.path()), c.grants);
  }
  test::TempDir empty;
  EXPECT_TRUE(load_grants(empty.path()).empty());

  // The next save replaces a damaged file with the new grant alone.
  test::TempDir dir;
  // "grants" holding an object counts as damaged, so the save below starts from an empty list and
  // writes only its own grant.
  ASSERT_TRUE(core::write_text_file(grants_path(dir.path()), R"({"grants": {}})"));
  ASSERT_EQ(save_grants(dir.path(), {"x", "y", "z"}), true);
  EXPECT_EQ(load_grants(dir.path()), (std::vector<Grant>{{"x", "y", "z"}}));
}

TEST(Grants, ConcurrentSavesKeepEveryGrant) {
  test::TempDir dir;
  std::vector<std::thread> savers;
  // Eight threads save distinct digests at once; all eight surviving shows that each
  // read-merge-write is serialized.
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      EXPECT_EQ(save_grants(dir.path(), {"dev", "digest-" + std::to_string(i), "n"}), true);
    });
  }
  for (auto& t : savers)
    t.join();
  EXPECT_EQ(load_grants(dir.path()).size(), 8u);
}

// A grants file too large to be read back may still hold every grant: it is left as it is,
// and no save writes a document past that bound. Ids past their bound are never stored.
TEST(Grants, OutsizedFilesAndIdsAreRefused) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_text_file(grants_path(dir.path()), "{"));
  // One byte past the read bound: the save refuses to touch the file, and its size afterwards is
  // unchanged.
  std::filesystem::resize_file(grants_path(dir.path()), core::kConfigFileMaxBytes + 1);
  const auto refused = save_grants(dir.path(), {"dev", "aa", "n"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("预授权记录保存失败：")) << refused.error();
  EXPECT_EQ(std::filesystem::file_size(grants_path(dir.path())), core::kConfigFileMaxBytes + 1);

  std::filesystem::remove(grants_path(dir.path()));
  // 7 << 20 is 7,340,032 bytes. An id or digest that long is not stored, while a name that long is
  // stored cut to kMaxOutsideNameBytes.
  const std::string huge(7 << 20, 'd');
  EXPECT_EQ(save_grants(dir.path(), {huge, "aa", "n"}), false);
  EXPECT_EQ(save_grants(dir.path(), {"dev", huge, "n"}), false);
  EXPECT_EQ(save_grants(dir.path(), {"dev", "aa", huge}), true);
  EXPECT_EQ(load_grants(dir.path()),
            (std::vector<Grant>{{"dev", "aa", std::string(core::kMaxOutsideNameBytes, 'd')}}));

  // {0} puts the huge string into the first two entries and {{ }} are literal braces; neither a
  // huge id, a huge digest nor an empty id yields a grant.
  const auto parsed = core::parse_json(fmt::format(
      R"([{{"from_device_id": "{0}", "token_digest": "ff"}},
          {{"from_device_id": "d1", "token_digest": "{0}"}},
          {{"from_device_id": "", "token_digest": "ff"}}])",
      huge));
  ASSERT_TRUE(parsed);
  for (const auto& entry : *parsed->as_array())
    EXPECT_EQ(parse_heartbeat_grant(entry), std::nullopt);
}

TEST(Grants, ManyAreSavedInOneWriteInListOrder) {
  test::TempDir dir;
  ASSERT_EQ(save_grants(dir.path(), {"dev0", "d0", "n0"}), true);
  const std::vector<Grant> offered{
      {"dev1", "d1", "n1"}, {"dev0", "d0", "again"}, {"dev2", "d2", "n2"}, {"dev1", "d1", "dup"}};
  EXPECT_EQ(save_grants(dir.path(), offered),
            (std::vector<Grant>{{"dev1", "d1", "n1"}, {"dev2", "d2", "n2"}}));
  EXPECT_EQ(load_grants(dir.path()),
            (std::vector<Grant>{{"dev0", "d0", "n0"}, {"dev1", "d1", "n1"}, {"dev2", "d2", "n2"}}));
}

TEST(Grants, SaveFailuresAreTheUsersTexts) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_text_file(dir / "file", "x"));
  // The config directory path runs through a regular file, so creating the directory fails and the
  // returned text reports that failure.
  const auto result = save_grants(dir / "file" / "cfg", {"a", "b", "c"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("配置目录创建失败：")) << result.error();
}

TEST(Grants, ParsesHeartbeatEntries) {
  const auto value = core::parse_json(R"([{"from_device_id": "d1", "token_digest": "ff"},
                                          {"from_device_id": "d2"},
                                          {"from_device_id": 1, "token_digest": "ff"}])");
  ASSERT_TRUE(value);
  const auto& entries = *value->as_array();
  EXPECT_EQ(parse_heartbeat_grant(entries[0]), (HeartbeatGrant{"d1", "ff"}));
  // A missing digest or a non-string id makes the entry unusable.
  EXPECT_EQ(parse_heartbeat_grant(entries[1]), std::nullopt);
  EXPECT_EQ(parse_heartbeat_grant(entries[2]), std::nullopt);
}

TEST(GrantCheck, RefusalReasons) {
  struct Case {
    bool rejection;
    const char* text;
    const char* reason;
  };
  // Without a rejection the text gets the no-verdict reason; code 1 has its own reason; "+2" has
  // another; any other code, including 257, -1 or none given, falls back to the general refusal.
  const Case cases[] = {
      {false, "auth failed: peer gave no verdict within 3s", "对方没有给出鉴权结果"},
      {true, "auth rejected by peer (code 1): pair token mismatch", "预授权还没同步到对方"},
      {true, "auth rejected by peer (code +2): x", "对方的回应不符合预期"},
      {true, "auth rejected by peer (code 3): x", "对方拒绝了这次连接"},
      {true, "auth rejected by peer (code 257): x", "对方拒绝了这次连接"},
      {true, "auth rejected by peer (code -1): x", "对方拒绝了这次连接"},
      {true, "auth rejected by peer", "对方拒绝了这次连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(grant_refusal_reason(c.rejection, c.text), c.reason);
  }
}

// A peer that answers each Auth from a script: AuthOk once `accept_from` attempts were refused
// with reason 1.
class ScriptedPeer {
 public:
  // thread_ is declared last, so the listener, limit and counters exist before serve starts in
  // this initializer list.
  explicit ScriptedPeer(int accept_from)
      : listener_(*net::TcpListener::bind(*net::SocketAddress::parse("127.0.0.1:0"))),
        accept_from_(accept_from),
        thread_([this] { serve(); }) {}
  ~ScriptedPeer() {
    // The dummy connect wakes the blocking accept so that serve sees done_ and returns; only then
    // can the join finish.
    done_ = true;
    (void)net::Socket::connect(address(), std::chrono::seconds(1));
    thread_.join();
  }
  net::SocketAddress address() const { return *listener_.local_address(); }
  int attempts() const { return attempts_; }

 private:
  void serve() {
    while (!done_) {
      auto accepted = listener_.accept();
      if (!accepted || done_) continue;
      net::Conn conn(std::move(accepted->socket));
      auto first = net::conn_recv(conn);
      // A connection that sends nothing, such as the destructor's wake-up connect, is not counted
      // as an attempt.
      if (!first || !*first) continue;
      // Attempts are numbered from 0: with accept_from 2, attempts 0 and 1 are refused with code 1
      // and attempt 2 gets AuthOk.
      const int n = attempts_++;
      if (n >= accept_from_) {
        (void)net::conn_send(conn, net::AuthOk{});
      } else {
        (void)net::conn_send(conn, net::AuthReject{1});
      }
    }
  }

  net::TcpListener listener_;
  const int accept_from_;
  std::atomic<bool> done_{false};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

TEST(GrantCheck, RetriesUntilThePeerAccepts) {
  ScriptedPeer peer(2);
  const auto result =
      connect_with_grant(peer.address().to_string(), "tok", "unreachable", testing::fast_timings());
  EXPECT_TRUE(result) << result.error();
  // Two refusals and then one acceptance make three attempts.
  EXPECT_EQ(peer.attempts(), 3);
}

TEST(GrantCheck, GivesUpOnAPeerThatKeepsRefusing) {
  // A limit this large means every attempt is refused, so the retry time limit decides when
  // connect_with_grant gives up.
  ScriptedPeer peer(1'000'000);
  const auto result =
      connect_with_grant(peer.address().to_string(), "tok", "unreachable", testing::fast_timings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "对方还没准备好（预授权还没同步到对方）。等十几秒后，再点一次连接。");
  EXPECT_GT(peer.attempts(), 2);
}

TEST(GrantCheck, ARefusedConnectionIsClosedBeforeTheRetryWait) {
  auto listener = net::TcpListener::bind(*net::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.has_value());
  auto timings = testing::fast_timings();
  // The retry wait of 600 ms is longer than the 300 ms bound checked below, so a connection held
  // through the wait would fail the check.
  timings.grant_retry_interval = std::chrono::milliseconds(600);
  timings.grant_accept_limit = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration held{};
  std::thread peer([&] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto accepted = listener->accept();
      if (!accepted) return;
      net::Conn conn(std::move(accepted->socket));
      if (auto first = net::conn_recv(conn); !first || !*first) return;
      (void)net::conn_send(conn, net::AuthReject{1});
      // held measures how long the client kept the first refused connection open; the 3 s read
      // timeout keeps the peer from waiting forever for it to close.
      const auto refused = std::chrono::steady_clock::now();
      (void)conn.socket.set_read_timeout(std::chrono::seconds(3));
      (void)net::conn_recv(conn);  // the end of the connection
      if (attempt == 0) held = std::chrono::steady_clock::now() - refused;
    }
  });
  const auto result =
      connect_with_grant(listener->local_address()->to_string(), "tok", "unreachable", timings);
  peer.join();
  EXPECT_FALSE(result);
  EXPECT_LT(held, std::chrono::milliseconds(300)) << "the refused connection was kept open";
}

TEST(GrantCheck, UnreachablePeerGivesTheCallersText) {
  // A privileged port that nothing here listens on: a port freed by a listener of the test's
  // own could be taken by another test's engine in between, which then answers.
  const auto result =
      connect_with_grant("127.0.0.1:1", "tok", "无法连接到对方", testing::fast_timings());
  ASSERT_FALSE(result);
  // The caller's own text is returned unchanged when the peer cannot be reached.
  EXPECT_EQ(result.error(), "无法连接到对方");
}

TEST(GrantCheck, RealEngineAcceptsItsPairedTokenAndSeesTheCloseAtOnce) {
  EngineHarness engine;
  engine.start();
  // "token-a" is the token the harness engine accepts; the two log lines show both the acceptance
  // and the prompt close after it.
  const auto result = connect_with_grant(fmt::format("127.0.0.1:{}", engine.port()), "token-a",
                                         "unreachable", testing::fast_timings());
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(engine.eventually_logged("session accepted: Alpha"));
  EXPECT_TRUE(engine.eventually_logged("session ended"));
}

}  // namespace
}  // namespace qx::engine
