#include "platform/linux/x11_input_sink.h"

#include <X11/extensions/XTest.h>

#include <mutex>
#include <optional>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_key_table.h"
#include "platform/linux/x11_pointer_mapping.h"

namespace qx::platform {
namespace {

bool query_xtest(Display* display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
}

}  // namespace

class X11InputSink::Impl {
 public:
  Impl(std::string display, x11::Connection connection,
       std::shared_ptr<x11::InjectedInputLog> echoes)
      : display_name_(std::move(display)),
        echoes_(std::move(echoes)),
        connection_(std::move(connection)) {
    take_display();
  }

  std::size_t inject(std::span<const SyntheticInput> batch);
  ScreenSize screen_size();
  std::optional<ScreenPoint> cursor_position();

 private:
  bool ensure_connection();
  void take_display();
  bool insert(const KeyboardInput& key);
  bool insert(const MouseInput& mouse);
  void drop_events();
  void note(const x11::InjectedInput& input) {
    if (echoes_) echoes_->record(input);
  }

  const std::string display_name_;
  const std::shared_ptr<x11::InjectedInputLog> echoes_;
  std::mutex mu_;
  std::optional<x11::Connection> connection_;
  bool has_xtest_ = false;
  ScreenSize screen_{};  // the root window's, kept current by its ConfigureNotify events
  x11::WheelRemainder wheel_;
};

bool X11InputSink::Impl::ensure_connection() {
  if (connection_ && !connection_->lost()) return true;
  // The display came back (a restarted server): connect again rather than stay refused.
  auto reopened = x11::Connection::open(display_name_);
  if (!reopened) return false;
  connection_ = std::move(*reopened);
  take_display();
  return true;
}

// A move to a point needs the screen's size; asking for it at every move would put a round
// trip before each one.
void X11InputSink::Impl::take_display() {
  Display* display = connection_->display();
  has_xtest_ = query_xtest(display);
  XSelectInput(display, connection_->root(), StructureNotifyMask);
  screen_ = connection_->screen_size();
}

std::size_t X11InputSink::Impl::inject(std::span<const SyntheticInput> batch) {
  x11::SigpipeBlock quiet;
  std::size_t inserted = 0;
  for (const SyntheticInput& input : batch) {
    // Taken per record, so that one long batch never holds up another session's input or
    // the screen size and pointer reads.
    std::lock_guard lock(mu_);
    if (!ensure_connection() || !has_xtest_) break;
    const bool ok = std::visit([this](const auto& record) { return insert(record); }, input);
    // Each record is confirmed before the next, so the count names exactly what went in.
    const bool confirmed = ok && connection_->sync();
    drop_events();
    if (!confirmed) break;
    ++inserted;
  }
  return inserted;
}

bool X11InputSink::Impl::insert(const KeyboardInput& key) {
  Display* display = connection_->display();
  KeyCode keycode = 0;
  for (x11::Keysym keysym : x11::keysyms_for_vk(key.vk)) {
    keycode = XKeysymToKeycode(display, keysym);
    if (keycode != 0) break;
  }
  if (keycode == 0) return false;  // no key of the current layout gives this code
  const bool press = (key.flags & kKeyUp) == 0;
  note({x11::InjectedInput::Kind::Key, keycode, 0, press});
  return XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime) != 0;
}

bool X11InputSink::Impl::insert(const MouseInput& mouse) {
  Display* display = connection_->display();
  if (mouse.flags & kMouseAbsolute) drop_events();  // a resize that came meanwhile
  const ScreenSize screen = (mouse.flags & kMouseAbsolute) ? screen_ : ScreenSize{};
  for (const auto& action : x11::pointer_actions(mouse, screen, wheel_)) {
    int ok = 0;
    switch (action.kind) {
      case x11::PointerAction::Kind::MoveTo:
        note({x11::InjectedInput::Kind::MoveTo, action.x, action.y});
        ok = XTestFakeMotionEvent(display, -1, action.x, action.y, CurrentTime);
        break;
      case x11::PointerAction::Kind::MoveBy:
        note({x11::InjectedInput::Kind::MoveBy, action.x, action.y});
        ok = XTestFakeRelativeMotionEvent(display, action.x, action.y, CurrentTime);
        break;
      case x11::PointerAction::Kind::Button:
        note({x11::InjectedInput::Kind::Button, static_cast<int>(action.button), 0, action.press});
        ok = XTestFakeButtonEvent(display, action.button, action.press ? True : False, CurrentTime);
        break;
    }
    if (ok == 0) return false;
  }
  return true;
}

void X11InputSink::Impl::drop_events() {
  // Keyboard mapping changes reach every client, and the root window's size changes come
  // as selected: keep the keymap that keycodes are looked up in and the size current, and
  // the queue empty.
  Display* display = connection_->display();
  while (!connection_->lost() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type == ConfigureNotify && event.xconfigure.window == connection_->root()) {
      screen_ = {static_cast<std::uint32_t>(event.xconfigure.width),
                 static_cast<std::uint32_t>(event.xconfigure.height)};
    }
  }
}

ScreenSize X11InputSink::Impl::screen_size() {
  x11::SigpipeBlock quiet;
  std::lock_guard lock(mu_);
  if (!ensure_connection()) return {};
  return connection_->screen_size();
}

std::optional<ScreenPoint> X11InputSink::Impl::cursor_position() {
  x11::SigpipeBlock quiet;
  std::lock_guard lock(mu_);
  if (!ensure_connection()) return std::nullopt;
  return connection_->pointer();
}

std::expected<std::unique_ptr<X11InputSink>, std::string> X11InputSink::open(
    const std::string& display, std::shared_ptr<x11::InjectedInputLog> echoes) {
  auto connection = x11::Connection::open(display);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<X11InputSink>(
      new X11InputSink(std::make_unique<Impl>(display, std::move(*connection), std::move(echoes))));
}

X11InputSink::X11InputSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11InputSink::~X11InputSink() = default;

std::size_t X11InputSink::inject(std::span<const SyntheticInput> batch) {
  return impl_->inject(batch);
}

ScreenSize X11InputSink::screen_size() const {
  return impl_->screen_size();
}

std::optional<ScreenPoint> X11InputSink::cursor_position() const {
  return impl_->cursor_position();
}

}  // namespace qx::platform
