#pragma once

// One page's top-level window, as its window description asks: no frame or title bar of the
// system's (the page draws its own), a fixed size in logical pixels laid out for the DPI of the
// monitor the window is on, on top of other windows and out of the task bar where asked, and
// clipped to the card a transparent window's page draws (a web view cannot let the desktop show
// through). While its page shows an element full screen it lies over its whole monitor, and it
// takes its old place back afterwards. Made and used on the user-interface thread only.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/shell_api.h"

namespace qx::platform {

// What the window tells its owner, on the user-interface thread.
struct PageWindowEvents {
  // The user or the system asks the window to close (Alt+F4, the task bar's menu); the window
  // stays until its owner destroys it.
  std::function<void()> close_requested;
  // The client area's new size (the page's view follows it), or a move (its pop-ups follow).
  std::function<void(RECT client)> resized;
  std::function<void()> moved;
  // The window took the keyboard focus: the page should have it.
  std::function<void()> focused;
};

// Pixels at dpi of a length in logical pixels (96 to the inch).
int physical_pixels(int logical, unsigned dpi);

// The DPI of the monitor that holds most of rect, or of the nearest one when none holds any of
// it (for a 1x1 rectangle: of the monitor its point is on); 0 when it cannot be told. The
// system's MonitorFromRect and GetDpiForMonitor, or a test's stand-in for a layout of monitors
// that its display does not have.
using MonitorDpi = std::function<unsigned(const RECT& rect)>;

class PageWindow {
 public:
  // Hidden, centred on the primary monitor's work area.
  static ShellResult<std::unique_ptr<PageWindow>> create(const WindowSpec& spec,
                                                         PageWindowEvents events,
                                                         MonitorDpi monitor_dpi = {});
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow();

  HWND handle() const { return window_; }
  const WindowSpec& spec() const { return spec_; }
  // The DPI of the monitor the window is on, as the system last told it.
  unsigned dpi() const { return dpi_; }
  RECT client() const;

  bool minimized() const;
  bool visible() const;
  // The work area of the monitor the window is on; none when it is on none.
  std::optional<WorkArea> monitor_work_area() const;
  WindowSize outer_size() const;
  // The outer size the window has once it is on the monitor that holds area: its logical size
  // at that monitor's DPI.
  WindowSize outer_size_on(const WorkArea& area) const;
  // Puts the window's top left corner at position; a window that goes to a monitor of another
  // DPI takes its size for that DPI at once, so that a place worked out from that size (the
  // floating window's, from the work area's bottom right corner) is where it ends up. The DPI
  // is the one of the monitor that holds most of the window at its size for that DPI; where no
  // DPI holds so (three monitors, say), that of the monitor its top left corner is on.
  void move(WindowPosition position);
  // Shows the window without taking the focus from another one: focus() does that.
  void show();
  // The first showing of a window that is visible from the start, which takes the focus.
  void show_first();
  void hide();
  void minimize();
  void unminimize();
  void focus();
  // Nothing for a window that is not maximizable.
  void toggle_maximize();
  // Moves the window with the mouse, as a press on a system title bar would: only while the
  // primary button is down, so that a request that arrives late starts no drag that no button
  // ends. False when the button is up.
  bool start_drag();
  void set_full_screen(bool on);
  bool full_screen() const { return before_full_screen_.has_value(); }

 private:
  PageWindow(const WindowSpec& spec, PageWindowEvents events);
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  std::optional<LRESULT> handle_message(UINT message, WPARAM wparam, LPARAM lparam);
  // The size of the description at dpi, and the clip of its card.
  SIZE size_at(unsigned dpi) const;
  // The outer size at dpi: the present one for the DPI the window is laid out for.
  WindowSize size_for(unsigned dpi) const;
  // The DPI of the monitor that holds most of rect; the window's own when that cannot be told.
  unsigned dpi_at(const RECT& rect) const;
  // The DPI the window takes with its top left corner at position.
  unsigned dpi_placed_at(WindowPosition position) const;
  void clip_to_card();

  const WindowSpec spec_;
  PageWindowEvents events_;
  MonitorDpi monitor_dpi_;
  HWND window_ = nullptr;
  unsigned dpi_ = 96;
  // The window's place before its page went full screen.
  std::optional<RECT> before_full_screen_;
};

}  // namespace qx::platform
