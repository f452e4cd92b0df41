/*
 * Builds the relay's JSON control messages as text and turns its incoming text messages into
 * sign-in results or RelayEvent values. Every incoming message first goes through
 * parse_relay_json, which caps nesting depth, and then its "type" picks the outcome. During
 * sign-in, sign_in_reply yields the welcome, keeps waiting, or fails. After sign-in,
 * relay_event_from_text maps known types to events and drops the rest.
 */
#include "net/relay_messages.h"

#include <fmt/core.h>

namespace qx::net {
namespace {

using nlohmann::json;

std::string text_of(const json& message, const char* key) {
  // Non-objects, missing keys and non-text values all read as an empty string, so
  // parse_relay_welcome never fails.
  if (!message.is_object()) return {};
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Thrown from the parse callback and kept apart from json::exception, so that its catch can name
// the depth limit.
struct TooDeep {};

// Compact; text that is not valid UTF-8 is mended rather than refused, so a send never throws.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool ends_relay_connection(const RelayEvent& event) {
  // Error keeps the connection up. An auth_failed error still ends it, because
  // relay_event_from_text turns that into Closed.
  return std::holds_alternative<relay_event::Replaced>(event) ||
         std::holds_alternative<relay_event::Closed>(event);
}

std::string relay_read_failed(std::string_view error_text) {
  return fmt::format("relay read failed: {}", error_text);
}

std::string relay_auth_text(std::string_view token) {
  // The default object orders its keys by bytes, which gives "token" before "type".
  return compact(json{{"type", "auth"}, {"token", token}});
}

std::string relay_signal_text(std::string_view to_device, const nlohmann::json& payload) {
  return compact(json{{"type", "signal"}, {"to_device", to_device}, {"payload", payload}});
}

std::expected<nlohmann::json, std::string> parse_relay_json(std::string_view text) {
  try {
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
        // Throwing aborts the parse before any deeper value is built.
        if (depth >= kMaxRelayJsonDepth) throw TooDeep{};
      }
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", kMaxRelayJsonDepth));
  }
}

std::optional<std::string_view> relay_message_type(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  // The view points into the message, so it is valid only while that json lives unchanged.
  return std::string_view(it->get_ref<const std::string&>());
}

std::string relay_error_code(const nlohmann::json& message) {
  if (message.is_object()) {
    const auto it = message.find("code");
    if (it != message.end() && it->is_string()) return it->get<std::string>();
  }
  return "error";
}

RelayWelcome parse_relay_welcome(const nlohmann::json& message) {
  return RelayWelcome{text_of(message, "device_id"), text_of(message, "peer_device_id"),
                      text_of(message, "observed_endpoint")};
}

std::expected<std::optional<RelayWelcome>, IoError> sign_in_reply(std::string_view text) {
  auto message = parse_relay_json(text);
  if (!message) return std::unexpected(IoError{IoKind::InvalidData, std::move(message.error())});
  const auto type = relay_message_type(*message);
  // A missing type compares unequal to both "error" and "welcome", so such a message just
  // continues the wait.
  if (type == "error") {
    return std::unexpected(
        IoError{IoKind::PermissionDenied,
                fmt::format("relay refused the connection: {}", relay_error_code(*message))});
  }
  if (type != "welcome") return std::nullopt;
  return parse_relay_welcome(*message);
}

IoError welcome_timeout(std::chrono::milliseconds limit) {
  // For example, 10000 ms gives "10s" and 1500 ms gives "1500ms".
  const std::string limit_text = limit.count() % 1000 == 0
                                     ? fmt::format("{}s", limit.count() / 1000)
                                     : fmt::format("{}ms", limit.count());
  return IoError{IoKind::TimedOut, fmt::format("relay gave no welcome within {}", limit_text)};
}

std::optional<RelayEvent> relay_event_from_text(std::string_view text) {
  auto message = parse_relay_json(text);
  if (!message) return std::nullopt;
  const auto type = relay_message_type(*message);
  if (!type) return std::nullopt;
  if (*type == "paired") return relay_event::Paired{};
  if (*type == "peer_gone") return relay_event::PeerGone{};
  if (*type == "replaced") return relay_event::Replaced{};
  if (*type == "signal") {
    const auto it = message->find("payload");
    if (it == message->end()) return std::nullopt;
    // The parsed message is discarded afterwards, so the payload is moved out rather than copied.
    return relay_event::Signal{std::move(*it)};
  }
  if (*type == "error") {
    std::string code = relay_error_code(*message);
    if (code == "auth_failed") return relay_event::Closed{std::string(kRelayAuthFailed)};
    return relay_event::Error{std::move(code)};
  }
  return std::nullopt;
}

}  // namespace qx::net
