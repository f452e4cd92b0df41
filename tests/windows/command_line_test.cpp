#include <gtest/gtest.h>

#include "platform/windows/windows_process_runner.h"

namespace qx::platform {
namespace {

// Each argument must come back whole from the C runtime's splitting of the command line.
TEST(WindowsCommandLine, QuotesByTheRuntimeRules) {
  struct Case {
    std::wstring_view in;
    std::wstring_view quoted;
  };
  const Case kCases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"say \"hi\"", LR"("say \"hi\"")"},
      {LR"(C:\dir\)", LR"(C:\dir\)"},
      {LR"(C:\my dir\)", LR"("C:\my dir\\")"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    EXPECT_EQ(quote_windows_argument(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace qx::platform
