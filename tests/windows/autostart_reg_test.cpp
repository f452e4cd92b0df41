// The autostart value through the system's own `reg`, in a key of the test's own so that the
// user's Run key is never touched.
#include <gtest/gtest.h>

#include <random>

#include "platform/windows/windows_process_runner.h"
#include "shell/autostart.h"

namespace qx::shell {
namespace {

class RunKeyThroughReg : public ::testing::Test {
 protected:
  ~RunKeyThroughReg() override { (void)reg({"delete", parent_, "/f"}); }

  int reg(std::vector<std::string> args) {
    const auto result = runner.run({"reg", std::move(args)});
    EXPECT_TRUE(result) << result.error().text;
    return result && result->end == platform::ProcessEnd::Exited ? result->exit_code : -1;
  }
  bool value_present() { return reg({"query", key_, "/v", "Quorvex"}) == 0; }

  platform::WindowsProcessRunner runner;
  const std::string parent_ =
      "HKCU\\Software\\QuorvexAutostartTest-" + std::to_string(std::random_device()());
  const std::string key_ = parent_ + "\\Run";
  RunKeyAutostart entry{runner, key_};
};

TEST_F(RunKeyThroughReg, SwitchingOffSucceedsWhetherOrNotTheValueIsThere) {
  // Neither the value nor its key exists yet.
  EXPECT_TRUE(entry.apply(false, "C:\\Quorvex\\quorvex.exe"));

  ASSERT_TRUE(entry.apply(true, "C:\\Program Files\\Quorvex\\quorvex.exe"));
  ASSERT_TRUE(value_present());
  EXPECT_TRUE(entry.apply(false, "C:\\Program Files\\Quorvex\\quorvex.exe"));
  EXPECT_FALSE(value_present());
  // The key is left, empty of the value.
  EXPECT_TRUE(entry.apply(false, "C:\\Program Files\\Quorvex\\quorvex.exe"));
}

}  // namespace
}  // namespace qx::shell
