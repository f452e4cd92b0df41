/*
 * Tests locating and refreshing this computer's own record in Settings. find_self_machine matches
 * self_id exactly. refresh_self_machine reports whether it changed anything, as it updates a
 * placeholder own record, drops unpaired sample records or appends a missing own record.
 */
#include "core/own_machine.h"

#include <gtest/gtest.h>

namespace qx::core {
namespace {

const LocalMachine kLocal{"WORKSTATION", "windows", 2560, 1440};

Machine machine(std::string id, std::string name) {
  Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "macos";
  m.role = "controlled";
  m.resolution = {1280, 800};
  return m;
}

TEST(FindSelfMachine, FirstExactIdMatch) {
  Settings s;
  s.self_id = "pc";
  // Matching is case sensitive and the first of duplicate ids wins; std::as_const exercises the
  // const overload.
  s.machines = {machine("PC", "upper"), machine("pc", "first"), machine("pc", "second")};
  ASSERT_NE(find_self_machine(s), nullptr);
  EXPECT_EQ(find_self_machine(s)->name, "first");
  s.self_id = "none";
  EXPECT_EQ(find_self_machine(std::as_const(s)), nullptr);
}

TEST(RefreshSelfMachine, RemovesOnlyUnpairedSampleMachines) {
  Settings s = default_settings(kLocal);
  Machine paired = machine("mac", "Demo-Mac");
  paired.token = "t";
  Machine addressed = machine("tp", "Demo-Laptop");
  addressed.addr = "10.0.0.3:24801";
  // The two added records that carry the sample names and have neither token nor address are
  // dropped. The same names with a token or an address stay, and so does any other name.
  s.machines.push_back(machine("mac2", "Demo-Mac"));
  s.machines.push_back(paired);
  s.machines.push_back(machine("tp2", "Demo-Laptop"));
  s.machines.push_back(addressed);
  s.machines.push_back(machine("real", "Studio"));

  EXPECT_TRUE(refresh_self_machine(s, kLocal));
  std::vector<std::string> ids;
  for (const auto& m : s.machines)
    ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pc", "mac", "tp", "real"}));
  // A second call finds nothing to do and reports false.
  EXPECT_FALSE(refresh_self_machine(s, kLocal));
}

TEST(RefreshSelfMachine, OwnRecordNamedAfterTheComputerIsLeftAlone) {
  Settings s = default_settings(kLocal);
  // When the own record already carries the computer's name, its resolution is not refreshed even
  // though it differs.
  s.machines[0].resolution = {800, 600};
  EXPECT_FALSE(refresh_self_machine(s, kLocal));
  EXPECT_EQ(s.machines[0].resolution, (Resolution{800, 600}));
}

TEST(RefreshSelfMachine, PlaceholderOwnRecordTakesThisComputer) {
  Settings s = default_settings(kLocal);
  // A record named otherwise takes the computer's name, OS and screen size while keeping its place
  // and role.
  s.machines[0] = machine("pc", "DESKTOP-PC");
  s.machines[0].x = 12;
  EXPECT_TRUE(refresh_self_machine(s, kLocal));
  EXPECT_EQ(s.machines[0].name, "WORKSTATION");
  EXPECT_EQ(s.machines[0].os, "windows");
  EXPECT_EQ(s.machines[0].resolution, (Resolution{2560, 1440}));
  EXPECT_EQ(s.machines[0].x, 12);
  EXPECT_EQ(s.machines[0].role, "controlled");
}

TEST(RefreshSelfMachine, UnknownScreenSizeKeepsTheOldResolution) {
  Settings s = default_settings(kLocal);
  s.machines[0] = machine("pc", "Demo-Mac");
  const LocalMachine sizeless{"WORKSTATION", "windows", 0, 0};
  // A 0 x 0 size means unknown, so the old resolution stays while the name and OS still change.
  EXPECT_TRUE(refresh_self_machine(s, sizeless));
  EXPECT_EQ(s.machines[0].name, "WORKSTATION");
  EXPECT_EQ(s.machines[0].resolution, (Resolution{1280, 800}));
  // The same placeholder already holding the computer's name and OS is no change.
  s.machines[0].name = "DESKTOP-PC";
  const LocalMachine placeholder_named{"DESKTOP-PC", "windows", 0, 0};
  // The name and OS already match and the size is unknown, so nothing changes.
  EXPECT_FALSE(refresh_self_machine(s, placeholder_named));
}

TEST(RefreshSelfMachine, MissingOwnRecordIsAppended) {
  Settings s = default_settings(kLocal);
  s.self_id = "me";
  EXPECT_TRUE(refresh_self_machine(s, kLocal));
  ASSERT_EQ(s.machines.size(), 2u);
  EXPECT_EQ(s.machines[1], own_machine_from("me", kLocal));
  EXPECT_EQ(s.machines[1].role, "controller");
  EXPECT_TRUE(s.machines[1].on_canvas);
}

}  // namespace
}  // namespace qx::core
