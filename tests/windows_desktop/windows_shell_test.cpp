// The Windows shell on a desktop: its loop, the tray's callbacks and menu, the icon it makes.
// Needs a display (under Wine: an X server).
#include "platform/windows/windows_shell.h"

#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/windows/windows_tray.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

// Only bounds a failing case; a passing one waits as long as the loop takes.
constexpr auto kLimit = 30s;

// Without a desktop no case can make its window: one clear failure instead of each case's own.
class DesktopCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(WindowsShell::display_available())
        << "no desktop to make windows on (under Wine: set DISPLAY to a running X server)";
  }
};
const auto* const kDesktopCheck = ::testing::AddGlobalTestEnvironment(new DesktopCheck);

RgbaImage solid(std::uint32_t side, std::array<std::uint8_t, 4> pixel) {
  RgbaImage image{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i)
    image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

// What the tray reported to the program.
struct TrayLog {
  std::mutex mu;
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;

  TraySpec spec() {
    TraySpec tray;
    tray.menu = {{"show", "显示 Quorvex", true},
                 {"quit", "退出 Quorvex", true},
                 {"off", "Greyed & out", false}};
    tray.tooltip = "Quorvex";
    tray.icon = solid(64, {7, 193, 96, 255});
    tray.on_icon = [this](TrayIconEvent e) {
      std::lock_guard lock(mu);
      icon.push_back(e);
    };
    tray.on_menu = [this](std::string_view id) {
      std::lock_guard lock(mu);
      menu.emplace_back(id);
    };
    return tray;
  }
  std::vector<TrayIconEvent> take_icon() {
    std::lock_guard lock(mu);
    return std::exchange(icon, {});
  }
  std::size_t chosen() {
    std::lock_guard lock(mu);
    return menu.size();
  }
  std::vector<std::string> take_menu() {
    std::lock_guard lock(mu);
    return std::exchange(menu, {});
  }
};

// The shell's loop on a thread of its own, so that the test can act as the system does.
class ShellThread {
 public:
  explicit ShellThread(std::function<ShellResult<void>(WindowsShell&)> setup,
                       WebViewOptions options = {}, TrayOptions tray = {})
      : shell_(ShellConfig{}, std::move(options), std::move(tray)) {
    auto ran = std::make_shared<std::promise<ShellResult<int>>>();
    result_ = ran->get_future();
    thread_ = std::jthread([this, ran, setup = std::move(setup)] {
      ShellHooks hooks;
      bool set_up = false;
      hooks.setup = [&] {
        auto ready = setup(shell_);
        set_up = true;
        started_.set_value();
        return ready;
      };
      ran->set_value(shell_.run(std::move(hooks)));
      if (!set_up) started_.set_value();
    });
    started_.get_future().wait();
  }
  ~ShellThread() { shell_.exit(0); }

  WindowsShell& shell() { return shell_; }
  HWND window() { return static_cast<HWND>(shell_.native_window()); }
  std::optional<ShellResult<int>> result() {
    if (result_.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  WindowsShell shell_;
  std::promise<void> started_;
  std::future<ShellResult<int>> result_;
  std::jthread thread_;
};

// Whether the icon of window is in the notification area: only an icon there can be changed.
bool icon_shown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(WindowsShell, PostedTasksRunOnTheLoopThreadInOrder) {
  WindowsShell shell{ShellConfig{}};
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<int> order;
  bool elsewhere = false;
  auto record = [&](int i) {
    return [&, i] {
      order.push_back(i);
      elsewhere |= std::this_thread::get_id() != loop;
    };
  };
  shell.post(record(0));  // before the loop exists
  std::jthread poster;
  ShellHooks hooks;
  hooks.setup = [&]() -> ShellResult<void> {
    poster = std::jthread([&] {
      for (int i = 1; i <= 200; ++i)
        shell.post(record(i));
      shell.post([&] { shell.exit(7); });
    });
    return {};
  };
  const auto result = shell.run(std::move(hooks));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 7);
  ASSERT_EQ(order.size(), 201u);
  for (int i = 0; i <= 200; ++i)
    ASSERT_EQ(order[i], i);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(shell.native_window(), nullptr);

  // The ended loop left nothing behind for the next one on this thread.
  WindowsShell next{ShellConfig{}};
  bool ran = false;
  next.post([&] {
    ran = true;
    next.exit(2);
  });
  const auto again = next.run({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);
  EXPECT_TRUE(ran);
}

TEST(WindowsShell, ExitFromAnyThreadOrAClosedWindowEndsTheLoop) {
  {
    // The first code asked for is the one run() returns.
    ShellThread running([](WindowsShell&) -> ShellResult<void> { return {}; });
    std::thread([&] {
      running.shell().exit(3);
      running.shell().exit(5);
    }).join();
    const auto result = running.result();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 3);
  }
  {
    // Asked during setup, before the loop pumps.
    ShellThread running([](WindowsShell& shell) -> ShellResult<void> {
      shell.exit(4);
      return {};
    });
    const auto result = running.result();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 4);
  }
  {
    // A polite request to end the program (what a task list sends) quits with 0. Sent, not
    // posted: the loop must end without a further message to wake it.
    ShellThread running([](WindowsShell&) -> ShellResult<void> { return {}; });
    ::SendMessageW(running.window(), WM_CLOSE, 0, 0);
    const auto result = running.result();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 0);
  }
}

