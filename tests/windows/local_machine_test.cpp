// The computer's name as the Windows program reports it.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <optional>

#include "platform/windows/windows_local_machine.h"

namespace qx::platform {
namespace {

// Sets COMPUTERNAME (UTF-16, as the system keeps it) for the test and puts it back after.
class ScopedComputerName {
 public:
  explicit ScopedComputerName(const wchar_t* value) {
    wchar_t old[256] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"COMPUTERNAME", old, 256);
    if (n > 0 && n < 256) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(L"COMPUTERNAME", value);
  }
  ~ScopedComputerName() {
    ::SetEnvironmentVariableW(L"COMPUTERNAME", old_ ? old_->c_str() : nullptr);
  }
  ScopedComputerName(const ScopedComputerName&) = delete;
  ScopedComputerName& operator=(const ScopedComputerName&) = delete;

 private:
  std::optional<std::wstring> old_;
};

TEST(WindowsComputerName, FallsBackOnTheEnvironmentWhenTheSystemGivesNone) {
  {
    ScopedComputerName name(L"\u5de5\u4f5c\u7ad9-7");  // 工作站-7
    EXPECT_EQ(computer_name_or_environment(std::nullopt), "\xe5\xb7\xa5\xe4\xbd\x9c\xe7\xab\x99-7");
    EXPECT_EQ(computer_name_or_environment("DESK"), "DESK") << "the system's name comes first";
  }
  {
    ScopedComputerName name(nullptr);
    EXPECT_EQ(computer_name_or_environment(std::nullopt), "");
  }
  EXPECT_FALSE(WindowsLocalMachine().computer_name().empty());
}

}  // namespace
}  // namespace qx::platform
