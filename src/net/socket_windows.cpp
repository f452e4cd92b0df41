// The socket layer on Windows (Winsock 2), with the interface and error texts of the POSIX
// one: the handle is a SOCKET, errors are WSA codes, and time-outs are whole milliseconds.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/windows_support.h"
#include "core/winsock_ready.h"
#include "net/sockaddr_convert.h"
#include "net/socket.h"
#include "net/socket_common.h"

namespace qx::net {
namespace {

// SIO_IDEAL_SEND_BACKLOG_QUERY (_IOR('t', 123, ULONG)): how many bytes the connection should
// keep in flight. Not in every SDK's headers.
constexpr DWORD kIdealSendBacklogQuery = 0x4004747B;

SOCKET sock_of(NativeSocket s) {
  return static_cast<SOCKET>(s);
}

IoKind kind_of(int code) {
  switch (code) {
    case WSAEACCES:
      return IoKind::PermissionDenied;
    case WSAECONNREFUSED:
      return IoKind::ConnectionRefused;
    case WSAECONNRESET:
      return IoKind::ConnectionReset;
    case WSAECONNABORTED:
      return IoKind::ConnectionAborted;
    case WSAENOTCONN:
      return IoKind::NotConnected;
    case WSAEADDRINUSE:
      return IoKind::AddrInUse;
    case WSAEADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case WSAENETDOWN:
      return IoKind::NetworkDown;
    case WSAENETUNREACH:
      return IoKind::NetworkUnreachable;
    case WSAEHOSTUNREACH:
      return IoKind::HostUnreachable;
    case WSAESHUTDOWN:
      return IoKind::BrokenPipe;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      return IoKind::WouldBlock;
    case WSAETIMEDOUT:
      return IoKind::TimedOut;
    case WSAEINTR:
      return IoKind::Interrupted;
    case WSAEINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

std::string system_text(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text) {
    out = core::win::narrow(std::wstring_view(text, n));
    ::LocalFree(text);
  }
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? fmt::format("Windows socket error {}", code) : out;
}

// What POSIX keeps per open socket and Winsock does not tell: whether it is non-blocking and
// whether its reading side was shut down. Clones (try_clone) share the one SOCKET, counted
// here, because a shutdown must end a read that another thread blocks in on a clone, as it does
// on POSIX; a duplicated Winsock handle would not see it.
struct SocketState {
  int refs = 1;
  bool nonblocking = false;
  bool read_shut = false;
  // The send buffer that keeps unsent data small (0: the system's own), and the size last
  // given to the system.
  std::size_t unsent_limit = 0;
  std::size_t send_buffer = 0;
};
struct Table {
  std::mutex mu;
  std::map<SOCKET, SocketState> sockets;

  void add(SOCKET s) {
    std::lock_guard lock(mu);
    sockets[s] = SocketState{};
  }
  void clone(SOCKET s) {
    std::lock_guard lock(mu);
    ++sockets[s].refs;
  }
  // True when the last handle went and the socket is to be closed.
  bool release(SOCKET s) {
    std::lock_guard lock(mu);
    auto it = sockets.find(s);
    if (it == sockets.end()) return true;
    if (--it->second.refs > 0) return false;
    sockets.erase(it);
    return true;
  }
  void set_nonblocking(SOCKET s, bool on) {
    std::lock_guard lock(mu);
    sockets[s].nonblocking = on;
  }
  bool nonblocking(SOCKET s) {
    std::lock_guard lock(mu);
    auto it = sockets.find(s);
    return it != sockets.end() && it->second.nonblocking;
  }
  void shut_read(SOCKET s) {
    std::lock_guard lock(mu);
    sockets[s].read_shut = true;
  }
  bool read_shut(SOCKET s) {
    std::lock_guard lock(mu);
    auto it = sockets.find(s);
    return it != sockets.end() && it->second.read_shut;
  }
  void set_unsent_limit(SOCKET s, std::size_t bytes) {
    std::lock_guard lock(mu);
    sockets[s].unsent_limit = bytes;
    sockets[s].send_buffer = bytes;
  }
  // The send buffer the socket should have for an ideal send backlog (what the path needs in
  // flight, and the unsent limit on top), when it differs from the one it has; none for a
  // socket without an unsent limit.
  std::optional<std::size_t> send_buffer_for(SOCKET s, std::size_t backlog) {
    std::lock_guard lock(mu);
    auto it = sockets.find(s);
    if (it == sockets.end() || it->second.unsent_limit == 0) return std::nullopt;
    const std::size_t want = it->second.unsent_limit + backlog;
    if (want == it->second.send_buffer) return std::nullopt;
    it->second.send_buffer = want;
    return want;
  }
};
Table& table() {
  static Table t;
  return t;
}

// A time-out of a blocking socket comes back as WSAETIMEDOUT; callers look for "timed out",
// and a non-blocking socket keeps the plain would-block error.
IoError timeout_or_os_error(NativeSocket s, int code, std::string_view what) {
  if (code == WSAETIMEDOUT || (code == WSAEWOULDBLOCK && !table().nonblocking(sock_of(s)))) {
    return IoError{IoKind::TimedOut, fmt::format("{} timed out (os error {})", what, code)};
  }
  return os_error(code);
}

template <class GetName>
IoResult<SocketAddress> socket_name(NativeSocket s, GetName get) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (get(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(last_os_error());
  }
  auto a = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a) return io_fail(IoKind::InvalidInput, "socket address of an unknown family");
  return *a;
}

IoResult<void> set_timeout(NativeSocket s, int option,
                           std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = 0;  // 0: no time-out
  if (timeout) {
    if (timeout->count() <= 0) {
      return io_fail(IoKind::InvalidInput, "cannot set a 0 duration timeout");
    }
    ms = static_cast<DWORD>(std::min<long long>(timeout->count(), 0x7fffffff));
  }
  if (setsockopt(sock_of(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) !=
      0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> set_socket_nonblocking(NativeSocket s, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(sock_of(s), FIONBIO, &mode) != 0) return std::unexpected(last_os_error());
  table().set_nonblocking(sock_of(s), on);
  return {};
}

// An owned event object (WSACreateEvent makes the same kind as CreateEventW).
struct CloseEvent {
  void operator()(HANDLE event) const { ::CloseHandle(event); }
};
using Event = std::unique_ptr<std::remove_pointer_t<HANDLE>, CloseEvent>;

IoResult<Socket> new_socket(SocketAddress::Family family) {
  if (!core::winsock_ready()) return io_fail(IoKind::Other, "Windows sockets are unavailable");
  // WSA_FLAG_NO_HANDLE_INHERIT: child processes never hold the program's connections.
  const SOCKET s =
      ::WSASocketW(family == SocketAddress::Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM,
                   IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_os_error());
  table().add(s);
  return Socket(static_cast<NativeSocket>(s));
}

}  // namespace

IoError os_error(int code) {
  return IoError{kind_of(code), fmt::format("{} (os error {})", system_text(code), code)};
}

IoError last_os_error() {
  return os_error(::WSAGetLastError());
}

IoResult<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port) {
  if (!core::winsock_ready()) return io_fail(IoKind::Other, "Windows sockets are unavailable");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = ::GetAddrInfoW(core::win::wide(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return io_fail(IoKind::Other,
                   fmt::format("failed to lookup address information: {}", system_text(rc)));
  }
  std::vector<SocketAddress> out;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto a = from_sockaddr(ai->ai_addr)) {
      a->port = port;
      out.push_back(*a);
    }
  }
  ::FreeAddrInfoW(list);
  return out;
}

IoResult<bool> wait_readable(NativeSocket s, std::stop_token stop) {
  // WSAPoll waits on sockets alone; an event selected for the socket can be waited on beside
  // the stop's own event. Selecting it signals at once for a connection or data already there.
  const Event ready(::WSACreateEvent());
  const Event stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ready || !stopped) return std::unexpected(last_os_error());
  if (::WSAEventSelect(sock_of(s), ready.get(), FD_ACCEPT | FD_READ | FD_CLOSE) != 0) {
    return std::unexpected(last_os_error());
  }
  DWORD woke = WAIT_FAILED;
  DWORD wait_error = 0;
  {
    // Runs at once when the stop was requested before; gone before the event is closed.
    std::stop_callback wake(stop, [event = stopped.get()] { ::SetEvent(event); });
    const HANDLE events[] = {stopped.get(), ready.get()};
    woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woke == WAIT_FAILED) wait_error = ::GetLastError();
  }
  // Selecting made the socket non-blocking; it is given back as it was, and a connection
  // accepted from it inherits no selection.
  (void)::WSAEventSelect(sock_of(s), nullptr, 0);
  if (!table().nonblocking(sock_of(s))) {
    u_long blocking = 0;
    ::ioctlsocket(sock_of(s), FIONBIO, &blocking);
  }
  if (woke == WAIT_FAILED) return std::unexpected(os_error(static_cast<int>(wait_error)));
  return woke == WAIT_OBJECT_0 + 1;
}

