#pragma once

// The controlled side of a session as a controller session sees it, scripted: it accepts one
// connection on a loopback port, answers Auth and the probe as told, then records what
// arrives and answers Pings until told otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/auth.h"
#include "net/conn.h"
#include "net/socket.h"

namespace qx::engine::testing {

enum class ProbeReply { Ack, Pong, Silence };

struct PeerScript {
  std::optional<std::uint8_t> reject;  // refuse Auth with this reason
  ProbeReply probe = ProbeReply::Ack;
  // Sent in the same write as ProbeAck, so that they reach the controller in one read.
  std::vector<net::Message> with_probe_ack;
};

class FakeControlledPeer {
 public:
  using Script = PeerScript;
  FakeControlledPeer() : FakeControlledPeer(PeerScript{}) {}
  explicit FakeControlledPeer(PeerScript script);
  ~FakeControlledPeer();

  std::string address() const { return address_; }

  // Stops answering Pings (the connection stays open).
  void go_silent() { silent_ = true; }
  // Closes this side of the connection, the way a peer whose session ended does: the
  // controller reads the end while its own sends still go through.
  void hang_up();
  // Sends one message to the controller.
  void send(const net::Message& message);

  // What arrived after the probe, Pings left out.
  std::vector<net::Message> received() const;
  std::size_t pings() const { return pings_.load(); }
  // Waits until at least n Pings arrived; false after a generous deadline.
  bool wait_for_pings(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pings_.load() >= n; });
  }
  // Waits until pred(received()) holds; false after a generous deadline.
  template <class Pred>
  bool wait_until(Pred pred) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(received_); });
  }

 private:
  void serve(Script script);

  net::TcpListener listener_;
  std::string address_;
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> pings_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<net::Message> received_;
  std::optional<net::Conn> conn_;
  std::mutex send_mu_;
  std::optional<net::Socket> writer_;
  std::thread thread_;
};

}  // namespace qx::engine::testing
