#pragma once

// Helpers shared by the relay session tests: short limits, loopback socket pairs, and two
// devices signed in to a fake relay.

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "account/account_context.h"
#include "account/device_identity.h"
#include "account/session_store.h"
#include "core/bytes.h"
#include "engine/relay/relay_env.h"
#include "engine/support/stored_session.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_relay_server.h"
#include "net/relay_client.h"
#include "net/socket.h"
#include "platform/linux/posix_process_runner.h"

namespace qx::engine::testing {

// Relay limits short enough that no test waits through a real one.
inline RelaySessionTimings quick_relay_timings() {
  using std::chrono::milliseconds;
  RelaySessionTimings t;
  t.bridge_peer_wait = milliseconds(10000);
  t.responder_peer_window = milliseconds(300);
  t.handshake_limit = milliseconds(5000);
  t.punch_connect_timeout = milliseconds(1000);
  t.pump_poll = milliseconds(50);
  t.accept_poll = milliseconds(10);
  t.queue_full_retry = milliseconds(1);
  t.stop_watch_poll = milliseconds(20);
  t.responder_backoff = {milliseconds(30), milliseconds(60), milliseconds(90), milliseconds(120),
                         milliseconds(150)};
  t.backoff_slice = milliseconds(10);
  t.client.connect_limit = milliseconds(2000);
  t.client.welcome_limit = milliseconds(2000);
  t.client.close_grace = milliseconds(300);
  return t;
}

inline RelayEnv quick_relay_env(std::filesystem::path config_dir) {
  RelayEnv env;
  env.config_dir = std::move(config_dir);
  env.timings = quick_relay_timings();
  env.net.auth_verdict = std::chrono::milliseconds(2000);
  return env;
}

// Both ends of one loopback TCP connection.
inline std::pair<net::Socket, net::Socket> socket_pair() {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) throw std::runtime_error("bind: " + listener.error().text);
  auto client = net::Socket::connect(*listener->local_address(), std::chrono::seconds(5));
  if (!client) throw std::runtime_error("connect: " + client.error().text);
  auto accepted = listener->accept();
  if (!accepted) throw std::runtime_error("accept: " + accepted.error().text);
  return {std::move(*client), std::move(accepted->socket)};
}

// Reads until n bytes arrived, the peer closed, or a read failed (then fewer come back).
inline core::Bytes read_up_to(net::Socket& socket, std::size_t n) {
  (void)socket.set_read_timeout(std::chrono::seconds(10));
  core::Bytes out(n);
  std::size_t have = 0;
  while (have < n) {
    auto got = socket.read(std::span(out).subspan(have));
    if (!got || *got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// Whether the peer closed the socket (reads until its end, up to ten seconds).
inline bool closed_by_peer(net::Socket& socket) {
  (void)socket.set_read_timeout(std::chrono::seconds(10));
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = socket.read(buffer);
    if (!got) return got.error().kind == net::IoKind::ConnectionReset;
    if (*got == 0) return true;
  }
}

inline core::Bytes bytes_of(std::string_view text) {
  return core::Bytes(text.begin(), text.end());
}

// A fake relay with devices "dev-a" (token "tok-a") and "dev-b" (token "tok-b") paired.
struct RelayPair {
  RelayPair() {
    relay.add_device("tok-a", "dev-a", "dev-b");
    relay.add_device("tok-b", "dev-b", "dev-a");
  }
  net::RelayConn connect(std::string_view token, net::RelayConnectOptions options = {}) {
    options.timings = quick_relay_timings().client;
    auto conn = net::relay_connect(relay.url(), token, options);
    if (!conn) throw std::runtime_error("relay connect: " + conn.error().text);
    return std::move(*conn);
  }

  qx::testing::FakeRelayServer relay;
};

// One installation's account side over a configuration folder: signed in to the fake account
// service as email, with its device registered there.
struct AccountSide {
  AccountSide(const qx::testing::FakeAccountService& service, std::filesystem::path config_dir,
              std::string_view email = "ann@example.com")
      : context(std::make_shared<account::AccountContext>(std::move(config_dir), runner)) {
    device_id = store_signed_in_session(*context, email, service.session(email));
    service.control("POST", "/__control/devices",
                    {{"email", email},
                     {"device_id", device_id},
                     {"name", "pc-" + device_id.substr(0, 4)},
                     {"os", "linux"},
                     {"app_version", "0.2.15"},
                     {"lan_ip", ""}});
  }

  platform::PosixProcessRunner runner;
  std::shared_ptr<account::AccountContext> context;
  std::string device_id;
};

}  // namespace qx::engine::testing
