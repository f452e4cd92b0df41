/*
 * Turns each IoKind into its enumerator's name for debug output.
 */
#include "net/io_error.h"

namespace qx::net {

// Each case returns the enumerator's own spelling, so a new kind needs its own case here.
std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::Other:
      return "Other";
    case IoKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoKind::NotConnected:
      return "NotConnected";
    case IoKind::AddrInUse:
      return "AddrInUse";
    case IoKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoKind::NetworkDown:
      return "NetworkDown";
    case IoKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoKind::HostUnreachable:
      return "HostUnreachable";
    case IoKind::Interrupted:
      return "Interrupted";
  }
  // The switch lists every enumerator and has no default, so only a value outside the enumeration,
  // such as an integer cast to IoKind, falls through to here and reads as Other.
  return "Other";
}

}  // namespace qx::net
