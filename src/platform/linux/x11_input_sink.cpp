#include "platform/linux/x11_input_sink.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <optional>
#include <vector>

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

// Asked as soon as the connection is made: the XInput library sets up its process-wide state
// at its first call, unguarded, which is then made where the backends are opened and not on
// a session's thread.
bool query_xinput(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = 2;
  int minor = 0;
  return XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
         XIQueryVersion(display, &major, &minor) == Success;
}

// The server marks the input devices of the XTest extension with this property; their names
// are only a custom.
constexpr char kXTestDeviceProperty[] = "XTEST Device";

bool has_property(Display* display, int device, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XIGetProperty(display, device, property, 0, 1, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

// The numbers whose bits are set in a state's 32-byte map (bit n stands for keycode or button n).
std::vector<unsigned> set_bits(const char (&map)[32]) {
  std::vector<unsigned> out;
  for (unsigned n = 1; n < 256; ++n) {
    if (map[n / 8] & (1 << (n % 8))) out.push_back(n);
  }
  return out;
}

// One XTest device (there is a keyboard and a pointer for each master device) and what it
// holds down.
struct XTestDevice {
  XDevice* device = nullptr;
  std::vector<unsigned> keys;
  std::vector<unsigned> buttons;
};

// The XTest devices, opened, with the keys and buttons each holds. The state is that of the
// XTest devices alone: what a keyboard or mouse of the machine holds is not among it.
std::vector<XTestDevice> open_xtest_devices(Display* display) {
  std::vector<XTestDevice> found;
  const Atom property = XInternAtom(display, kXTestDeviceProperty, True);
  if (property == None) return found;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& info = devices[i];
    if (info.use != XISlaveKeyboard && info.use != XISlavePointer) continue;
    if (!has_property(display, info.deviceid, property)) continue;
    XTestDevice device{XOpenDevice(display, static_cast<XID>(info.deviceid))};
    if (device.device == nullptr) continue;
    if (XDeviceState* state = XQueryDeviceState(display, device.device)) {
      const XInputClass* item = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (item->c_class == KeyClass) {
          device.keys = set_bits(reinterpret_cast<const XKeyState*>(item)->keys);
        } else if (item->c_class == ButtonClass) {
          device.buttons = set_bits(reinterpret_cast<const XButtonState*>(item)->buttons);
        }
        item = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(item) +
                                                    item->length);
      }
      XFreeDeviceState(state);
    }
    found.push_back(std::move(device));
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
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
  ReleasedHolds release_injected_holds();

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
  bool has_xinput_ = false;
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
  has_xinput_ = query_xinput(display);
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

// Each release goes to the XTest device that holds the key or button, so that one which the
// user holds on a real keyboard or mouse stays down.
ReleasedHolds X11InputSink::Impl::release_injected_holds() {
  x11::SigpipeBlock quiet;
  std::lock_guard lock(mu_);
  if (!ensure_connection() || !has_xtest_ || !has_xinput_) return {};
  Display* display = connection_->display();
  std::vector<XTestDevice> devices = open_xtest_devices(display);
  ReleasedHolds released;
  for (const XTestDevice& d : devices) {
    for (unsigned keycode : d.keys) {
      note({x11::InjectedInput::Kind::Key, static_cast<int>(keycode), 0, false});
      if (XTestFakeDeviceKeyEvent(display, d.device, keycode, False, nullptr, 0, CurrentTime))
        ++released.keys;
    }
  }
  for (const XTestDevice& d : devices) {
    for (unsigned button : d.buttons) {
      note({x11::InjectedInput::Kind::Button, static_cast<int>(button), 0, false});
      if (XTestFakeDeviceButtonEvent(display, d.device, button, False, nullptr, 0, CurrentTime))
        ++released.buttons;
    }
  }
  for (const XTestDevice& d : devices)
    XCloseDevice(display, d.device);
  (void)connection_->sync();
  drop_events();
  return released;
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

ReleasedHolds X11InputSink::release_injected_holds() {
  return impl_->release_injected_holds();
}

}  // namespace qx::platform
