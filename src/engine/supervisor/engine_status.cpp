/*
 * Builds status records and turns them into the pretty JSON carried by the status file and the
 * status command.
 */
#include "engine/supervisor/engine_status.h"

#include "core/json.h"

namespace qx::engine {
namespace {

core::JsonValue text_or_null(const std::optional<std::string>& text) {
  // An unset field becomes JSON null rather than being left out, so every key is present in every
  // document.
  return text ? core::JsonValue(*text) : core::JsonValue(nullptr);
}

core::JsonValue number_or_null(const std::optional<std::uint64_t>& n) {
  return n ? core::JsonValue(*n) : core::JsonValue(nullptr);
}

}  // namespace

EngineStatus new_status(std::string_view phase) {
  EngineStatus status;
  status.phase = phase;
  return status;
}

std::string engine_status_json(const EngineStatus& status, const NetFigures& figures) {
  // Outside phase "connected", rtt_ms and pong_age_ms are null even when the figures hold a recent
  // sample.
  const bool connected = status.phase == phase::kConnected;
  return core::to_pretty_json(core::json_object({
      {"phase", status.phase},
      {"peer_id", text_or_null(status.peer_id)},
      {"peer_name", text_or_null(status.peer_name)},
      {"detail", status.detail},
      {"events", status.events},
      {"repair", status.repair},
      {"path", text_or_null(status.path)},
      {"controller", text_or_null(status.controller)},
      {"perm_hint", text_or_null(status.perm_hint)},
      {"rtt_ms", connected ? number_or_null(figures.rtt_ms) : core::JsonValue(nullptr)},
      {"pong_age_ms", connected ? number_or_null(figures.pong_age_ms) : core::JsonValue(nullptr)},
  }));
}

}  // namespace qx::engine
