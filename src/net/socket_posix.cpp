// The socket layer on POSIX systems. A Winsock version sits beside it with the same
// interface; the differences it absorbs are the handle type, error codes and time-out units.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/sockaddr_convert.h"
#include "net/socket.h"
#include "net/socket_common.h"

namespace qx::net {
namespace {

// Every descriptor kept in a NativeSocket came from an int, so narrowing it back loses nothing.
int fd_of(NativeSocket s) {
  return static_cast<int>(s);
}

// EINPROGRESS counts as WouldBlock, so an unfinished non-blocking connect reads as a retry case;
// any errno not listed becomes Other.
IoKind kind_of(int code) {
  switch (code) {
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case EPIPE:
      return IoKind::BrokenPipe;
    // Where EWOULDBLOCK equals EAGAIN, a second case label with the same value would not compile,
    // hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return IoKind::WouldBlock;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case EINVAL:
      return IoKind::InvalidInput;
    default:
      return IoKind::Other;
  }
}

// glibc offers the GNU strerror_r (returns the text), other libcs the XSI one (fills buf).
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  // The XSI form: a result of 0 means buf holds the text, and any failure code falls back to a
  // fixed text. The return type of strerror_r picks this overload or the next one.
  return rc == 0 ? buf : "Unknown error";
}
// The GNU form: the returned pointer may point to a static string rather than to buf, so it is
// used as given.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) {
  return text;
}

// Both names are tested because some systems give them different values.
bool is_would_block(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

// A time-out of a blocking socket comes back from the kernel as "try again"; callers look
// for "timed out", and a non-blocking socket keeps the plain would-block error. The mode is
// asked of the descriptor, since clones of a socket share it.
IoError timeout_or_os_error(int fd, int code, std::string_view what) {
  // If fcntl fails (flags -1), the socket counts as non-blocking and the plain OS error is kept.
  // Example: a blocking read whose SO_RCVTIMEO expires gets EAGAIN and becomes TimedOut "read
  // timed out (os error N)".
  const int flags = fcntl(fd, F_GETFL);
  if (is_would_block(code) && flags >= 0 && (flags & O_NONBLOCK) == 0) {
    return IoError{IoKind::TimedOut, fmt::format("{} timed out (os error {})", what, code)};
  }
  return os_error(code);
}

// GetName is getsockname or getpeername, which take the same arguments. An address of any family
// other than IPv4 and IPv6 becomes InvalidInput.
template <class GetName>
IoResult<SocketAddress> socket_name(NativeSocket s, GetName get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(last_os_error());
  }
  auto a = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a) return io_fail(IoKind::InvalidInput, "socket address of an unknown family");
  return *a;
}

// Milliseconds are split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. For
// nullopt, tv stays all zero, which the kernel reads as no time-out.
IoResult<void> set_timeout(NativeSocket s, int option,
                           std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0) {
      return io_fail(IoKind::InvalidInput, "cannot set a 0 duration timeout");
    }
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (setsockopt(fd_of(s), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Only the O_NONBLOCK bit changes, and the set call is skipped when the bit is already as wanted.
IoResult<void> set_fd_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(last_os_error());
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(last_os_error());
  return {};
}

// SOCK_CLOEXEC closes the descriptor in programs started by exec. The Socket owns the descriptor
// at once, so each later early return closes it.
IoResult<Socket> new_socket(SocketAddress::Family family) {
  const int fd = ::socket(family == SocketAddress::Family::V4 ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return Socket(fd);
}

}  // namespace

// The type of strerror_r's result selects the strerror_text overload. The text then gets the
// number appended, as in "... (os error N)".
IoError os_error(int code) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
  return IoError{kind_of(code), fmt::format("{} (os error {})", text, code)};
}

// Reads errno, so it must be called right after the call that failed, before anything else can
// overwrite errno.
IoError last_os_error() {
  return os_error(errno);
}