TEST(WindowsShell, ASetupErrorEndsRunAndTakesTheTrayAway) {
  WindowsShell shell{ShellConfig{}};
  TrayLog log;
  HWND window = nullptr;
  ShellHooks hooks;
  hooks.setup = [&]() -> ShellResult<void> {
    if (auto made = shell.create_tray(log.spec()); !made) return made;
    window = static_cast<HWND>(shell.native_window());
    EXPECT_TRUE(icon_shown(window));
    return std::unexpected(std::string("settings unreadable"));
  };
  const auto result = shell.run(std::move(hooks));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "settings unreadable");
  EXPECT_FALSE(icon_shown(window));
  EXPECT_EQ(shell.native_window(), nullptr);
  // Work posted once the loop has ended is dropped, and a tray asked for then is refused.
  shell.post([] { FAIL() << "ran after the end"; });
  EXPECT_FALSE(shell.create_tray(log.spec()));
  EXPECT_FALSE(shell.run({}));
}

TEST(WindowsShell, TrayCallbacksReachTheProgramAsIconEvents) {
  TrayLog log;
  ShellThread running([&](WindowsShell& shell) { return shell.create_tray(log.spec()); });
  const HWND window = running.window();
  ASSERT_TRUE(icon_shown(window));

  struct Case {
    UINT mouse;
    std::vector<TrayIconEvent> events;
  };
  const Case kCases[] = {
      {WM_LBUTTONDOWN, {TrayIconEvent::Click}},
      {WM_LBUTTONUP, {TrayIconEvent::Click}},
      {WM_RBUTTONDOWN, {TrayIconEvent::MenuClick}},
      {WM_MBUTTONUP, {TrayIconEvent::Click}},
      {WM_LBUTTONDBLCLK, {TrayIconEvent::DoubleClick}},
      {WM_RBUTTONDBLCLK, {TrayIconEvent::DoubleClick}},
      {WM_MOUSEMOVE, {TrayIconEvent::Move}},
      {WM_KEYDOWN, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mouse);
    ::SendMessageW(window, kTrayCallbackMessage, 1, c.mouse);
    EXPECT_EQ(log.take_icon(), c.events);
  }
  EXPECT_TRUE(log.take_menu().empty()) << "a left click opened no menu";

  // The menu's items by their commands; a greyed item and unknown commands do nothing.
  for (const unsigned index : {1u, 0u, 2u, 3u})
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(kTrayCommandBase + index, 0), 0);
  EXPECT_EQ(log.take_menu(), (std::vector<std::string>{"quit", "show"}));

  // A restarted task bar has forgotten the icon and says so to every top-level window.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = 1;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(icon_shown(window));
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon_shown(window));

  running.shell().exit(0);
  ASSERT_TRUE(running.result());
  EXPECT_FALSE(icon_shown(window));
}

