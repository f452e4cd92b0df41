#pragma once

// What the controlling side takes from the program around it: the local keyboard and mouse,
// the account's device list and the LAN discovery table for finding a peer that moved, the
// relay bridge, and the add-ons of a live session. Each empty function is a service this
// program does not offer; the controller then does without it, as each member says.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_devices.h"
#include "core/local_machine.h"
#include "engine/session_addons.h"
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

struct ControllerServices {
  // The local keyboard and mouse. Without one, sessions fail at their capture step.
  std::shared_ptr<platform::InputCapture> capture;
  // What this computer says of itself, for re-reading "settings.json" before each attempt.
  core::LocalMachine local;
  // The signed-in account's devices. Empty: healing goes straight to the LAN.
  std::function<AccountDeviceList()> account_devices;
  // The running LAN discovery's current machines; none while discovery is off, in which case
  // healing listens for announcements on the discovery port itself.
  std::function<std::optional<std::vector<net::DiscoveredPeer>>()> lan_peers;
  // Opens a relay bridge for a peer recorded with the path "relay". Empty: such peers fail
  // with a plain explanation.
  std::function<net::IoResult<std::unique_ptr<RelayBridge>>(const RelayBridgeRequest&)>
      open_relay_bridge;
  // Clipboard sync and file transfer of one session. Empty: none.
  std::function<std::unique_ptr<SessionAddons>(SessionWriter& writer)> session_addons;
};

}  // namespace qx::engine