// The lookup asks for no service, so the port is set on each result afterwards. SOCK_STREAM keeps
// each address from repeating once per socket type. Entries of other families are skipped, so the
// result can be empty and still count as success. For EAI_SYSTEM the cause is in errno.
IoResult<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(last_os_error());
    return io_fail(IoKind::Other,
                   fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto a = from_sockaddr(ai->ai_addr)) {
      a->port = port;
      out.push_back(*a);
    }
  }
  freeaddrinfo(list);
  return out;
}

// A fresh eventfd on each call carries the stop into poll beside the socket. poll waits with no
// limit and is restarted after EINTR.
IoResult<bool> wait_readable(NativeSocket s, std::stop_token stop) {
  const int stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopped < 0) return std::unexpected(last_os_error());
  bool readable = false;
  int error = 0;
  {
    // Runs at once when the stop was requested before; gone before the descriptor is closed.
    std::stop_callback wake(stop, [stopped] { (void)::eventfd_write(stopped, 1); });
    pollfd fds[] = {{fd_of(s), POLLIN, 0}, {stopped, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) >= 0) break;
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    // An event on fds[1] means a stop, which wins even when the socket is ready too. Any event on
    // the socket counts as readable, POLLERR and POLLHUP included, so the caller's accept or read
    // reports the fault.
    readable = error == 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
  ::close(stopped);
  if (error != 0) return std::unexpected(os_error(error));
  return readable;
}

// Resetting the handle makes a second close, or the destructor after close, do nothing. The result
// of ::close is not checked.
void Socket::close() {
  if (handle_ != kInvalidSocket) {
    ::close(fd_of(handle_));
    handle_ = kInvalidSocket;
  }
}

// The connect runs non-blocking so that the wait can be bounded, and blocking mode comes back
// before the socket is returned. An immediate success skips the wait. On each error return, sock
// closes the descriptor.
IoResult<Socket> Socket::connect(const SocketAddress& addr, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return io_fail(IoKind::InvalidInput, "cannot set a 0 duration timeout");
  auto sock = new_socket(addr.family);
  if (!sock) return sock;
  const int fd = fd_of(sock->native());
  if (auto r = set_fd_nonblocking(fd, true); !r) return std::unexpected(r.error());

  sockaddr_storage ss;
  const auto len = static_cast<socklen_t>(to_sockaddr(addr, ss));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS means the handshake has started; the result is known once poll reports the
    // socket writable.
    if (errno != EINPROGRESS) return std::unexpected(last_os_error());
    // The deadline is fixed once, so retries after EINTR or an early wake do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // ceil turns 0.3 ms left into 1 ms, so poll never gets 0 while time remains and the loop
      // does not spin.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return io_fail(IoKind::TimedOut, "connection timed out");
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) continue;  // the deadline check above reports it
      // SO_ERROR holds the outcome of the handshake, such as ECONNREFUSED; 0 means connected.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
        return std::unexpected(last_os_error());
      }
      if (err != 0) return std::unexpected(os_error(err));
      break;
    }
  }
  if (auto r = set_fd_nonblocking(fd, false); !r) return std::unexpected(r.error());
  return sock;
}

// recv returns 0 for the peer's orderly close, and also for an empty buf. An EINTR from a signal
// restarts the call, so Interrupted never comes out of here.
IoResult<std::size_t> Socket::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(timeout_or_os_error(fd_of(handle_), errno, "read"));
  }
}

// A partial count is returned as it is; write_all loops for the rest.
IoResult<std::size_t> Socket::write(std::span<const std::uint8_t> buf) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not a SIGPIPE.
    const ssize_t n = ::send(fd_of(handle_), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(timeout_or_os_error(fd_of(handle_), errno, "write"));
  }
}

// msg_iovlen is 1 when second is empty, so no empty entry is passed. sendmsg fills first before
// second, which matches the counting in write_all_gathered. const_cast is needed because iovec
// holds a non-const pointer.
IoResult<std::size_t> Socket::write_parts(std::span<const std::uint8_t> first,
                                          std::span<const std::uint8_t> second) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = second.empty() ? 1 : 2;
  for (;;) {
    // MSG_NOSIGNAL: as in write.
    const ssize_t n = ::sendmsg(fd_of(handle_), &message, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(timeout_or_os_error(fd_of(handle_), errno, "write"));
  }
}