// A program that starts with the session may come before the task bar: the icon it cannot add
// yet comes later, by a try of its own or at the task bar's announcement, and the program runs
// on meanwhile.
TEST(WindowsShell, ATrayIconTheTaskBarRefusesAtFirstIsAddedOnceItIsThere) {
  struct Case {
    std::string_view name;
    int refusals;
    bool announced;  // the task bar says it is there once all tries were refused
  };
  const TrayOptions base{.retry = 20ms, .retries = 3};
  const Case kCases[] = {
      {"a later try", 2, false},
      {"the task bar's announcement", 1 + base.retries, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refusals = c.refusals;
    std::atomic<int> tries = 0;
    TrayOptions tray = base;
    tray.notify = [&](unsigned message, void* data) {
      if (message == NIM_ADD) {
        ++tries;
        if (refusals.fetch_sub(1) > 0) {
          ::SetLastError(ERROR_TIMEOUT);
          return false;
        }
      }
      return ::Shell_NotifyIconW(message, static_cast<NOTIFYICONDATAW*>(data)) != FALSE;
    };
    std::mutex mu;
    std::vector<std::string> lines;
    WebViewOptions options;
    options.log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    const auto logged = [&](std::string_view part) {
      std::lock_guard lock(mu);
      return std::ranges::any_of(lines, [&](const auto& l) { return l.find(part) != l.npos; });
    };
    TrayLog log;
    ShellThread running([&](WindowsShell& shell) { return shell.create_tray(log.spec()); },
                        std::move(options), std::move(tray));
    const HWND window = running.window();
    ASSERT_TRUE(window) << "setup went on without the icon";
    EXPECT_TRUE(logged("tray: the icon could not be added to the notification area ("));
    if (c.announced) {
      ASSERT_TRUE(qx::test::eventually([&] { return tries.load() == 1 + base.retries; }, kLimit));
      EXPECT_FALSE(icon_shown(window));
      ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    }
    EXPECT_TRUE(qx::test::eventually([&] { return icon_shown(window); }, kLimit));
    EXPECT_TRUE(qx::test::eventually(
        [&] { return logged("tray: the icon is in the notification area now"); }, kLimit));
    // Its menu works as ever.
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(kTrayCommandBase + 1, 0), 0);
    EXPECT_EQ(log.take_menu(), std::vector<std::string>{"quit"});
    running.shell().exit(0);
    ASSERT_TRUE(running.result());
    EXPECT_FALSE(icon_shown(window));
  }
}

HWND open_menu_window() {
  HWND menu = nullptr;
  qx::test::eventually(
      [&] {
        menu = ::FindWindowW(L"#32768", nullptr);
        return menu && ::IsWindowVisible(menu);
      },
      kLimit);
  return menu;
}

TEST(WindowsShell, ARightClickOpensTheMenuAndTheChosenItemReachesTheProgram) {
  TrayLog log;
  ShellThread running([&](WindowsShell& shell) { return shell.create_tray(log.spec()); });
  const HWND window = running.window();

  // Posted: the menu keeps the loop in its own until it closes.
  ::PostMessageW(window, kTrayCallbackMessage, 1, WM_RBUTTONUP);
  HWND menu = open_menu_window();
  ASSERT_TRUE(menu) << "no menu opened";
  EXPECT_EQ(log.take_icon(), std::vector{TrayIconEvent::MenuClick});
  // Down to the second item, and choose it.
  for (const WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN})
    ::PostMessageW(menu, WM_KEYDOWN, key, 0);
  EXPECT_TRUE(qx::test::eventually([&] { return log.chosen() > 0; }, kLimit));
  EXPECT_EQ(log.take_menu(), std::vector<std::string>{"quit"});

  // Opened again and dismissed: nothing is chosen, and the loop goes on.
  ::PostMessageW(window, kTrayCallbackMessage, 1, WM_RBUTTONUP);
  menu = open_menu_window();
  ASSERT_TRUE(menu);
  ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  std::promise<void> after;
  running.shell().post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(log.take_menu().empty());

  // The program quits while the menu is open (an update, the console): the menu goes, and
  // run() returns the code.
  ::PostMessageW(window, kTrayCallbackMessage, 1, WM_RBUTTONUP);
  ASSERT_TRUE(open_menu_window());
  running.shell().exit(9);
  const auto result = running.result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 9);
  EXPECT_TRUE(log.take_menu().empty());
}

