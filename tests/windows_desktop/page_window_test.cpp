// The pages' Win32 windows as the window descriptions of the program make them: sizes at the
// monitor's DPI, frame, task bar and z-order, the floating window's clip and its place on
// monitors of other DPIs, full screen and its way back, the window operations, and a drag that
// starts only with the button down. Needs a display (under Wine: an X server).
#include "platform/windows/page_window.h"

#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "input_test_support.h"
#include "shell/app_context.h"
#include "shell/float_window.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

WindowSpec spec_of(std::string_view label) {
  const ShellConfig config = shell::build_generated_context();
  const auto it = std::ranges::find(config.windows, label, &WindowSpec::label);
  EXPECT_NE(it, config.windows.end()) << label;
  return it == config.windows.end() ? WindowSpec{} : *it;
}

// Handles what is queued for the test thread's windows, until check holds or the limit passes.
template <class Check>
bool pump_until(Check check, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

RECT window_rect(const PageWindow& page) {
  RECT r{};
  ::GetWindowRect(page.handle(), &r);
  return r;
}

// Whether the window's clip holds the point of its own rectangle; true without a clip.
bool in_clip(const PageWindow& page, int x, int y) {
  HRGN region = ::CreateRectRgn(0, 0, 0, 0);
  const int kind = ::GetWindowRgn(page.handle(), region);
  const bool inside = kind == ERROR || ::PtInRegion(region, x, y);
  ::DeleteObject(region);
  return inside;
}
bool clipped(const PageWindow& page) {
  HRGN region = ::CreateRectRgn(0, 0, 0, 0);
  const int kind = ::GetWindowRgn(page.handle(), region);
  ::DeleteObject(region);
  return kind != ERROR;
}

// A monitor of a layout the display does not have, as the window's lookups see it.
struct Monitor {
  RECT whole;
  RECT work;
  unsigned dpi;
};

// The stand-in for the system's lookup on a layout: the DPI of the monitor that holds most of
// rect, or of the nearest one when none holds any of it.
MonitorDpi dpi_of_layout(std::vector<Monitor> monitors) {
  return [monitors = std::move(monitors)](const RECT& rect) {
    const auto shared = [&](const Monitor& m) {
      RECT common{};
      if (!::IntersectRect(&common, &rect, &m.whole)) return 0LL;
      return 1LL * (common.right - common.left) * (common.bottom - common.top);
    };
    const auto distance = [&](const Monitor& m) {
      const long long dx = std::max({m.whole.left - rect.right, rect.left - m.whole.right, 0L});
      const long long dy = std::max({m.whole.top - rect.bottom, rect.top - m.whole.bottom, 0L});
      return dx * dx + dy * dy;
    };
    const Monitor* best = &monitors.front();
    for (const Monitor& m : monitors) {
      if (shared(m) > shared(*best) ||
          (shared(m) == shared(*best) && distance(m) < distance(*best))) {
        best = &m;
      }
    }
    return best->dpi;
  };
}

// This test program carries the program's manifest, as quorvex.exe does: the system leaves the
// layout for each monitor's DPI to the windows instead of stretching them.
TEST(PageWindow, TheProgramIsAwareOfEachMonitorsDpi) {
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(PageWindow, EachIsMadeAsItsDescriptionAsks) {
  struct Case {
    std::string_view label;
    SIZE size;
    bool on_top;
    bool in_taskbar;
  };
  const Case kCases[] = {{"main", {880, 640}, false, true}, {"float", {336, 248}, true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto made = PageWindow::create(spec_of(c.label), {});
    ASSERT_TRUE(made) << made.error();
    const PageWindow& page = **made;
    ASSERT_EQ(page.dpi(), 96u) << "these sizes are for a display at 96 DPI";
    EXPECT_EQ(page.outer_size(), (WindowSize{c.size.cx, c.size.cy}));
    EXPECT_FALSE(page.visible()) << "made hidden";
    const LONG style = ::GetWindowLongW(page.handle(), GWL_STYLE);
    const LONG ex_style = ::GetWindowLongW(page.handle(), GWL_EXSTYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX), 0) << "frameless, fixed";
    EXPECT_NE(style & WS_MINIMIZEBOX, 0);
    EXPECT_EQ((ex_style & WS_EX_TOPMOST) != 0, c.on_top);
    EXPECT_EQ((ex_style & WS_EX_TOOLWINDOW) == 0, c.in_taskbar);
    wchar_t title[64] = {};
    ::GetWindowTextW(page.handle(), title, 64);
    EXPECT_EQ(std::wstring(title), c.label == "main" ? L"Quorvex" : L"Quorvex \u72b6\u6001");
    // Centred on the primary monitor's work area.
    const auto area = page.monitor_work_area();
    ASSERT_TRUE(area);
    const RECT r = window_rect(page);
    EXPECT_EQ(r.left, area->x + (area->width - c.size.cx) / 2);
    EXPECT_EQ(r.top, area->y + (area->height - c.size.cy) / 2);
  }
}

TEST(PageWindow, TheFloatingWindowIsClippedToItsCardAtEveryDpi) {
  const WindowSpec spec = spec_of("float");
  ASSERT_TRUE(spec.card);
  auto made = PageWindow::create(spec, {});
  ASSERT_TRUE(made);
  PageWindow& page = **made;
  auto main = PageWindow::create(spec_of("main"), {});
  ASSERT_TRUE(main);
  EXPECT_FALSE(clipped(**main));

  struct Case {
    unsigned dpi;
    int width;
    int height;
  };
  for (const Case& c : {Case{96, 336, 248}, Case{144, 504, 372}, Case{96, 336, 248}}) {
    SCOPED_TRACE(c.dpi);
    if (c.dpi != page.dpi() || page.outer_size().width != c.width) {
      // What the system sends when the window reaches a monitor of another DPI.
      const RECT suggested{40, 30, 40 + c.width, 30 + c.height};
      ::SendMessageW(page.handle(), WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi),
                     reinterpret_cast<LPARAM>(&suggested));
      const RECT r = window_rect(page);
      EXPECT_EQ(r.left, 40);
      EXPECT_EQ(r.top, 30);
    }
    EXPECT_EQ(page.outer_size(), (WindowSize{c.width, c.height}));
    const int inset = physical_pixels(spec.card->inset, c.dpi);
    const int radius = physical_pixels(spec.card->radius, c.dpi);
    EXPECT_FALSE(in_clip(page, 0, 0));
    EXPECT_FALSE(in_clip(page, inset - 1, c.height / 2)) << "the margin around the card";
    EXPECT_TRUE(in_clip(page, inset, c.height / 2));
    EXPECT_TRUE(in_clip(page, c.width - inset - 1, c.height / 2));
    EXPECT_FALSE(in_clip(page, c.width - inset, c.height / 2));
    EXPECT_TRUE(in_clip(page, c.width / 2, c.height - inset - 1));
    // The corner is round: its square's tip is cut off, the middle of its arc is inside.
    EXPECT_FALSE(in_clip(page, inset + 1, inset + 1));
    EXPECT_TRUE(in_clip(page, inset + radius / 2, inset + radius / 2));
  }
}

// Placed as the floating window's loop places it, by its size on the monitor it goes to, in the
// corner of one monitor's work area, of the other's, and of the first's again: it ends there,
// laid out for that monitor's DPI, whatever DPI it came from. The second monitor lies to the
// right of the first, their tops aligned, each with a task bar along its bottom edge.
TEST(PageWindow, TheFloatingWindowEndsInTheCornerOfEachMonitorAtItsDpi) {
  struct Case {
    unsigned first_dpi;
    unsigned second_dpi;
    SIZE second;
  };
  const Case kCases[] = {
      {96, 144, {2880, 1620}}, {144, 96, {2560, 1440}}, {96, 192, {3840, 2160}},
      {192, 96, {2560, 1440}}, {96, 240, {3840, 2160}}, {240, 96, {2560, 1440}},
  };
  const WindowSpec spec = spec_of("float");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.first_dpi << " DPI, " << c.second_dpi << " DPI on its right");
    const auto monitor = [](RECT whole, unsigned dpi) {
      RECT work = whole;
      work.bottom -= physical_pixels(40, dpi);
      return Monitor{whole, work, dpi};
    };
    const Monitor first = monitor({0, 0, 1920, 1080}, c.first_dpi);
    const Monitor second = monitor({1920, 0, 1920 + c.second.cx, c.second.cy}, c.second_dpi);
    auto made = PageWindow::create(spec, {}, dpi_of_layout({first, second}));
    ASSERT_TRUE(made) << made.error();
    PageWindow& page = **made;
    page.show();
    for (const Monitor* to : {&second, &first, &second}) {
      SCOPED_TRACE(to == &first ? "to the first" : "to the second");
      const RECT& work = to->work;
      const WorkArea area{work.left, work.top, work.right - work.left, work.bottom - work.top};
      page.move(shell::float_window_position(area, page.outer_size_on(area)));
      EXPECT_EQ(page.dpi(), to->dpi);
      EXPECT_EQ(page.outer_size(), (WindowSize{physical_pixels(spec.width, to->dpi),
                                               physical_pixels(spec.height, to->dpi)}));
      const RECT r = window_rect(page);
      EXPECT_EQ(r.right, work.right - shell::kFloatMargin);
      EXPECT_EQ(r.bottom, work.bottom - shell::kFloatMargin);
    }
  }
}