IoResult<void> Socket::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(handle_, SO_RCVTIMEO, timeout);
}

IoResult<void> Socket::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(handle_, SO_SNDTIMEO, timeout);
}

IoResult<void> Socket::set_nodelay(bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

IoResult<void> Socket::set_nonblocking(bool on) {
  return set_fd_nonblocking(fd_of(handle_), on);
}

// setsockopt takes an int, so a larger size is clamped to 0x7fffffff. Where the headers lack
// TCP_NOTSENT_LOWAT, the call succeeds and sets nothing, and wait_writable then waits only on the
// ordinary send buffer.
IoResult<void> Socket::limit_unsent(std::size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
  const int v = static_cast<int>(std::min<std::size_t>(bytes, 0x7fffffff));
  if (setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
#else
  (void)bytes;
#endif
  return {};
}

// The deadline is fixed once. Time left below zero is clamped to 0, so poll returns at once and a
// zero timeout polls once without waiting. POLLERR and POLLHUP also make n positive, so they count
// as writable.
IoResult<bool> Socket::wait_writable(std::chrono::milliseconds timeout) {
  // With the unsent low-water mark, the system reports the socket writable only once the
  // unsent data has fallen below it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_of(handle_), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

// setsockopt takes an int, so a larger size is clamped. The kernel may round or scale the size it
// keeps.
IoResult<void> Socket::set_receive_buffer(std::size_t bytes) {
  const int v = static_cast<int>(std::min<std::size_t>(bytes, 0x7fffffff));
  if (setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// shutdown acts on the connection, not the descriptor, so it holds for every clone made by
// try_clone.
IoResult<void> Socket::shutdown(ShutdownHow how) {
  const int h = how == ShutdownHow::Read    ? SHUT_RD
                : how == ShutdownHow::Write ? SHUT_WR
                                            : SHUT_RDWR;
  if (::shutdown(fd_of(handle_), h) != 0) return std::unexpected(last_os_error());
  return {};
}

// F_DUPFD_CLOEXEC gives a second descriptor on the same socket with close-on-exec set. Each Socket
// closes its own descriptor, and the connection stays open until the last one is closed.
IoResult<Socket> Socket::try_clone() const {
  const int fd = fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return Socket(fd);
}

IoResult<SocketAddress> Socket::local_address() const {
  return socket_name(handle_, ::getsockname);
}

IoResult<SocketAddress> Socket::peer_address() const {
  return socket_name(handle_, ::getpeername);
}

// SO_REUSEADDR must be set before bind for it to apply. The backlog of 128 bounds the connections
// that wait for accept. On each error return, sock closes the descriptor.
IoResult<TcpListener> TcpListener::bind(const SocketAddress& addr) {
  auto sock = new_socket(addr.family);
  if (!sock) return std::unexpected(sock.error());
  const int fd = fd_of(sock->native());
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  sockaddr_storage ss;
  const auto len = static_cast<socklen_t>(to_sockaddr(addr, ss));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd, 128) != 0) return std::unexpected(last_os_error());
  return TcpListener(std::move(*sock));
}

// accept4 sets close-on-exec as the socket is made. A peer of an unknown family becomes a default
// SocketAddress. Errors skip the time-out mapping, so a non-blocking listener with nothing queued
// gives WouldBlock.
IoResult<TcpListener::Accepted> TcpListener::accept() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(fd_of(socket_.native()), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(fd);
      auto peer = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
      return Accepted{std::move(s), peer.value_or(SocketAddress{})};
    }
    // A connection that was reset while it waited in the queue is not the listener's fault.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(os_error(errno));
  }
}

}  // namespace qx::net

#endif  // _WIN32
