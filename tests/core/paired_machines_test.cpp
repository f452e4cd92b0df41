/*
 * Tests how paired machines enter Settings. upsert_machine replaces by id or appends, and
 * merge_paired_machines copies paired records not yet present. upsert_peer_machine builds or
 * refreshes the record of a peer reached by address, bounding what the peer reports, placing it
 * beside the own record and replacing older records of the same peer.
 */
#include "core/paired_machines.h"

#include <gtest/gtest.h>

#include "core/record_bounds.h"

namespace qx::core {
namespace {

// A controlled record with a name derived from its id and a 1280 x 800 screen; passing a token
// makes it paired.
Machine machine(std::string id, std::optional<std::string> token = std::nullopt) {
  Machine m;
  m.id = std::move(id);
  m.name = "name-" + m.id;
  m.os = "linux";
  m.role = "controlled";
  m.resolution = {1280, 800};
  m.token = std::move(token);
  return m;
}

std::vector<std::string> ids(const Settings& s) {
  std::vector<std::string> out;
  for (const auto& m : s.machines)
    out.push_back(m.id);
  return out;
}

// Settings holding only an own record with id pc at y 7; its x, width and role drive the peer's
// placement and role.
Settings with_own(double x, double width, std::string role = "controller") {
  Settings s;
  Machine own = machine("pc");
  own.x = x;
  own.y = 7;
  own.resolution = {static_cast<std::uint32_t>(width), 1440};
  own.role = std::move(role);
  s.machines = {own};
  return s;
}

TEST(UpsertMachine, ReplacesInPlaceOrAppends) {
  Settings s;
  s.machines = {machine("a"), machine("b"), machine("c")};
  Machine changed = machine("b");
  changed.name = "new";
  upsert_machine(s, changed);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.machines[1].name, "new");
  upsert_machine(s, machine("d"));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(MergePairedMachines, CopiesOnlyMissingPairedMachines) {
  Settings s;
  s.self_id = "pc";
  s.machines = {machine("pc"), machine("known", "t0")};
  const std::vector<Machine> source = {
      machine("pc", "own-token"), machine("unpaired"),  machine("known", "t1"),
      machine("new", "t2"),       machine("new", "t3"),
  };
  // Only records with a token are copied and the own id is skipped. An id already present keeps
  // its record and token, and of two new records sharing one id the first wins.
  merge_paired_machines(source, s);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"pc", "known", "new"}));
  EXPECT_EQ(s.machines[1].token, "t0");
  EXPECT_EQ(s.machines[2].token, "t2");
}

TEST(PeerMachineId, DashesTheAddress) {
  EXPECT_EQ(peer_machine_id("192.168.1.20"), "peer-192-168-1-20");
}

TEST(UpsertPeerMachine, FirstPairingPlacesPeerBesideOwnMachine) {
  const PairedPeerInfo peer{.ip = "10.0.0.2", .token = "tok"};
  // A new peer gets id peer- plus the dashed address, defaults of 1920 x 1080 and windows, and
  // port 24801. Placement uses one unit per ten pixels: on the right at 0 + 2560 / 10 = 256, on
  // the left at -1920 / 10 = -192, both at the own y.
  Settings right = with_own(0, 2560);
  upsert_peer_machine(right, peer, false);
  ASSERT_EQ(right.machines.size(), 2u);
  const Machine& r = right.machines[1];
  EXPECT_EQ(r.id, "peer-10-0-0-2");
  EXPECT_EQ(r.name, "10.0.0.2");
  EXPECT_EQ(r.os, "windows");
  EXPECT_EQ(r.role, "controlled");
  EXPECT_EQ(r.resolution, (Resolution{1920, 1080}));
  EXPECT_EQ(r.x, 256);
  EXPECT_EQ(r.y, 7);
  EXPECT_EQ(r.w, 0);
  EXPECT_EQ(r.h, 0);
  EXPECT_FALSE(r.on_canvas);
  EXPECT_EQ(r.addr, "10.0.0.2:24801");
  EXPECT_EQ(r.token, "tok");
  EXPECT_EQ(r.path, std::nullopt);

  Settings left = with_own(0, 2560);
  upsert_peer_machine(left, peer, true);
  EXPECT_EQ(left.machines[1].x, -192);
}

TEST(UpsertPeerMachine, KnownSizeNameAndOsAreTaken) {
  Settings s = with_own(10, 1000, "controlled");
  const PairedPeerInfo peer{.ip = "10.0.0.2",
                            .token = "tok",
                            .id = "mbp",
                            .install_id = "install-mbp",
                            .name = "Laptop",
                            .os = "macos",
                            .size = Resolution{3000, 2000}};
  // The own record is controlled, so the peer becomes controller, and it is placed left at 10 -
  // 3000 / 10.
  upsert_peer_machine(s, peer, true);
  const Machine& r = s.machines[1];
  EXPECT_EQ(r.install_id, "install-mbp");
  EXPECT_EQ(r.name, "Laptop");
  EXPECT_EQ(r.os, "macos");
  EXPECT_EQ(r.role, "controller");
  EXPECT_EQ(r.resolution, (Resolution{3000, 2000}));
  EXPECT_EQ(r.x, 10 - 300);
}

