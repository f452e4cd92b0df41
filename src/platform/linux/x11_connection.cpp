#include "platform/linux/x11_connection.h"

#include <fmt/format.h>

#include <csetjmp>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace qx::platform::x11 {

struct Connection::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};
  std::atomic<std::uint32_t> refused{0};
};

namespace {

// Xlib reports errors through process-wide handlers. Ours note errors of the connections
// opened here and pass those of any other connection (a toolkit's, say) to the handler that
// was installed before.
struct Registry {
  std::mutex mu;
  std::unordered_map<Display*, Connection::State*> ours;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io_error = nullptr;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Set while this thread is inside XOpenDisplay: a server that goes away during the opening
// handshake is met before the connection is ours, and Xlib would otherwise end the process.
thread_local std::jmp_buf* t_opening = nullptr;

Connection::State* find_ours(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.ours.find(display);
  return it == r.ours.end() ? nullptr : it->second;
}

int on_error(Display* display, XErrorEvent* event) {
  if (Connection::State* state = find_ours(display)) {
    state->refused.fetch_add(1);
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mu);
    previous = registry().previous_error;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  if (Connection::State* state = find_ours(display)) {
    state->lost.store(true);
    return 0;  // Xlib then calls the connection's exit handler, which returns too
  }
  if (t_opening != nullptr) std::longjmp(*t_opening, 1);
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mu);
    previous = registry().previous_io_error;
  }
  if (previous != nullptr) return previous(display);
  std::exit(1);
}

void on_io_exit(Display* display, void* state) {
  static_cast<Connection::State*>(state)->lost.store(true);
  // Xlib keeps the display locked for the thread that met the error, expecting the process
  // to end; without this the next call from any other thread, closing included, would wait
  // for ever.
  XUnlockDisplay(display);
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.previous_error = XSetErrorHandler(on_error);
    r.previous_io_error = XSetIOErrorHandler(on_io_error);
  });
}

// XOpenDisplay, or null also when the server went away while it ran. The frames between
// here and the error handler are Xlib's own and hold nothing to destroy; the half-made
// display is left behind, as nothing could safely close it.
Display* open_display(const char* name) {
  std::jmp_buf escape;
  if (setjmp(escape) != 0) {
    t_opening = nullptr;
    return nullptr;
  }
  t_opening = &escape;
  Display* display = XOpenDisplay(name);
  t_opening = nullptr;
  return display;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::expected<Connection, std::string> Connection::open(const std::string& name) {
  SigpipeBlock quiet;
  install_handlers_once();
  const char* wanted = name.empty() ? nullptr : name.c_str();
  Display* display = open_display(wanted);
  if (display == nullptr) {
    return std::unexpected(fmt::format("cannot open X display \"{}\"", XDisplayName(wanted)));
  }
  auto state = std::make_unique<State>();
  state->display = display;
  XSetIOErrorExitHandler(display, on_io_exit, state.get());
  {
    std::lock_guard lock(registry().mu);
    registry().ours[display] = state.get();
  }
  return Connection(std::move(state));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Connection::~Connection() {
  if (!state_) return;
  SigpipeBlock quiet;
  XCloseDisplay(state_->display);
  // Another connection opened meanwhile may have been given the same address.
  std::lock_guard lock(registry().mu);
  auto it = registry().ours.find(state_->display);
  if (it != registry().ours.end() && it->second == state_.get()) registry().ours.erase(it);
}

Display* Connection::display() const {
  return state_->display;
}

Window Connection::root() const {
  return DefaultRootWindow(state_->display);
}

std::string Connection::name() const {
  return DisplayString(state_->display);
}

bool Connection::lost() const {
  return state_->lost.load();
}

std::uint32_t Connection::refused_requests() const {
  return state_->refused.load();
}

bool Connection::sync() {
  if (lost()) return false;
  const std::uint32_t before = refused_requests();
  XSync(state_->display, False);
  return !lost() && refused_requests() == before;
}

ScreenSize Connection::screen_size() {
  XWindowAttributes attributes{};
  if (lost() || XGetWindowAttributes(state_->display, root(), &attributes) == 0 || lost()) {
    return {};
  }
  return {static_cast<std::uint32_t>(attributes.width),
          static_cast<std::uint32_t>(attributes.height)};
}

std::optional<ScreenPoint> Connection::pointer() {
  if (lost()) return std::nullopt;
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  const Bool same_screen = XQueryPointer(state_->display, root(), &root_return, &child, &root_x,
                                         &root_y, &win_x, &win_y, &mask);
  if (!same_screen || lost()) return std::nullopt;
  return ScreenPoint{root_x, root_y};
}

}  // namespace qx::platform::x11