void Socket::close() {
  if (handle_ != kInvalidSocket) {
    if (table().release(sock_of(handle_))) ::closesocket(sock_of(handle_));
    handle_ = kInvalidSocket;
  }
}

IoResult<Socket> Socket::connect(const SocketAddress& addr, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return io_fail(IoKind::InvalidInput, "cannot set a 0 duration timeout");
  auto sock = new_socket(addr.family);
  if (!sock) return sock;
  if (auto r = set_socket_nonblocking(sock->native(), true); !r) return std::unexpected(r.error());

  sockaddr_storage ss;
  const auto len = static_cast<int>(to_sockaddr(addr, ss));
  if (::connect(sock_of(sock->native()), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int started = ::WSAGetLastError();
    if (started != WSAEWOULDBLOCK) return std::unexpected(os_error(started));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return io_fail(IoKind::TimedOut, "connection timed out");
      // A refused connection shows as an error event, not as writability.
      WSAPOLLFD p{sock_of(sock->native()), POLLWRNORM, 0};
      const int n = ::WSAPoll(&p, 1, static_cast<INT>(left.count()));
      if (n < 0) return std::unexpected(last_os_error());
      if (n == 0) continue;  // the deadline check above reports it
      int err = 0;
      int err_len = sizeof err;
      if (getsockopt(sock_of(sock->native()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                     &err_len) != 0) {
        return std::unexpected(last_os_error());
      }
      if (err != 0) return std::unexpected(os_error(err));
      if ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLWRNORM) == 0) {
        return std::unexpected(os_error(WSAECONNREFUSED));
      }
      break;
    }
  }
  if (auto r = set_socket_nonblocking(sock->native(), false); !r) {
    return std::unexpected(r.error());
  }
  return sock;
}

