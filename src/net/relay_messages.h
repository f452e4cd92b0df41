#pragma once

// The relay server's JSON control messages and what the relay connection delivers. Every text
// message is a JSON object with a "type"; this side writes compact JSON with the keys in
// ascending byte order, which the relay and the peer's side expect byte for byte.

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "net/io_error.h"

namespace qx::net {

// The relay's answer to the sign-in. A key that is missing or not a text reads as empty.
struct RelayWelcome {
  std::string device_id;
  std::string peer_device_id;     // signals are addressed to it
  std::string observed_endpoint;  // "ip:port" at which the relay sees this machine
  friend bool operator==(const RelayWelcome&, const RelayWelcome&) = default;
};

namespace relay_event {
// The peer is connected to the relay too.
struct Paired {
  friend bool operator==(const Paired&, const Paired&) = default;
};
// A binary message from the peer.
struct Data {
  core::Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
// The "payload" of a signal from the peer.
struct Signal {
  nlohmann::json payload;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct PeerGone {
  friend bool operator==(const PeerGone&, const PeerGone&) = default;
};
// This device signed in to the relay again elsewhere; the connection ends.
struct Replaced {
  friend bool operator==(const Replaced&, const Replaced&) = default;
};
// An error the relay reported after the sign-in; the connection stays up.
struct Error {
  std::string code;
  friend bool operator==(const Error&, const Error&) = default;
};
// The connection ended, with the reason.
struct Closed {
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace relay_event

using RelayEvent =
    std::variant<relay_event::Paired, relay_event::Data, relay_event::Signal, relay_event::PeerGone,
                 relay_event::Replaced, relay_event::Error, relay_event::Closed>;

// Whether the connection ends once this event has been delivered.
bool ends_relay_connection(const RelayEvent& event);

// The reasons of relay_event::Closed.
inline constexpr std::string_view kRelayClosedByServer = "relay closed the connection";
inline constexpr std::string_view kRelayPingFailed = "relay ping failed";
inline constexpr std::string_view kRelaySendFailed = "relay send failed";
inline constexpr std::string_view kRelayAuthFailed = "relay auth failed";
inline constexpr std::string_view kRelayIoThreadEnded = "relay io thread ended";
std::string relay_read_failed(std::string_view error_text);

// Keep-alive, sent as this fixed text.
inline constexpr std::string_view kRelayPingText = R"({"type":"ping"})";

// {"token":...,"type":"auth"}
std::string relay_auth_text(std::string_view token);
// {"payload":...,"to_device":...,"type":"signal"}
std::string relay_signal_text(std::string_view to_device, const nlohmann::json& payload);

// Relay JSON nested deeper than this is refused: a hostile relay could otherwise make later
// copies and comparisons of a payload recurse until the stack runs out.
inline constexpr int kMaxRelayJsonDepth = 64;

// Parses one text message; the error is the JSON reader's text.
std::expected<nlohmann::json, std::string> parse_relay_json(std::string_view text);

// The "type" of a message, when it is an object with a text "type".
std::optional<std::string_view> relay_message_type(const nlohmann::json& message);

// The "code" of an "error" message, or "error" when it is missing or not a text.
std::string relay_error_code(const nlohmann::json& message);

RelayWelcome parse_relay_welcome(const nlohmann::json& message);

// What a text message received while signing in means: the welcome; none for a message that
// is not about the sign-in (the wait goes on); or the relay's refusal ("relay refused the
// connection: {code}") or a message that is not JSON.
std::expected<std::optional<RelayWelcome>, IoError> sign_in_reply(std::string_view text);

// The sign-in that waited `limit` for the welcome: "relay gave no welcome within 10s".
IoError welcome_timeout(std::chrono::milliseconds limit);

// What a text message received after the sign-in delivers: none for messages that are not
// JSON objects with a known text "type" (they are ignored). An "error" with code
// "auth_failed" ends the connection as Closed with "relay auth failed".
std::optional<RelayEvent> relay_event_from_text(std::string_view text);

}  // namespace qx::net
