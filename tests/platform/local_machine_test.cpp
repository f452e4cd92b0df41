/*
 * Tests how `local_machine_info` builds a `core::LocalMachine` from a machine source. It uses
 * `FakeLocalMachine` for name, screen and OS cases, and the real `LinuxLocalMachine` for the host
 * name and a host name that is not UTF-8.
 */
#include "platform/local_machine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "core/utf8.h"
#include "platform/fake/fake_local_machine.h"
#include "platform/linux/linux_local_machine.h"

namespace qx::platform {
namespace {

// Only a name that is empty or all spaces is replaced; " box " keeps its spaces. A zero in either
// screen dimension makes both zero, so {0, 1080} gives 0 × 0.
TEST(LocalMachineInfo, NameFallbackAndUnknownScreen) {
  struct Case {
    std::string name;
    ScreenSize screen;
    core::LocalMachine expected;
  };
  const Case cases[] = {
      {"WORKSTATION", {2560, 1440}, {"WORKSTATION", "windows", 2560, 1440}},
      {" box ", {1, 1}, {" box ", "windows", 1, 1}},
      {"   ", {1920, 1080}, {"本机", "windows", 1920, 1080}},
      {"", {0, 1080}, {"本机", "windows", 0, 0}},
      {"pc", {1920, 0}, {"pc", "windows", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeLocalMachine machine;
    machine.name = c.name;
    machine.screen = c.screen;
    EXPECT_EQ(local_machine_info(machine), c.expected);
  }
}

// The fake reports "windows" unless its kind is changed, as the first test's expectations show.
TEST(LocalMachineInfo, OsWordFollowsTheKind) {
  fake::FakeLocalMachine machine;
  machine.os = core::OsKind::Macos;
  EXPECT_EQ(local_machine_info(machine).os, "macos");
}

TEST(LinuxLocalMachine, ReportsHostNameAndLinux) {
  const core::LocalMachine info = local_machine_info(LinuxLocalMachine{});
  EXPECT_FALSE(info.name.empty());
  EXPECT_EQ(info.os, "linux");
}

TEST(LinuxLocalMachine, AHostNameThatIsNotUtf8IsMadeValid) {
  // A thread of its own in a private host-name namespace (needs root) gets a Latin-1 name.
  std::optional<std::string> name;
  std::thread([&] {
    constexpr std::string_view kLatin1 = "caf\xe9-pc";
    // Without the privilege either call fails, `name` stays empty, and the test is skipped rather
    // than failed.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(kLatin1.data(), kLatin1.size()) != 0) return;
    name = LinuxLocalMachine{}.computer_name();
  }).join();
  if (!name) GTEST_SKIP() << "no private host-name namespace (needs root)";
  EXPECT_TRUE(core::is_valid_utf8(*name));
  // The lone 0xE9 byte is not valid UTF-8, so it becomes exactly one U+FFFD and the bytes around
  // it are kept.
  EXPECT_EQ(*name, "caf\uFFFD-pc");
}

}  // namespace
}  // namespace qx::platform
