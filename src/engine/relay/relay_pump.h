#pragma once

// A session carried through the relay: the handshake in which both sides announce their nonce
// prefixes, and the two pumps that move bytes between a loopback connection and the relay in
// sealed records. The bridge of the controlling side and the responder of the controlled side
// both use them; on either side the loopback connection carries an ordinary peer session.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "engine/relay/relay_env.h"
#include "net/relay_client.h"
#include "net/relay_crypto.h"
#include "net/socket.h"

namespace qx::engine {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The receive buffer of a pump's local connection: what the session has written and the pump
// not yet taken. Kept small, so that on a slow path the session's data waits in the session's
// own socket, where input goes ahead of file data.
inline constexpr std::size_t kPumpReceiveBuffer = 16'384;

// Sends the own handshake frame and takes the peer's: first from the binary messages collected
// while waiting for the peer (a peer already present may have sent it then), else from the
// relay within the handshake limit. A peer prefix already accepted for this pair (a recorded
// session played back) is refused. Gives both halves of the session's crypto, or a user text.
std::expected<net::RelayCrypto, std::string> relay_handshake(const net::RelayConn& relay,
                                                             const net::RelayKey& key,
                                                             std::vector<core::Bytes> collected,
                                                             const RelayEnv& env);

// The first connection to listener, polling every accept_poll until stop is set (then none).
// The connection is blocking, with TCP_NODELAY and the pump's receive buffer. Any accept error
// other than "none yet" gives none.
std::optional<net::Socket> accept_loopback(net::TcpListener& listener,
                                           const std::atomic<bool>& stop,
                                           std::chrono::milliseconds accept_poll);

// Relay to local: opens the peer's records and writes their plaintext to local, while a second
// thread (relay_pump_outbound) seals what local sends. The peer's prefix is remembered for the
// pair of `key` once its first record opens; a prefix that another session remembered meanwhile
// drops the stream before anything is delivered. Returns once the stream has ended: either end
// closed, a record failed to open, the relay reported the peer gone, replaced or closed, or stop
// was set. The relay connection is closed and both keys are wiped on the way out.
void relay_pump_inbound(net::Socket local, std::shared_ptr<net::RelayConn> relay,
                        net::RelayCrypto crypto, const net::RelayKey& key, const StopFlag& stop,
                        const RelayEnv& env);

// Local to relay: one sealed record per read of local, retrying a record that the relay's full
// queue refused until it is taken or stop is set. Nothing more is read from local while the
// relay's queue holds a record: on a slow relay the session's data waits in its own socket,
// where input goes ahead of file data.
void relay_pump_outbound(net::Socket local, std::shared_ptr<net::RelayConn> relay,
                         net::RelaySealer sealing, const StopFlag& stop, const RelayEnv& env);

// The thread body of a bridge on the encrypted path: serves the first connection to listener
// with the pumps. The listener is closed once that connection is accepted, so no later one is
// left waiting; nobody connecting before stop ends it with the relay connection released.
void relay_crypto_pump(net::TcpListener listener, std::shared_ptr<net::RelayConn> relay,
                       net::RelayCrypto crypto, net::RelayKey key, StopFlag stop, RelayEnv env);

// User texts of the handshake.
inline constexpr std::string_view kHandshakeNoRandomText = "加密握手失败：取不到系统随机数";
inline constexpr std::string_view kHandshakePeerGoneText = "对方在加密握手前断开了";
inline constexpr std::string_view kHandshakeReplacedText =
    "本机在别处打开了新的连接，这个连接被顶替了";
inline constexpr std::string_view kHandshakeTimedOutText = "等对方完成加密握手超时";

}  // namespace qx::engine
