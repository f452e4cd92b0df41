/*
 * Serves the X11 CLIPBOARD selection for the engine's clipboard calls, with one background thread
 * that owns the event loop. `open`, `set`, `empty` and `close` stage formats under the mutex, and
 * `close` publishes them by taking ownership. `get` reads our own formats, or asks the current
 * owner and waits on the condition variable while the thread handles the replies. Each conversion
 * between the engine's formats (UTF-16 text, DROPFILES file lists, a registered PNG id) and X
 * targets happens in `content_for` and `get_from_owner`. Large transfers go piece by piece in both
 * directions. `sequence` counts every clipboard change seen, whether found by XFixes events or by
 * polling the owner and its time stamp.
 */
#include "platform/linux/x11_clipboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/utf16.h"
#include "core/utf8.h"
#include "platform/dropfiles.h"
#include "platform/linux/x11_connection.h"

// After the standard headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qx::platform {
namespace {

// Registered formats get ids from this range, as on Windows.
constexpr ClipboardFormat kFirstRegistered = 0xc000;
// Content handed over in one property up to this size; larger content goes piece by piece.
constexpr std::size_t kIncrPiece = 256 * 1024;
// Content of another program beyond this size is not read: nothing the engine sends is larger.
constexpr std::size_t kMaxRead = 64 * 1024 * 1024;

// Bytes kept literally in a file URI. Every other byte, including each byte of a multi-byte UTF-8
// character, is percent-encoded. '/' stays so path separators survive.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// Returns -1 for any character that is not a hex digit; callers use that to leave a malformed
// escape undecoded.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clipboard text is zero-terminated UTF-16LE; anything after the first zero unit is ignored.
std::string utf8_of_clipboard_text(const core::Bytes& units) {
  return core::utf16_to_utf8(core::until_zero_unit(core::utf16le_units(units)));
}

// Appends the terminating zero unit that clipboard text carries.
core::Bytes clipboard_text_of_utf16(std::u16string units) {
  units.push_back(u'\0');
  return core::utf16le_bytes(units);
}

}  // namespace

