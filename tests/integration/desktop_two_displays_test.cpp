#include <gtest/gtest.h>

#include "integration/scenario_script.h"

namespace qx {
namespace {

// Two programs, each on its own X display and in its own network namespace, one driving the
// other through xdotool: pointer, clicks and keys cross and come back, text and a file copied
// on A reach B, and A's screen viewer shows B's display. The scenario lives in the script
// beside this file.
TEST(DesktopTwoDisplays, InputClipboardFilesAndScreenCrossBetweenTwoDisplays) {
  test::run_scenario_script(QX_SOURCE_DIR "/tests/integration/desktop_two_displays.py",
                            {"--program", QX_BINARY_DIR "/quorvex"}, std::chrono::minutes(4));
}

// What a new user does: pair by address through the devices page, accept on the other
// machine's request card, drag the peer (which is also heard on the LAN) beside this machine on
// the canvas, and cross.
TEST(DesktopTwoDisplays, PairedThroughTheDevicesPagePlacedOnTheCanvasAndCrossed) {
  test::run_scenario_script(QX_SOURCE_DIR "/tests/integration/desktop_two_displays.py",
                            {"--program", QX_BINARY_DIR "/quorvex", "--lan-pairing"},
                            std::chrono::minutes(4));
}

}  // namespace
}  // namespace qx