// What a peer says of itself is bounded before it is stored: a 962,264-character name and a
// 4294967295 x 4294967295 screen were once written into the settings as they came.
TEST(UpsertPeerMachine, OutsizedNameOsAndScreenAreBounded) {
  Settings s = with_own(10, 1000, "controlled");
  const PairedPeerInfo peer{.ip = "10.0.0.2",
                            .token = "tok",
                            .install_id = std::string(kMaxOutsideIdBytes + 1, 'i'),
                            .name = std::string(962'264, 'n'),
                            .os = std::string(1 << 20, 'o'),
                            .size = Resolution{4294967295u, 4294967295u}};
  upsert_peer_machine(s, peer, true);
  const Machine& r = s.machines[1];
  // The name is cut to kMaxOutsideNameBytes, while an outsized OS or screen falls back to the
  // defaults.
  EXPECT_EQ(r.name, std::string(kMaxOutsideNameBytes, 'n'));
  EXPECT_EQ(r.os, "windows");
  EXPECT_EQ(r.resolution, (Resolution{1920, 1080}));
  EXPECT_EQ(r.install_id, std::nullopt);  // a shortened id would name another machine

  // A name is cut between characters, never inside one.
  upsert_peer_machine(s, {.ip = "10.0.0.2", .token = "tok", .name = std::string(300, 'x') + "é"},
                      true);
  EXPECT_EQ(s.machines[1].name, std::string(kMaxOutsideNameBytes, 'x'));
  // é takes two bytes, so a 5-byte limit stops before it at 4 bytes and a 6-byte limit keeps it
  // whole.
  EXPECT_EQ(bounded_text("a" + std::string(3, 'x') + "é", 5), "axxx");
  EXPECT_EQ(bounded_text("axxxé", 6), "axxxé");
  // 32768 is the largest side accepted, and one more rejects the whole size.
  EXPECT_EQ(bounded_screen_size(32768, 1), (Resolution{32768, 1}));
  EXPECT_EQ(bounded_screen_size(32769, 1080), std::nullopt);
}

TEST(UpsertPeerMachine, WithoutOwnRecordStartsAtOrigin) {
  Settings s;
  s.self_id = "missing";
  // A 0 x 0 size counts as unknown and gets the default. Without an own record, the peer is made
  // controlled and placed left of origin.
  upsert_peer_machine(s, {.ip = "10.0.0.2", .token = "t", .size = Resolution{0, 0}}, true);
  ASSERT_EQ(s.machines.size(), 1u);
  EXPECT_EQ(s.machines[0].role, "controlled");
  EXPECT_EQ(s.machines[0].resolution, (Resolution{1920, 1080}));
  EXPECT_EQ(s.machines[0].x, -192);
  EXPECT_EQ(s.machines[0].y, 0);
}

TEST(UpsertPeerMachine, RepairingKeepsPlaceAndMovesRecordToTheEnd) {
  Settings s = with_own(0, 2560);
  Machine old = machine("peer-10-0-0-2", "old");
  old.x = 50;
  old.y = 10;
  old.w = 30;
  old.h = 20;
  old.role = "controller";
  old.on_canvas = true;
  old.addr = "10.0.0.9:24801";
  old.install_id = "install-old";
  s.machines.push_back(old);
  s.machines.push_back(machine("other"));

  // The peer sends no OS or screen, so the stored ones stay. Token and address are renewed, and
  // the record moves to the end of the list.
  upsert_peer_machine(s, {.ip = "10.0.0.2", .token = "new", .name = "10.0.0.2"}, false);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"pc", "other", "peer-10-0-0-2"}));
  const Machine& r = s.machines.back();
  EXPECT_EQ(r.x, 50);
  EXPECT_EQ(r.y, 10);
  EXPECT_EQ(r.w, 30);
  EXPECT_EQ(r.h, 20);
  EXPECT_EQ(r.role, "controller");
  EXPECT_TRUE(r.on_canvas);
  EXPECT_EQ(r.name, "name-peer-10-0-0-2");  // the peer's name equals its address
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.resolution, (Resolution{1280, 800}));
  EXPECT_EQ(r.token, "new");
  EXPECT_EQ(r.addr, "10.0.0.2:24801");
  // Paired by address, the machine there may be another one than before.
  EXPECT_EQ(r.install_id, std::nullopt);
}

TEST(UpsertPeerMachine, RecordsOfTheSamePeerUnderOtherIdsAreReplaced) {
  struct Case {
    std::string_view name;
    Machine record;
  };
  Machine by_addr = machine("acct-1");
  by_addr.addr = "10.0.0.2:24801";
  Machine by_bare_addr = machine("acct-2");
  by_bare_addr.addr = "10.0.0.2";
  Machine by_token = machine("acct-3", "tok");
  Machine by_peer_id = machine("mbp");
  const Case cases[] = {
      {"address with port", by_addr},
      {"address without port", by_bare_addr},
      {"token", by_token},
      {"discovered id", by_peer_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = with_own(0, 2560);
    Machine unrelated = machine("acct-9");
    unrelated.addr = "10.0.0.22:24801";
    s.machines.push_back(c.record);
    s.machines.push_back(unrelated);
    upsert_peer_machine(s, {.ip = "10.0.0.2", .token = "tok", .id = "mbp"}, false);
    EXPECT_EQ(ids(s), (std::vector<std::string>{"pc", "acct-9", "peer-10-0-0-2"}));
    EXPECT_EQ(s.machines.back().name, c.record.name);
  }
}

TEST(UpsertPeerMachine, OwnRecordIsNeverReplaced) {
  Settings s = with_own(0, 2560);
  s.machines[0].token = "tok";
  s.machines[0].addr = "10.0.0.2:24801";
  // Even when token, address and reported id all match the own record, the peer gets a new record
  // of its own.
  upsert_peer_machine(s, {.ip = "10.0.0.2", .token = "tok", .id = "pc"}, false);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"pc", "peer-10-0-0-2"}));
}

}  // namespace
}  // namespace qx::core