std::string uri_list_from_paths(std::span<const std::string> paths) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::string& path : paths) {
    out += "file://";
    for (unsigned char c : path) {
      if (is_unreserved(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line without '\n' consumes the rest of the list.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // "file://host/path": only this machine's names are paths here.
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    // The leading slash stays, so the result is an absolute path.
    line.remove_prefix(slash);
    core::Bytes decoded;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size() && hex_value(line[i + 1]) >= 0 &&
          hex_value(line[i + 2]) >= 0) {
        decoded.push_back(
            static_cast<std::uint8_t>(hex_value(line[i + 1]) << 4 | hex_value(line[i + 2])));
        i += 2;
      } else {
        decoded.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    // Invalid UTF-8 in the decoded bytes is replaced rather than rejected.
    paths.push_back(core::lossy_utf8(decoded));
  }
  return paths;
}

struct X11Clipboard::State {
  explicit State(x11::Connection c, X11ClipboardTimings t) : conn(std::move(c)), timings(t) {}

  // A property's content as Xlib gives it: bytes for 8-bit data, numbers for 32-bit data.
  struct Property {
    Atom type = 0;
    int format = 0;
    core::Bytes bytes;
    std::vector<unsigned long> numbers;
  };

  // Another program's content on its way to us.
  struct Fetch {
    // Idle until a request is sent (Waiting). A large reply moves to Pieces. The fetch ends in
    // Done or Failed, and `fetch_target` resets it to Idle.
    enum class Phase { Idle, Waiting, Pieces, Done, Failed };
    Phase phase = Phase::Idle;
    Atom target = 0;
    Atom type = 0;
    core::Bytes data;
  };

  // Our content on its way to another program, piece by piece.
  struct Handover {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::shared_ptr<const core::Bytes> data;
    // Bytes of `data` already written to the requestor's property.
    std::size_t sent = 0;
  };

  x11::Connection conn;
  const X11ClipboardTimings timings;
  Display* dpy = nullptr;
  Window window = 0;
  // Self-pipe: `nudge` writes to [1] and the thread's poll watches [0]. It wakes the thread when a
  // caller has queued requests or is waiting.
  int wake[2] = {-1, -1};

  // Interned once in `connect`. The last three are properties on our own window that receive
  // replies and the server time.
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, multiple = 0, utf8 = 0, text_utf8 = 0,
       uri_list = 0, gnome_files = 0, png = 0, data_prop = 0, stamp_prop = 0, time_prop = 0;

  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  bool stopping = false;
  bool api_open = false;
  bool staged_changed = false;
  std::map<ClipboardFormat, core::Bytes> staged;
  bool owning = false;
  // The server time at which we took ownership, given out as the answer to TIMESTAMP requests.
  Time owned_since = CurrentTime;
  std::map<ClipboardFormat, std::shared_ptr<const core::Bytes>> owned;
  // Starts at 1 and only grows; each increment marks a clipboard change reported by
  // `sequence_number`.
  std::uint32_t sequence = 1;
  // Lets polling and XFixes events tell a new owner from the one already known.
  Window last_owner = None;
  // The first event number of the XFixes extension when the server has it: then every change
  // of the selection's owner arrives as an event and nothing is polled.
  int fixes_events = -1;
  // The owner's last reported TIMESTAMP; 0 means none seen yet for the current owner, so the first
  // answer does not count as a change.
  Time last_stamp = 0;
  // When the pending TIMESTAMP request was sent; empty when none is pending.
  std::optional<std::chrono::steady_clock::time_point> stamp_asked;
  // Filled by the PropertyNotify that `take_ownership` provokes on `time_prop`.
  std::optional<Time> server_time;
  Fetch fetch;
  std::vector<Handover> handovers;
  std::map<std::u16string, ClipboardFormat> registered;
  // 0 while no format named "PNG" is registered; every PNG branch checks this.
  ClipboardFormat png_format = 0;
  bool targets_known = false;
  std::vector<Atom> offered;  // the owner's targets, asked once while the clipboard is open

  // Declared last, so it is destroyed first; the destructor joins it before the window and display
  // go away.
  std::jthread thread;

  ~State() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // False creates the atom if the server does not have it yet.
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  // Writes one byte to wake the thread's poll; the thread drains up to 64 bytes per wake, so
  // repeated nudges collapse.
  void nudge() {
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
  }

  // With `remove`, the server deletes the property after the read; during piecewise transfers that
  // deletion is the signal to send the next piece. On failure the result has type 0 and no data.
  Property read_property(Window w, Atom property, bool remove) {
    Property p;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A length of LONG_MAX / 4 in 32-bit units asks for the whole property at once.
    if (XGetWindowProperty(dpy, w, property, 0, LONG_MAX / 4, remove ? True : False,
                           AnyPropertyType, &p.type, &p.format, &count, &after, &data) != Success) {
      return {};
    }
    if (data != nullptr) {
      if (p.format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        p.numbers.assign(items, items + count);
      } else if (p.format == 16) {
        // Format 16 counts 2-byte items, so the byte length is twice the count.
        p.bytes.assign(data, data + count * 2);
      } else {
        p.bytes.assign(data, data + count);
      }
      XFree(data);
    }
    return p;
  }

  // Answers a request for our content; the caller sends the notification.
  Atom answer(const XSelectionRequestEvent& request) {
    // A requestor that names no property gets the reply in a property named after the target.
    const Atom property = request.property == None ? request.target : request.property;
    // Returning None tells the requestor the conversion was refused.
    if (!owning || request.selection != clipboard) return None;
    if (request.target == targets) {
      // TARGETS and TIMESTAMP are always offered; each owned format adds the targets `content_for`
      // can produce from it.
      std::vector<Atom> list = {targets, timestamp};
      for (const auto& [format, data] : owned) {
        if (format == kFormatUnicodeText) list.insert(list.end(), {utf8, text_utf8, XA_STRING});
        if (format == kFormatFileList) list.insert(list.end(), {uri_list, gnome_files});
        if (format == png_format && png_format != 0) list.push_back(png);
      }
      // Atoms go as format 32, which Xlib reads from an array of longs, as `list` holds.
      XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return property;
    }
    if (request.target == timestamp) {
      const long stamp = static_cast<long>(owned_since);
      XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp), 1);
      return property;
    }
    auto content = content_for(request.target);
    if (!content) return None;
    // Over kIncrPiece the reply announces the size with the INCR type and the data follows in
    // pieces.
    if (content->size() > kIncrPiece) {
      // Our window must see the requestor delete its property to know when to send each next
      // piece.
      XSelectInput(dpy, request.requestor, PropertyChangeMask);
      const long size = static_cast<long>(content->size());
      XChangeProperty(dpy, request.requestor, property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      // The first piece goes out in `on_property` once the requestor deletes the INCR property.
      handovers.push_back({request.requestor, property, request.target, std::move(content), 0});
    } else {
      XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                      content->data(), static_cast<int>(content->size()));
    }
    return property;
  }

  // Our content in the form a target asks for.
  std::shared_ptr<const core::Bytes> content_for(Atom target) {
    if (target == utf8 || target == text_utf8 || target == XA_STRING) {
      auto it = owned.find(kFormatUnicodeText);
      if (it == owned.end()) return nullptr;
      // Each request converts afresh from the stored UTF-16 text.
      std::string text = utf8_of_clipboard_text(*it->second);
      if (target == XA_STRING) {
        // Latin-1: what it cannot hold becomes '?'.
        std::string latin;
        for (char16_t u : core::utf8_to_utf16(text)) {
          latin += u < 0x100 ? static_cast<char>(u) : '?';
        }
        text = std::move(latin);
      }
      return std::make_shared<const core::Bytes>(text.begin(), text.end());
    }
    if (target == uri_list || target == gnome_files) {
      auto it = owned.find(kFormatFileList);
      if (it == owned.end()) return nullptr;
      const std::vector<std::string> paths = dropfiles_paths(*it->second);
      std::string list = uri_list_from_paths(paths);
      if (target == gnome_files) {
        std::string copied = "copy";
        for (std::size_t at = 0; at < list.size();) {
          // Every line from `uri_list_from_paths` ends in CRLF, so `end` is always found.
          const std::size_t end = list.find("\r\n", at);
          copied += "\n" + list.substr(at, end - at);
          at = end + 2;
        }
        list = std::move(copied);
      }
      return std::make_shared<const core::Bytes>(list.begin(), list.end());
    }
    if (target == png && png_format != 0) {
      auto it = owned.find(png_format);
      // PNG bytes are stored as given and handed out as the same shared buffer, without a copy.
      return it == owned.end() ? nullptr : it->second;
    }
    return nullptr;
  }

  // Every request gets a notification; a property of None in it means refusal.
  void on_selection_request(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = answer(request);
    XSendEvent(dpy, request.requestor, False, NoEventMask, &reply);
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (e.requestor != window || e.selection != clipboard) return;
    // A TIMESTAMP reply in `stamp_prop` answers `look_at_owner`'s poll; a fetch of TIMESTAMP
    // itself would use `data_prop`.
    if (e.target == timestamp && stamp_asked && e.property != data_prop) {
      stamp_asked.reset();
      if (e.property == None) return;
      const Property p = read_property(window, stamp_prop, true);
      if (p.numbers.empty()) return;
      const Time stamp = p.numbers.front();
      // The same owner reporting a new time stamp means it took the clipboard again for new
      // content.
      if (last_stamp != 0 && stamp != last_stamp) {
        ++sequence;
        changed.notify_all();
      }
      last_stamp = stamp;
      return;
    }
    // Replies arriving after `fetch_target` gave up find the phase Idle and are ignored.
    if (fetch.phase != Fetch::Phase::Waiting || e.target != fetch.target) return;
    if (e.property == None) {
      fetch.phase = Fetch::Phase::Failed;
    } else {
      // Reading with removal deletes the INCR property, which tells the owner to start sending
      // pieces.
      Property p = read_property(window, data_prop, true);
      if (p.type == incr) {
        fetch.phase = Fetch::Phase::Pieces;  // the owner sends the pieces once we deleted it
        return;
      }
      fetch.type = p.type;
      // 32-bit replies (such as TARGETS) become 4 little-endian bytes per item; `owner_targets`
      // decodes them back.
      fetch.data = p.format == 32 ? numbers_as_bytes(p.numbers) : std::move(p.bytes);
      fetch.phase = Fetch::Phase::Done;
    }
    changed.notify_all();
  }

  // Keeps only the low 32 bits of each long, least significant byte first.
  static core::Bytes numbers_as_bytes(const std::vector<unsigned long>& numbers) {
    core::Bytes out;
    for (unsigned long n : numbers) {
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    return out;
  }

  void on_property(const XPropertyEvent& e) {
    // The answer to the empty append in `take_ownership`: the event carries the current server
    // time.
    if (e.window == window && e.atom == time_prop && e.state == PropertyNewValue) {
      server_time = e.time;
      changed.notify_all();
      return;
    }
    if (e.window == window && e.atom == data_prop && e.state == PropertyNewValue &&
        fetch.phase == Fetch::Phase::Pieces) {
      Property p = read_property(window, data_prop, true);
      // A zero-length piece ends a piecewise transfer; the type is taken from it.
      if (p.bytes.empty()) {
        fetch.type = p.type;
        fetch.phase = Fetch::Phase::Done;
        changed.notify_all();
      } else if (fetch.data.size() + p.bytes.size() > kMaxRead) {
        fetch.phase = Fetch::Phase::Failed;
        changed.notify_all();
      } else {
        fetch.data.insert(fetch.data.end(), p.bytes.begin(), p.bytes.end());
      }
      return;
    }
    // From here on, only deletions by requestors drive our outgoing handovers.
    if (e.state != PropertyDelete) return;
    for (auto it = handovers.begin(); it != handovers.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      // For example, 600 KiB of content goes as pieces of 256, 256 and 88 KiB, then a final piece
      // of 0 bytes.
      const std::size_t n = std::min(kIncrPiece, it->data->size() - it->sent);
      XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data->data() + it->sent, static_cast<int>(n));
      it->sent += n;
      // The empty piece after the last one ends the handover.
      if (n == 0) handovers.erase(it);
      return;
    }
  }

  void on_event(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        on_selection_request(event.xselectionrequest);
        break;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case SelectionClear:
        // Another client took the clipboard: our content and any transfers in progress are
        // dropped, and the change is counted.
        if (event.xselectionclear.selection == clipboard) {
          owning = false;
          owned.clear();
          handovers.clear();
          ++sequence;
          changed.notify_all();
        }
        break;
      case PropertyNotify:
        on_property(event.xproperty);
        break;
      default:
        // XFixes event codes start at the extension's base number, stored in `fixes_events`.
        if (fixes_events >= 0 && event.type == fixes_events + XFixesSelectionNotify) {
          on_owner_change(reinterpret_cast<const XFixesSelectionNotifyEvent&>(event));
        }
        break;
    }
  }

  // Every new ownership, also a program taking the clipboard again for new content, and every
  // owner that went away. Our own ownership is counted where we take it.
  void on_owner_change(const XFixesSelectionNotifyEvent& e) {
    if (e.selection != clipboard) return;
    last_owner = e.owner;
    // Our own ownership is counted in `close`, so it is not counted twice here.
    if (e.owner != window) {
      ++sequence;
      changed.notify_all();
    }
  }

  // Notices content placed by another program: a new owner, or the owner's new time stamp.
  void look_at_owner() {
    const Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner != last_owner) {
      last_owner = owner;
      // A new owner's time stamps are compared only against each other.
      last_stamp = 0;
      if (owner != window) {
        ++sequence;
        changed.notify_all();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // A TIMESTAMP request unanswered after transfer_limit is given up, so a new one can be sent.
    if (stamp_asked && now - *stamp_asked > timings.transfer_limit) stamp_asked.reset();
    if (owner != None && owner != window && !stamp_asked) {
      XConvertSelection(dpy, clipboard, timestamp, stamp_prop, window, CurrentTime);
      stamp_asked = now;
    }
  }

  // The thread holds the mutex only while it handles events. Callers waiting on `changed` release
  // it, which lets the thread read their replies.
  void run() {
    x11::SigpipeBlock quiet;
    auto next_look = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping || conn.lost()) return;
        while (XPending(dpy) > 0) {
          XEvent event;
          XNextEvent(dpy, &event);
          on_event(event);
        }
        // Without XFixes the owner is polled every `owner_poll`; with it, `on_owner_change`
        // reports every change.
        if (fixes_events < 0 && std::chrono::steady_clock::now() >= next_look) {
          look_at_owner();
          next_look = std::chrono::steady_clock::now() + timings.owner_poll;
        }
        XFlush(dpy);
        // Replies read while flushing are already queued: handle them before waiting.
        if (XPending(dpy) > 0) continue;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_look - std::chrono::steady_clock::now());
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      // With owner events the thread sleeps until the server or the program has something.
      ::poll(
          fds, 2,
          fixes_events >= 0 ? -1 : static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000)));
      if (fds[1].revents & POLLIN) {
        char drain[64];
        (void)!::read(wake[0], drain, sizeof drain);
      }
    }
  }

  // Another program's content in one target; the caller holds the lock.
  std::optional<core::Bytes> fetch_target(std::unique_lock<std::mutex>& lock, Atom target) {
    // Resets any earlier fetch, so only a reply to this target counts.
    fetch = Fetch{Fetch::Phase::Waiting, target, 0, {}};
    // Deleting the property first keeps stale content from being taken as part of this reply.
    XDeleteProperty(dpy, window, data_prop);
    XConvertSelection(dpy, clipboard, target, data_prop, window, CurrentTime);
    XFlush(dpy);
    // Wakes the thread so it handles the reply while this caller waits.
    nudge();
    // The wait releases the lock; on timeout, stop or a lost connection, the result is nullopt.
    const bool finished = changed.wait_for(lock, timings.transfer_limit, [&] {
      return fetch.phase == Fetch::Phase::Done || fetch.phase == Fetch::Phase::Failed || stopping ||
             conn.lost();
    });
    const bool done = finished && fetch.phase == Fetch::Phase::Done;
    // Back to Idle, so a reply arriving late is dropped by `on_selection_notify`.
    fetch.phase = Fetch::Phase::Idle;
    if (!done) return std::nullopt;
    return std::move(fetch.data);
  }

  // The targets the owner offers, asked once each time the clipboard is opened: the owner
  // may have changed its content since any earlier answer.
  const std::vector<Atom>& owner_targets(std::unique_lock<std::mutex>& lock) {
    if (!targets_known) {
      offered.clear();
      targets_known = true;
      if (auto list = fetch_target(lock, targets)) {
        // Each atom arrives as 4 little-endian bytes; any trailing partial group is ignored.
        for (std::size_t i = 0; i + 4 <= list->size(); i += 4) {
          offered.push_back(static_cast<Atom>((*list)[i] | (*list)[i + 1] << 8 |
                                              (*list)[i + 2] << 16 |
                                              static_cast<unsigned long>((*list)[i + 3]) << 24));
        }
      }
    }
    return offered;
  }

  std::optional<Atom> first_offered(std::unique_lock<std::mutex>& lock,
                                    std::initializer_list<Atom> wanted) {
    // The order of `wanted` is the order of preference; the owner's order does not matter.
    const std::vector<Atom>& list = owner_targets(lock);
    for (Atom a : wanted) {
      if (std::find(list.begin(), list.end(), a) != list.end()) return a;
    }
    return std::nullopt;
  }

  std::optional<core::Bytes> get_from_owner(std::unique_lock<std::mutex>& lock,
                                            ClipboardFormat format) {
    // With no owner there is nothing to ask, so no request or wait happens.
    if (XGetSelectionOwner(dpy, clipboard) == None) return std::nullopt;
    if (format == kFormatUnicodeText) {
      // UTF-8 targets come first; Latin-1 is the last choice.
      const auto target = first_offered(lock, {utf8, text_utf8, XA_STRING});
      if (!target) return std::nullopt;
      auto bytes = fetch_target(lock, *target);
      if (!bytes) return std::nullopt;
      if (*target == XA_STRING) {
        // Each Latin-1 byte equals the UTF-16 unit of the same value.
        std::u16string units(bytes->begin(), bytes->end());  // Latin-1
        return clipboard_text_of_utf16(std::move(units));
      }
      return clipboard_text_of_utf16(core::utf8_to_utf16(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    }
    if (format == kFormatFileList) {
      const auto target = first_offered(lock, {uri_list, gnome_files});
      if (!target) return std::nullopt;
      auto bytes = fetch_target(lock, *target);
      if (!bytes) return std::nullopt;
      std::string_view list(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      // The copied-files form starts with the action ("copy" or "cut") on its own line.
      if (*target == gnome_files) list.remove_prefix(std::min(list.size(), list.find('\n') + 1));
      const std::vector<std::string> paths = paths_from_uri_list(list);
      // A list without any local file path counts as no content.
      if (paths.empty()) return std::nullopt;
      // The paths are returned as a DROPFILES block, the engine's file-list format.
      return dropfiles_block(paths);
    }
    if (format == png_format && png_format != 0) {
      if (!first_offered(lock, {png})) return std::nullopt;
      return fetch_target(lock, png);
    }
    return std::nullopt;
  }

  // Makes our window the owner, with a time stamp from the server as the rules ask.
  void take_ownership(std::unique_lock<std::mutex>& lock) {
    // Cleared first, so only the event provoked below can fill it.
    server_time.reset();
    // A zero-length append changes nothing, but the server still reports a PropertyNotify carrying
    // its time.
    XChangeProperty(dpy, window, time_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    nudge();
    changed.wait_for(lock, timings.transfer_limit,
                     [&] { return server_time.has_value() || stopping || conn.lost(); });
    // If no time arrives within transfer_limit, CurrentTime is used.
    owned_since = server_time.value_or(CurrentTime);
    XSetSelectionOwner(dpy, clipboard, window, owned_since);
    // Asking the server back confirms whether ownership was actually granted.
    owning = XGetSelectionOwner(dpy, clipboard) == window;
    // Recording our window keeps polling from counting our own ownership as a foreign change.
    last_owner = owning ? window : last_owner;
    XFlush(dpy);
  }
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::connect(
    const std::string& display, X11ClipboardTimings timings) {
  // Each clipboard uses its own connection, which only its thread and callers holding the mutex
  // use.
  auto conn = x11::Connection::open(display);
  if (!conn) return std::unexpected(conn.error());
  x11::SigpipeBlock quiet;
  auto state = std::make_unique<State>(std::move(*conn), timings);
  State& s = *state;
  s.dpy = s.conn.display();
  // Failing here returns before the thread starts; the State destructor closes any pipe ends that
  // were opened.
  if (::pipe(s.wake) != 0) return std::unexpected("cannot create the clipboard thread's pipe");
  // A 1x1 window that is never mapped; it only owns the selection and receives replies.
  s.window = XCreateSimpleWindow(s.dpy, s.conn.root(), 0, 0, 1, 1, 0, 0, 0);
  // Needed for the PropertyNotify events on `time_prop` and `data_prop`.
  XSelectInput(s.dpy, s.window, PropertyChangeMask);
  s.clipboard = s.atom("CLIPBOARD");
  s.targets = s.atom("TARGETS");
  s.timestamp = s.atom("TIMESTAMP");
  s.incr = s.atom("INCR");
  s.multiple = s.atom("MULTIPLE");
  s.utf8 = s.atom("UTF8_STRING");
  s.text_utf8 = s.atom("text/plain;charset=utf-8");
  s.uri_list = s.atom("text/uri-list");
  s.gnome_files = s.atom("x-special/gnome-copied-files");
  s.png = s.atom("image/png");
  s.data_prop = s.atom("QX_CLIPBOARD_DATA");
  s.stamp_prop = s.atom("QX_CLIPBOARD_STAMP");
  s.time_prop = s.atom("QX_CLIPBOARD_TIME");
  s.last_owner = XGetSelectionOwner(s.dpy, s.clipboard);
  int fixes_errors = 0;
  if (XFixesQueryExtension(s.dpy, &s.fixes_events, &fixes_errors)) {
    XFixesSelectSelectionInput(s.dpy, s.window, s.clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    // -1 makes the thread poll the owner instead of waiting for events.
    s.fixes_events = -1;
  }
  // A round trip, so errors from the setup above show before the thread starts.
  if (!s.conn.sync()) return std::unexpected("the X server refused the clipboard window");
  // The thread refers to the State by reference; the State stays alive in `state_` until the
  // destructor has joined the thread.
  s.thread = std::jthread([&s] { s.run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(state_->mu);
    // Waiting callers wake on `changed` and return, since their predicates check `stopping`.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Wakes the thread from poll so it sees `stopping` and returns.
  state_->nudge();
  if (state_->thread.joinable()) state_->thread.join();
  x11::SigpipeBlock quiet;
  // Runs only after the join, so the thread no longer uses the display.
  XDestroyWindow(state_->dpy, state_->window);
}

bool X11Clipboard::open() {
  std::lock_guard lock(state_->mu);
  // Only one open at a time; a second open fails until `close`.
  if (state_->api_open) return false;
  state_->api_open = true;
  state_->staged_changed = false;
  // The owner's targets are asked again within each open.
  state_->targets_known = false;
  return true;
}

void X11Clipboard::close() {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (!s.api_open) return;
  s.api_open = false;
  // Without `set` or `empty` since `open`, close changes nothing.
  if (!s.staged_changed || s.conn.lost()) return;
  x11::SigpipeBlock quiet;
  s.owned.clear();
  for (auto& [format, data] : s.staged) {
    // Content is held in shared buffers, so answers can hand out PNG data without a copy.
    s.owned[format] = std::make_shared<const core::Bytes>(std::move(data));
  }
  s.staged.clear();
  s.handovers.clear();
  // Our own change is counted here; `on_owner_change` skips our window.
  ++s.sequence;
  // Ownership is taken even when `empty` left no formats; then only TARGETS and TIMESTAMP are
  // offered.
  s.take_ownership(lock);
  // Round trips may have read events into Xlib's queue, where the thread's wait cannot see
  // them.
  s.nudge();
}

bool X11Clipboard::empty() {
  std::lock_guard lock(state_->mu);
  // Fails when the clipboard is not open or the connection is lost.
  if (!state_->api_open || state_->conn.lost()) return false;
  state_->staged.clear();
  // Marks a change, so `close` takes ownership even if nothing is set after this.
  state_->staged_changed = true;
  return true;
}

std::optional<core::Bytes> X11Clipboard::get(ClipboardFormat format) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (!s.api_open || s.conn.lost()) return std::nullopt;
  // While we own the clipboard, our own stored bytes answer directly, without asking the server.
  if (s.owning) {
    auto it = s.owned.find(format);
    // Empty content counts as absent, both here and from another owner.
    if (it == s.owned.end() || it->second->empty()) return std::nullopt;
    return *it->second;
  }
  x11::SigpipeBlock quiet;
  auto bytes = s.get_from_owner(lock, format);
  // Wakes the thread for events Xlib queued during this call's round trips.
  s.nudge();
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::expected<void, PlatformError> X11Clipboard::set(ClipboardFormat format,
                                                     std::span<const std::uint8_t> data) {
  std::lock_guard lock(state_->mu);
  if (!state_->api_open || state_->conn.lost()) {
    // Any staged data is kept only while the clipboard is open and the connection alive.
    return std::unexpected(PlatformError::unsupported("SetClipboardData failed"));
  }
  // Replaces any earlier data staged for the same format; `close` publishes it.
  state_->staged[format] = core::Bytes(data.begin(), data.end());
  state_->staged_changed = true;
  return {};
}

ClipboardFormat X11Clipboard::register_format(std::u16string_view name) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  // Ids follow the order of first registration: the first name gets 0xc000, the second 0xc001.
  // Registering a name again returns its existing id.
  auto [it, inserted] = s.registered.try_emplace(
      std::u16string(name), kFirstRegistered + static_cast<ClipboardFormat>(s.registered.size()));
  // The name must match exactly; it makes this id the one served as image/png.
  if (name == u"PNG") s.png_format = it->second;
  return it->second;
}

// Callers compare successive values; a difference means the clipboard changed in between.
std::uint32_t X11Clipboard::sequence_number() {
  std::lock_guard lock(state_->mu);
  return state_->sequence;
}

}  // namespace qx::platform