// The colour pixels of an icon (BGRA, top row first).
std::vector<std::uint8_t> icon_pixels(HICON icon, int side) {
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return {};
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(header.bmiHeader);
  header.bmiHeader.biWidth = side;
  header.bmiHeader.biHeight = -side;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(side) * side * 4);
  HDC screen = ::GetDC(nullptr);
  const int rows =
      ::GetDIBits(screen, info.hbmColor, 0, side, bgra.data(), &header, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  if (rows != side) return {};
  return bgra;
}

// This test program carries the program's resources, as quorvex.exe does.
TEST(WindowsShell, TheTrayShowsTheProgramsOwnIcon) {
  const int side = std::max(::GetSystemMetrics(SM_CXSMICON), 16);
  HICON own = static_cast<HICON>(program_icon(side));
  ASSERT_TRUE(own) << "no icon " << kProgramIconId << " in the executable's resources";
  const std::vector<std::uint8_t> expected = icon_pixels(own, side);
  ::DestroyIcon(own);
  ASSERT_FALSE(expected.empty());

  TrayLog log;
  std::vector<std::uint8_t> shown;
  ShellThread running([&](WindowsShell& shell) -> ShellResult<void> {
    auto tray = WindowsTray::create(shell.native_window(), kTrayCallbackMessage, kTrayCommandBase,
                                    log.spec());
    if (!tray) return std::unexpected(tray.error());
    shown = icon_pixels(static_cast<HICON>((*tray)->icon()), side);
    return {};
  });
  EXPECT_EQ(shown, expected) << "the tray shows another picture than the program's icon";
  // Not the plain green picture the tray description carries as its fallback.
  EXPECT_NE(std::vector<std::uint8_t>(shown.begin(), shown.begin() + 4),
            (std::vector<std::uint8_t>{96, 193, 7, 255}));
}

TEST(WindowsShell, TheIconKeepsThePictureAtTheSizeAsked) {
  // Left half red and opaque, right half clear.
  RgbaImage picture{32, 32, {}};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const std::array<std::uint8_t, 4> px =
          x < 16 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{};
      picture.pixels.insert(picture.pixels.end(), px.begin(), px.end());
    }
  HICON icon = static_cast<HICON>(icon_from_rgba(picture, 16, 16));
  ASSERT_TRUE(icon);
  const std::vector<std::uint8_t> bgra = icon_pixels(icon, 16);
  ::DestroyIcon(icon);
  ASSERT_EQ(bgra.size(), 16u * 16 * 4);
  const std::vector<std::uint8_t> left(bgra.begin(), bgra.begin() + 4);
  const std::vector<std::uint8_t> right(bgra.begin() + 15 * 4, bgra.begin() + 16 * 4);
  EXPECT_EQ(left, (std::vector<std::uint8_t>{0, 0, 255, 255}));  // blue, green, red, alpha
  EXPECT_EQ(right[3], 0);

  EXPECT_EQ(icon_from_rgba(RgbaImage{}, 16, 16), nullptr);
}

TEST(WindowsShell, WindowsThatAreNotThereAreNamedInTheError) {
  ShellThread running([](WindowsShell&) -> ShellResult<void> { return {}; });
  WindowsShell& shell = running.shell();
  EXPECT_FALSE(shell.has_window("main"));
  const auto visible = shell.is_visible("main");
  ASSERT_FALSE(visible);
  EXPECT_EQ(visible.error(), "window not found: main");
  const auto area = shell.primary_work_area();
  ASSERT_TRUE(area) << area.error();
  EXPECT_GT(area->width, 0);
  EXPECT_GT(area->height, 0);
}

}  // namespace
}  // namespace qx::platform
