#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The suite runs on an X display of its own whose size the runner passes on: the Win32 calls
// of the backends see that display.
TEST(WindowsDesktop, SeesTheDisplayOfTheSuite) {
  const char* size = std::getenv("QX_DISPLAY_SIZE");
  ASSERT_NE(size, nullptr) << "run by scripts/test-windows.sh, which starts the display";
  const std::string expected(size);
  const std::string seen = std::to_string(::GetSystemMetrics(SM_CXSCREEN)) + "x" +
                           std::to_string(::GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(seen, expected);
}

}  // namespace
