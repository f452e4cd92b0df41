#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/io_error.h"
#include "net/socket.h"

namespace qx::net {

// One owned IPv4 datagram socket, blocking; closed on destruction. LAN discovery is its only
// user, so it speaks IPv4 alone.
class UdpSocket {
 public:
  struct Options {
    bool broadcast = false;   // may send to broadcast addresses
    bool reuse_port = false;  // other sockets with the option may bind the same port
  };

  // Binds to the address (port 0 picks a free one). A broadcast option that the system
  // refuses is ignored: such a socket still receives.
  static IoResult<UdpSocket> bind(const SocketAddress& addr, Options options);
  static IoResult<UdpSocket> bind(const SocketAddress& addr) { return bind(addr, Options{}); }

  IoResult<void> set_broadcast(bool on);
  // nullopt clears it; a receive that runs into it fails with kind TimedOut.
  IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return socket_.set_read_timeout(timeout);
  }

  IoResult<void> send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to);

  struct Datagram {
    std::size_t size = 0;
    SocketAddress from;
  };
  // The next datagram into buf. One longer than buf is consumed and reported as an error of
  // kind InvalidData, so a reader never acts on a cut line.
  IoResult<Datagram> recv_from(std::span<std::uint8_t> buf);

  IoResult<SocketAddress> local_address() const { return socket_.local_address(); }
  NativeSocket native() const { return socket_.native(); }

 private:
  explicit UdpSocket(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
};

}  // namespace qx::net
