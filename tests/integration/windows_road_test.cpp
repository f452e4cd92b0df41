#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "integration/scenario_script.h"

namespace qx {
namespace {

// The Linux program on one X display pairs with quorvex.exe under Wine on another and drives
// it, each in its own network namespace: quorvex.exe makes its two windows with the test
// build's fake web-view runtime, accepts the Linux program's LAN pairing request through the
// command its devices page sends, and then the pointer crosses, a click and a key reach a
// Win32 window, control comes back, and text copied on the Linux side is read through the
// Win32 clipboard. The scenario lives in the script beside this file. Runs when
// QX_WINDOWS_PROGRAM names quorvex.exe and QX_WINE the Wine loader (scripts/test-windows.sh
// sets both, as root).
TEST(WindowsRoad, TheLinuxProgramDrivesQuorvexExeUnderWine) {
  const char* program = std::getenv("QX_WINDOWS_PROGRAM");
  const char* wine = std::getenv("QX_WINE");
  if (!program || !wine) GTEST_SKIP() << "QX_WINDOWS_PROGRAM and QX_WINE are not set";

  std::vector<std::string> args = {
      "--program", QX_BINARY_DIR "/quorvex", "--windows-program", program, "--wine", wine};
  if (const char* wineserver = std::getenv("QX_WINESERVER")) {
    args.insert(args.end(), {"--wineserver", wineserver});
  }
  test::run_scenario_script(QX_SOURCE_DIR "/tests/integration/windows_road.py", std::move(args),
                            std::chrono::minutes(7));
}

}  // namespace
}  // namespace qx
