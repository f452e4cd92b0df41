#pragma once

// The desktop shell as the program uses it: windows looked up by label, a tray icon, named
// commands from the pages (JSON arguments, text replies), events to the pages, the embedded
// pages it serves, work run on the user-interface thread, and ending the program. The GTK
// and Windows backends show real windows; the headless one keeps the same state in memory for
// tests and for running without a display.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx::platform {

// A failed shell request; the text is for the log.
template <class T>
using ShellResult = std::expected<T, std::string>;

// Physical pixels.
struct WindowPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};
struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// The part of a monitor that windows may use (the task bar or panels excluded).
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // four bytes a pixel, rows top to bottom
};

// One window the shell creates at start.
struct WindowSpec {
  std::string label;
  std::string page;  // path of the embedded page, without the leading "/"
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  bool visible = true;
  bool decorations = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // A transparent window's page draws one opaque card: a rectangle inset from the window's
  // edges with rounded corners (logical pixels). A shell whose pages cannot let the desktop
  // show through clips the window to it.
  struct Card {
    int inset = 0;
    int radius = 0;
  };
  std::optional<Card> card;
};

// An embedded file as the pages request it.
struct PageAsset {
  std::string bytes;
  std::string_view mime;
};
using AssetSource = std::function<std::optional<PageAsset>(std::string_view path)>;

// A grant of the shell's built-in services to the windows of one label. Each permission is
// "<service>:default" (the service's default set) or "<service>:allow-<action>" (one action
// beyond it). The program's own commands are open to every window and are not listed.
struct Capability {
  std::string window;
  std::vector<std::string> permissions;
};

// What the shell is configured with before it runs.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  AssetSource assets;
  // Source expressions of the embedded scripts, added to a page's content-security policy
  // where the page sets one.
  std::vector<std::string> script_hashes;
  // A window in none of them may call no built-in service.
  std::vector<Capability> capabilities;
  std::vector<std::uint8_t> window_icon_png;  // empty: the windows keep the system's icon
  // The program's commands that write its settings: the shell hands them over one at a time in
  // the order the pages sent them, so that of two saves sent at once the later one wins. Other
  // commands run side by side.
  std::vector<std::string> ordered_commands;
};

// A command's answer: nothing, a text (JSON or plain) or a boolean; or a failure text that
// the page shows as it stands.
using CommandReply = std::variant<std::monostate, std::string, bool>;
using CommandOutcome = std::expected<CommandReply, std::string>;
using CommandResolver = std::function<void(CommandOutcome)>;

// One call of a page. The resolver may be called from any thread, exactly once.
struct CommandCall {
  std::string window;     // label of the calling window
  std::string name;       // the command
  std::string args_json;  // the argument object as JSON text
  CommandResolver resolve;
};

enum class WindowEventKind { CloseRequested, Other };
// MenuClick: a press or release of the button that also opens the tray's menu; Click: of any
// other button.
enum class TrayIconEvent { Click, MenuClick, DoubleClick, Enter, Move, Leave };

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  RgbaImage icon;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEvent event)> on_icon;
};

// The program's three hooks.
struct ShellHooks {
  // Takes the call and resolves it, now or later; false for a command it does not know (the
  // shell then rejects the call itself).
  std::function<bool(CommandCall& call)> on_command;
  // Gives true to cancel a close request.
  std::function<bool(std::string_view label, WindowEventKind kind)> on_window_event;
  // Runs once on the user-interface thread when the loop starts; an error ends run().
  std::function<ShellResult<void>()> setup;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult<bool> is_minimized(std::string_view label) = 0;
  virtual ShellResult<bool> is_visible(std::string_view label) = 0;
  // The work area of the monitor that holds the window; none when the shell cannot tell.
  virtual ShellResult<std::optional<WorkArea>> monitor_work_area(std::string_view label) = 0;
  virtual ShellResult<WorkArea> primary_work_area() = 0;
  virtual ShellResult<WindowSize> outer_size(std::string_view label) = 0;
  // The outer size window label will have once on the monitor that holds area, for a shell
  // whose windows take their size from each monitor's DPI; otherwise its present size.
  virtual ShellResult<WindowSize> outer_size_on(std::string_view label, const WorkArea& /*area*/) {
    return outer_size(label);
  }
  virtual ShellResult<void> move_window(std::string_view label, WindowPosition position) = 0;
  virtual ShellResult<void> show(std::string_view label) = 0;
  virtual ShellResult<void> hide(std::string_view label) = 0;
  virtual ShellResult<void> unminimize(std::string_view label) = 0;
  virtual ShellResult<void> set_focus(std::string_view label) = 0;

  // RGBA pixels of a PNG image; none when it does not decode.
  virtual std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) = 0;
  virtual ShellResult<void> create_tray(TraySpec spec) = 0;

  // Sends an event with its JSON payload to every page that listens for it.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs task on the user-interface thread, later.
  virtual void post(std::function<void()> task) = 0;
  // Runs f on the user-interface thread and waits for it, so that a series of window questions
  // and actions inside it costs the event loop one wake-up rather than one each. A shell whose
  // window operations need no such hop runs f on the calling thread.
  virtual void call_on_ui(const std::function<void()>& f) { f(); }
  // Tells the user why the window labelled label cannot be shown, where the shell knows (its
  // web view could not be made); nothing otherwise. Returns at once.
  virtual void explain_missing_window(std::string_view /*label*/) {}
  // Ends the event loop; run() returns the code.
  virtual void exit(int code) = 0;

  // Creates the windows, runs setup and then the event loop on the calling thread until
  // exit(); an error when the shell could not start or setup failed. It returns only once no
  // page call is being handed to the program, and none is handed over afterwards (such calls
  // fail), so that the program may take its state down when it returns.
  virtual ShellResult<int> run(ShellHooks hooks) = 0;
};

}  // namespace qx::platform