TEST(PageWindow, FullScreenLaysItOverItsMonitorAndGivesItsPlaceBack) {
  for (const std::string_view label : {"main", "float"}) {
    SCOPED_TRACE(label);
    auto made = PageWindow::create(spec_of(label), {});
    ASSERT_TRUE(made);
    PageWindow& page = **made;
    page.show();
    page.move({37, 21});
    const RECT before = window_rect(page);

    page.set_full_screen(true);
    EXPECT_TRUE(page.full_screen());
    const RECT whole = window_rect(page);
    EXPECT_EQ(whole.left, 0);
    EXPECT_EQ(whole.top, 0);
    EXPECT_EQ(whole.right, ::GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(whole.bottom, ::GetSystemMetrics(SM_CYSCREEN));
    EXPECT_FALSE(clipped(page)) << "nothing of the full-screen page is cut off";
    page.set_full_screen(true);  // said twice: the place kept is still the first
    page.set_full_screen(false);
    EXPECT_FALSE(page.full_screen());
    const RECT after = window_rect(page);
    EXPECT_TRUE(EqualRect(&before, &after))
        << after.left << "," << after.top << " " << after.right << "," << after.bottom;
    EXPECT_EQ(clipped(page), label == "float");
    page.set_full_screen(false);  // leaving twice changes nothing
    const RECT still = window_rect(page);
    EXPECT_TRUE(EqualRect(&before, &still));
  }
}

TEST(PageWindow, OperationsAndACloseRequestThatLeavesTheDecisionToItsOwner) {
  int closes = 0;
  std::vector<RECT> sizes;
  PageWindowEvents events;
  events.close_requested = [&] { ++closes; };
  events.resized = [&](RECT client) { sizes.push_back(client); };
  auto made = PageWindow::create(spec_of("main"), events);
  ASSERT_TRUE(made);
  PageWindow& page = **made;
  EXPECT_FALSE(sizes.empty()) << "the first size is reported";

  page.show();
  EXPECT_TRUE(page.visible());
  page.minimize();
  EXPECT_TRUE(page.minimized());
  EXPECT_TRUE(page.visible()) << "a minimised window counts as visible";
  page.hide();
  EXPECT_FALSE(page.visible());
  page.unminimize();
  EXPECT_FALSE(page.minimized());
  EXPECT_TRUE(page.visible());
  page.unminimize();  // not minimised: nothing happens
  EXPECT_FALSE(page.minimized());

  page.move({120, 90});
  const RECT r = window_rect(page);
  EXPECT_EQ(r.left, 120);
  EXPECT_EQ(r.top, 90);
  EXPECT_EQ(page.outer_size(), (WindowSize{880, 640}));
  // Not maximizable: it keeps its size and place.
  page.toggle_maximize();
  EXPECT_FALSE(::IsZoomed(page.handle()));
  EXPECT_EQ(window_rect(page).left, 120);
  EXPECT_EQ(page.outer_size(), (WindowSize{880, 640}));

  // Alt+F4 or the task bar's menu: the owner is asked, and the window stays until it decides.
  ::SendMessageW(page.handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(::IsWindow(page.handle()));
  const HWND window = page.handle();
  made->reset();
  EXPECT_FALSE(::IsWindow(window));
}

TEST(PageWindow, ADragStartsOnlyWhileThePrimaryButtonIsDown) {
  auto made = PageWindow::create(spec_of("main"), {});
  ASSERT_TRUE(made);
  PageWindow& page = **made;
  page.move({100, 100});
  page.show_first();
  ASSERT_TRUE(pump_until([&] { return page.visible(); }));
  // Over the page, as the user's press is: a press on the desktop lets the desktop take the
  // foreground whenever its own thread gets to it, and once the move loop has started, input no
  // longer reaches a window that is not in the foreground.
  ASSERT_TRUE(test::input::send_inputs({test::input::move_to(500, 120)}));
  ASSERT_TRUE(pump_until([] {
    POINT at{};
    return ::GetCursorPos(&at) && at.x == 500 && at.y == 120;
  }));

  // A request that arrives once the button is up (late, or from a script) does nothing.
  EXPECT_FALSE(page.start_drag());
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(window_rect(page).left, 100);

  ASSERT_TRUE(test::input::send_inputs({MouseInput{.flags = kMouseLeftDown}}));
  ASSERT_TRUE(pump_until([] { return (::GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }));
  ASSERT_TRUE(page.start_drag());
  // The move loop runs on this thread: the mouse moves and lets go from another one, once the
  // loop is there (a release before it starts would leave the loop waiting for the next one).
  std::jthread hand([ui = ::GetCurrentThreadId()] {
    test::eventually(
        [ui] {
          GUITHREADINFO info{.cbSize = sizeof info};
          return ::GetGUIThreadInfo(ui, &info) && (info.flags & GUI_INMOVESIZE) != 0;
        },
        10s);
    for (int step = 1; step <= 5; ++step) {
      test::input::send_inputs({test::input::move_to(500 + 12 * step, 120 + 8 * step)});
      std::this_thread::sleep_for(30ms);
    }
    test::input::send_inputs({MouseInput{.flags = kMouseLeftUp}});
  });
  EXPECT_TRUE(pump_until([&] {
    const RECT r = window_rect(page);
    return r.left == 160 && r.top == 140;
  })) << window_rect(page).left
      << "," << window_rect(page).top;
  hand.join();
  pump_until([] { return false; }, 100ms);
}

}  // namespace
}  // namespace qx::platform
