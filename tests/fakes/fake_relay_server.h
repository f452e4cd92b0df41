#pragma once

// A relay server on a free loopback port, for as long as this object lives: it signs devices in
// by token, tells each who its peer is, reports the peer present and gone, forwards signals and
// binary messages between the two, and replaces a device that signs in twice. Tests can also
// script what a device's connection receives, stop reading from it, and look at what it sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "fakes/self_signed_cert.h"

namespace qx::testing {

// One message the fake sends or a device sent.
struct FakeRelayMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the binary payload's bytes

  static FakeRelayMessage text(std::string t) { return {Kind::Text, std::move(t)}; }
  static FakeRelayMessage binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  static FakeRelayMessage close() { return {Kind::Close, {}}; }
};

struct FakeRelayOptions {
  // Serves "wss" with this certificate; plain "ws" without.
  std::optional<SelfSignedCert> tls;
  // Accepts TCP connections but never answers the WebSocket handshake.
  bool stall_handshake = false;
  // Keeps signals addressed to a device that is not connected and delivers them when it signs
  // in, after its welcome and before "paired"; without it they are dropped.
  bool hold_signals = false;
};

class FakeRelayServer {
 public:
  explicit FakeRelayServer(FakeRelayOptions options = {});
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  std::uint16_t port() const;
  // "ws://<host>:<port>/relay/", or "wss://..." when serving TLS.
  std::string url(std::string_view host = "127.0.0.1") const;

  // An "auth" with token signs device_id in, with peer_device_id as its peer. Unknown tokens
  // get {"type":"error","code":"auth_failed"} and the connection is closed.
  // observed_endpoint, when given, replaces the client's own address in the welcome (a device
  // seen by the relay at another machine's address).
  void add_device(std::string token, std::string device_id, std::string peer_device_id,
                  std::optional<std::string> observed_endpoint = std::nullopt);
  // Replaces the answer to every later sign-in (normally the welcome) by these messages; the
  // device still counts as signed in unless a Close is among them.
  void script_sign_in(std::vector<FakeRelayMessage> replies);

  // Sends to a signed-in device's connection; false when it is not connected.
  bool send(std::string_view device_id, FakeRelayMessage message);
  // Stops or resumes reading that device's messages (its sends then back up in the socket).
  bool pause_reading(std::string_view device_id, bool paused);
  // Closes the device's TCP connection at once, without a closing handshake (a relay that
  // crashed or a network that dropped it).
  bool drop(std::string_view device_id);
  bool connected(std::string_view device_id) const;
  // Bytes of messages for the device that the fake has not yet handed to its socket: what
  // waits because the device reads slower than it is sent to.
  std::size_t unsent_bytes(std::string_view device_id) const;

  // Everything the device sent after its "auth", in order, across its connections.
  std::vector<FakeRelayMessage> received(std::string_view device_id) const;
  // Payload bytes of binary messages received from the device.
  std::size_t binary_bytes(std::string_view device_id) const;
  // The "auth" texts the fake was sent, in order.
  std::vector<std::string> sign_ins() const;

  // Waits until pred holds on the fake (checked after every change), at most limit.
  bool wait_until(const std::function<bool(const FakeRelayServer&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::testing
