#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qx::net {

// What went wrong in an engine or transport operation. Callers branch on the kind (a read
// time-out is WouldBlock or TimedOut, a refusal is ConnectionRefused); the text is English
// and goes to the log, where the status classifier looks for phrases such as "timed out".
enum class IoKind {
  PermissionDenied,
  TimedOut,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  BrokenPipe,
  Other,
  // Kinds of the operating system's socket errors.
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  NetworkUnreachable,
  HostUnreachable,
  Interrupted,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

// The kind's name for debug output ("TimedOut", "ConnectionRefused", ...).
std::string_view io_kind_name(IoKind kind);

// A read that ran into its time-out: blocking sockets report either kind, by platform.
inline bool is_timeout(const IoError& e) {
  return e.kind == IoKind::WouldBlock || e.kind == IoKind::TimedOut;
}

// An error of the operating system's socket layer (errno, or a Winsock code on Windows):
// the kind that the code maps to and the system's text followed by " (os error N)".
IoError os_error(int code);
IoError last_os_error();

}  // namespace qx::net