IoResult<std::size_t> Socket::read(std::span<std::uint8_t> buf) {
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 0x7fffffff));
  const int n = ::recv(sock_of(handle_), reinterpret_cast<char*>(buf.data()), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = ::WSAGetLastError();
  // A shut-down read side reads as the end of the stream, as on POSIX, also for a read that
  // the shutdown cancelled.
  if (code == WSAESHUTDOWN ||
      ((code == WSA_OPERATION_ABORTED || code == WSAEINTR) && table().read_shut(handle_))) {
    return 0;
  }
  return std::unexpected(timeout_or_os_error(handle_, code, "read"));
}

IoResult<std::size_t> Socket::write(std::span<const std::uint8_t> buf) {
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 0x7fffffff));
  const int n = ::send(sock_of(handle_), reinterpret_cast<const char*>(buf.data()), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return std::unexpected(timeout_or_os_error(handle_, ::WSAGetLastError(), "write"));
}

IoResult<std::size_t> Socket::write_parts(std::span<const std::uint8_t> first,
                                          std::span<const std::uint8_t> second) {
  constexpr std::size_t kMaxPart = 0x7fffffff;
  const std::size_t first_len = std::min(first.size(), kMaxPart);
  // The second part follows only when the first goes whole.
  const std::size_t second_len = first_len == first.size() ? std::min(second.size(), kMaxPart) : 0;
  WSABUF parts[2];
  parts[0].len = static_cast<ULONG>(first_len);
  parts[0].buf = reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(first.data()));
  parts[1].len = static_cast<ULONG>(second_len);
  parts[1].buf = reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(second.data()));
  DWORD n = 0;
  if (::WSASend(sock_of(handle_), parts, second_len == 0 ? 1 : 2, &n, 0, nullptr, nullptr) != 0) {
    return std::unexpected(timeout_or_os_error(handle_, ::WSAGetLastError(), "write"));
  }
  return std::size_t{n};
}

IoResult<void> Socket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(handle_, SO_RCVTIMEO, timeout);
}

IoResult<void> Socket::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(handle_, SO_SNDTIMEO, timeout);
}

IoResult<void> Socket::set_nodelay(bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v),
                 sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> Socket::set_nonblocking(bool on) {
  return set_socket_nonblocking(handle_, on);
}

