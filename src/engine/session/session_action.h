#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/io_error.h"
#include "net/message.h"
#include "platform/input_capture.h"

namespace qx::engine {

// A position in screen pixels, fractional where it is computed.
struct PointF {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

// What a crossing decision asks the session to do.
namespace action {
struct Send {  // send on the session connection; counts as one forwarded event
  net::Message message;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Warp {  // move the local cursor, in this machine's screen pixels
  double x = 0;
  double y = 0;
  friend bool operator==(const Warp&, const Warp&) = default;
};
struct SetCapture {  // set or clear the capture's swallow flag
  bool on = false;
  friend bool operator==(const SetCapture&, const SetCapture&) = default;
};
struct Note {  // one line in the engine log
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
}  // namespace action

using SessionAction = std::variant<action::Send, action::Warp, action::SetCapture, action::Note>;
using SessionActions = std::vector<SessionAction>;

// The session's outgoing side as the actions need it; the session wraps its connection
// (and the write lock around it) in one of these.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual net::IoResult<void> send(const net::Message& message) = 0;
  // The most file or image data that one message should carry now (a slow connection asks for
  // smaller pieces, so that what is sent beside them waits behind less); 0 sets no limit of
  // its own.
  virtual std::size_t chunk_limit() const { return 0; }
};

// Everything that running actions touches.
struct SessionOutputs {
  MessageSender& sender;
  platform::InputCapture& capture;   // swallow flag and warps
  std::filesystem::path config_dir;  // where notes are logged
};

// A warp target as the pointer takes it: truncated toward zero, saturating at the limits
// of 32 bits, NaN as 0.
platform::ScreenPoint to_screen_point(PointF point);

// Runs the actions in order. A failed send stops the run and is returned; a failed warp is
// reported on the standard error stream and the run goes on.
net::IoResult<void> run_session_actions(SessionOutputs& out, std::span<const SessionAction> actions,
                                        std::string_view own_id, std::uint64_t& forwarded);

}  // namespace qx::engine
