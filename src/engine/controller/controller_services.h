#pragma once

// What the controlling side takes from the program around it: the local keyboard and mouse,
// the account's device list and the LAN discovery table for finding a peer that moved, the
// relay bridge, and the add-ons of a live session. Each empty function is a service this
// program does not offer; the controller then does without it, as each member says.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_devices.h"
#include "core/local_machine.h"
#include "engine/controller/session_addons.h"
#include "net/discovery.h"
#include "net/io_error.h"
#include "platform/input_capture.h"

namespace qx::engine {

// What opening a relay bridge to an account device needs.
struct RelayBridgeRequest {
  std::filesystem::path config_dir;
  std::string api_base;
  std::string device_id;  // the account device id, without "acct-"
  std::string token;
  // The engine's stop flag: ends the wait for the peer early. May be null.
  const std::atomic<bool>* stop = nullptr;
};

// An open relay bridge: a loopback port that carries a session to the peer. Closed when
// dropped.
class RelayBridge {
 public:
  virtual ~RelayBridge() = default;
  virtual std::uint16_t port() const = 0;
  // "lan" when the bridge found a direct path, "relay" when it carries the session itself.
  virtual std::string path() const = 0;
  // What the status shows for a direct path found by the bridge.
  virtual std::string label() const = 0;
};

using AccountDeviceList = std::expected<std::vector<account::AccountDevice>, std::string>;

// The peer table of the LAN discovery that runs beside the engine. Discovery holds the
// announcement port while it runs, so the controller reads what it heard instead of listening
// itself, and tells it which machines are paired when a session learns more of one. Set and
// cleared by whoever starts and stops discovery; used from engine threads.
class DiscoveryTableSlot {
 public:
  // nullptr: discovery is off.
  void set(std::shared_ptr<net::PeerTable> table) {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
  }
  // The machines heard lately; none while discovery is off.
  std::optional<std::vector<net::DiscoveredPeer>> current() const {
    const auto table = get();
    if (!table) return std::nullopt;
    return table->current();
  }
  // Tells the running discovery, if any, which machines are paired.
  void set_paired(net::PairedPeers paired) const {
    if (const auto table = get()) table->set_paired(std::move(paired));
  }

 private:
  std::shared_ptr<net::PeerTable> get() const {
    std::lock_guard lock(mu_);
    return table_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<net::PeerTable> table_;
};

struct ControllerServices {
  // The local keyboard and mouse. Without one, sessions fail at their capture step.
  std::shared_ptr<platform::InputCapture> capture;
  // What this computer says of itself, for re-reading "settings.json" before each attempt.
  core::LocalMachine local;
  // The signed-in account's devices. Empty: healing goes straight to the LAN.
  std::function<AccountDeviceList()> account_devices;
  // The running LAN discovery; while it is off, healing listens for announcements on the
  // discovery port itself.
  DiscoveryTableSlot lan_discovery;
  // Opens a relay bridge for a peer recorded with the path "relay". Empty: such peers fail
  // with a plain explanation.
  std::function<net::IoResult<std::unique_ptr<RelayBridge>>(const RelayBridgeRequest&)>
      open_relay_bridge;
  // Clipboard sync and file transfer of one session. Empty: none.
  std::function<std::unique_ptr<SessionAddons>(SessionWriter& writer)> session_addons;
};

}  // namespace qx::engine