IoResult<void> Socket::limit_unsent(std::size_t bytes) {
  const int v = static_cast<int>(std::min<std::size_t>(bytes, 0x7fffffff));
  if (setsockopt(sock_of(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&v),
                 sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  table().set_unsent_limit(sock_of(handle_), static_cast<std::size_t>(v));
  return {};
}

IoResult<bool> Socket::wait_writable(std::chrono::milliseconds timeout) {
  // Winsock's send buffer also holds what is in flight: a buffer of the unsent limit alone
  // would let a long path carry only that much per round trip. The system tells how much the
  // connection should keep in flight (it grows with the path); the buffer follows it.
  ULONG backlog = 0;
  DWORD got = 0;
  if (::WSAIoctl(sock_of(handle_), kIdealSendBacklogQuery, nullptr, 0, &backlog, sizeof backlog,
                 &got, nullptr, nullptr) == 0) {
    if (auto size = table().send_buffer_for(sock_of(handle_), backlog)) {
      const int v = static_cast<int>(std::min<std::size_t>(*size, 0x7fffffff));
      (void)setsockopt(sock_of(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&v),
                       sizeof v);
    }
  }
  // Waited in slices: a shutdown by another thread shows at the next one even where the
  // system does not end a poll that already waits.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (table().read_shut(sock_of(handle_))) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{sock_of(handle_), POLLWRNORM, 0};
    const int n = ::WSAPoll(
        &p, 1, static_cast<INT>(std::clamp<std::int64_t>(left.count(), 0, kSlice.count())));
    if (n > 0) return true;
    if (n < 0) return std::unexpected(last_os_error());
    if (left <= kSlice) return false;
  }
}

IoResult<void> Socket::set_receive_buffer(std::size_t bytes) {
  const int v = static_cast<int>(std::min<std::size_t>(bytes, 0x7fffffff));
  if (setsockopt(sock_of(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&v),
                 sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> Socket::shutdown(ShutdownHow how) {
  const int h = how == ShutdownHow::Read    ? SD_RECEIVE
                : how == ShutdownHow::Write ? SD_SEND
                                            : SD_BOTH;
  if (how != ShutdownHow::Write) table().shut_read(sock_of(handle_));
  const int rc = ::shutdown(sock_of(handle_), h);
  // Winsock leaves a blocked read waiting after a shutdown; POSIX ends it. Cancelling the
  // socket's pending I/O ends it here too (it then reads as the end of the stream).
  if (how != ShutdownHow::Write) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(sock_of(handle_)), nullptr);
  }
  if (rc != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<Socket> Socket::try_clone() const {
  if (handle_ == kInvalidSocket) return io_fail(IoKind::InvalidInput, "no socket to clone");
  table().clone(sock_of(handle_));
  return Socket(handle_);
}

IoResult<SocketAddress> Socket::local_address() const {
  return socket_name(handle_, ::getsockname);
}

IoResult<SocketAddress> Socket::peer_address() const {
  return socket_name(handle_, ::getpeername);
}

IoResult<TcpListener> TcpListener::bind(const SocketAddress& addr) {
  auto sock = new_socket(addr.family);
  if (!sock) return std::unexpected(sock.error());
  // SO_REUSEADDR on Windows would let another socket take a port in use; exclusive use keeps
  // the port ours, and a port in TIME_WAIT can be bound again without it there.
  const int one = 1;
  if (setsockopt(sock_of(sock->native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  sockaddr_storage ss;
  const auto len = static_cast<int>(to_sockaddr(addr, ss));
  if (::bind(sock_of(sock->native()), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(sock_of(sock->native()), 128) != 0) return std::unexpected(last_os_error());
  return TcpListener(std::move(*sock));
}

IoResult<TcpListener::Accepted> TcpListener::accept() {
  for (;;) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const SOCKET s = ::accept(sock_of(socket_.native()), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s != INVALID_SOCKET) {
      // An accepted socket inherits the listener's non-blocking mode; connections are used
      // blocking, as on POSIX.
      table().add(s);
      Socket accepted(static_cast<NativeSocket>(s));
      u_long blocking = 0;
      ::ioctlsocket(s, FIONBIO, &blocking);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      auto peer = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
      return Accepted{std::move(accepted), peer.value_or(SocketAddress{})};
    }
    const int code = ::WSAGetLastError();
    // A connection that was reset while it waited in the queue is not the listener's fault.
    if (code == WSAEINTR || code == WSAECONNRESET || code == WSAECONNABORTED) continue;
    return std::unexpected(os_error(code));
  }
}

}  // namespace qx::net
