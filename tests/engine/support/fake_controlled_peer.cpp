/*
 * Plays the controlled side of one session on a background thread: the constructor binds a
 * loopback listener on a free port and starts serve, which accepts a single connection, follows
 * the script through Auth and the probe, then loops recording messages and counting Pings. A clone
 * of the accepted socket, guarded by send_mu_, is the one writer, so frames from the test thread's
 * send and hang_up and from the serving thread never interleave. received_ and pings_ change under
 * mu_, and each change notifies changed_ for the header's waits.
 */
#include "engine/support/fake_controlled_peer.h"

#include <gtest/gtest.h>

namespace qx::engine::testing {

FakeControlledPeer::FakeControlledPeer(Script script)
    : listener_(*net::TcpListener::bind(net::SocketAddress::loopback_v4(0))) {
  address_ = listener_.local_address()->to_string();
  thread_ = std::thread([this, script] { serve(script); });
}

FakeControlledPeer::~FakeControlledPeer() {
  hang_up();
  // Wakes an accept that never got its connection.
  (void)net::Socket::connect(*net::SocketAddress::parse(address_), std::chrono::seconds(1));
  // Joining needs serve to return: it does so when no connection comes, when the script ends it
  // early, or when conn_recv fails or reads the end.
  thread_.join();
}

void FakeControlledPeer::hang_up() {
  std::lock_guard lock(send_mu_);
  // Before a connection is accepted writer_ is empty and this does nothing.
  if (writer_) (void)writer_->shutdown(net::ShutdownHow::Write);
}

void FakeControlledPeer::send(const net::Message& message) {
  std::lock_guard lock(send_mu_);
  ASSERT_TRUE(writer_.has_value());
  const net::Bytes frame = net::encode_frame(message);
  ASSERT_TRUE(writer_->write_all(frame).has_value());
}

std::vector<net::Message> FakeControlledPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeControlledPeer::serve(Script script) {
  auto accepted = listener_.accept();
  if (!accepted) return;
  net::Conn conn = net::conn_new(std::move(accepted->socket));
  {
    std::lock_guard lock(send_mu_);
    // Published under send_mu_ so the test thread's send and hang_up never see a half-set writer.
    writer_ = *conn.socket.try_clone();
  }
  auto send = [&](const net::Message& m) {
    std::lock_guard lock(send_mu_);
    (void)writer_->write_all(net::encode_frame(m));
  };

  auto first = net::conn_recv(conn);
  // A first frame that is not Auth, a read error or the end of the stream ends serving with no
  // reply.
  if (!first || !*first || !std::holds_alternative<net::Auth>(**first)) return;
  if (script.reject) {
    send(net::AuthReject{*script.reject});
    return;
  }
  send(net::AuthOk{});
  auto probe = net::conn_recv(conn);
  if (!probe || !*probe || !std::holds_alternative<net::Probe>(**probe)) return;
  if (script.probe == ProbeReply::Ack) {
    // ProbeAck and the extra messages go out in one write so the controller gets them in one read;
    // with Silence neither branch sends.
    net::Bytes burst = net::encode_frame(net::ProbeAck{});
    for (const auto& m : script.with_probe_ack) {
      const net::Bytes frame = net::encode_frame(m);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    std::lock_guard lock(send_mu_);
    (void)writer_->write_all(burst);
  }
  if (script.probe == ProbeReply::Pong) send(net::Pong{});

  for (;;) {
    auto next = net::conn_recv(conn);
    if (!next || !*next) break;
    if (std::holds_alternative<net::Ping>(**next)) {
      // Pings are counted even after go_silent, so wait_for_pings still sees them.
      if (!silent_) send(net::Pong{});
      {
        std::lock_guard lock(mu_);
        ++pings_;
      }
      changed_.notify_all();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(**next));
    }
    changed_.notify_all();
  }
  changed_.notify_all();
}

}  // namespace qx::engine::testing
