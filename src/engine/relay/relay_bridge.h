#pragma once

// The controlling side's way to a peer on another network: a listener on the loopback interface
// that the ordinary session code connects to as if it were the peer, while behind it the bytes
// go over a direct TCP connection found with the relay's help or through the relay in sealed
// records. The session code never knows which path carries it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/controller/controller_services.h"
#include "engine/relay/relay_env.h"
#include "engine/relay/relay_pump.h"
#include "net/socket.h"

namespace qx::engine {

inline constexpr std::string_view kBridgePathDirect = "lan";
inline constexpr std::string_view kBridgePathRelay = "relay";
inline constexpr std::string_view kBridgeLabelDirect = "打洞直连";
inline constexpr std::string_view kBridgeLabelRelay = "经跨网络中继连接";
inline constexpr std::string_view kBridgePeerWaitText =
    "等对方上线超时：确认对方开着 Quorvex 并且已登录同一账号。";

// One open bridge. It serves exactly one local connection, the first accepted; its pump ends on
// its own when either end of the path closes. Closed when dropped.
class LoopbackRelayBridge final : public RelayBridge {
 public:
  LoopbackRelayBridge(std::string path, std::string label, net::SocketAddress local_address,
                      StopFlag stop, std::jthread pump);
  LoopbackRelayBridge(const LoopbackRelayBridge&) = delete;
  LoopbackRelayBridge& operator=(const LoopbackRelayBridge&) = delete;
  ~LoopbackRelayBridge() override { close(); }

  std::uint16_t port() const override { return local_address_.port; }
  // "lan" on the direct path, "relay" on the encrypted one.
  std::string path() const override { return path_; }
  std::string label() const override { return label_; }
  // "127.0.0.1" and the port the system gave.
  const net::SocketAddress& local_address() const { return local_address_; }

  // Sets the stop flag and waits for the pump (at most about one pump poll); a second call
  // only sets the flag.
  void close();

 private:
  std::string path_;
  std::string label_;
  net::SocketAddress local_address_;
  StopFlag stop_;
  std::jthread pump_;
};

// Authorises the relay session, meets the peer there, tries the direct path and otherwise runs
// the encrypted handshake; gives the serving bridge or a user text.
std::expected<std::unique_ptr<LoopbackRelayBridge>, std::string> open_relay_bridge(
    const RelayBridgeRequest& request, const RelayEnv& env);

inline void close_relay_bridge(LoopbackRelayBridge& bridge) {
  bridge.close();
}

// The controller's way of opening bridges with the relay environment of context as it is at
// each call. The context must outlive the function.
std::function<net::IoResult<std::unique_ptr<RelayBridge>>(const RelayBridgeRequest&)>
relay_bridge_opener(const EngineContext& context);

}  // namespace qx::engine
