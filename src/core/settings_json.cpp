/*
 * Converts Settings to and from the JSON value type. Writing emits every field in a fixed order
 * and leaves unset optional machine members out. Reading starts from default_settings and
 * overwrites only members whose JSON type matches, so a missing or wrongly typed value keeps its
 * default instead of failing. clamp_u32 and finite_or_zero bring numbers into a field's range, and
 * read_list keeps a list's default unless at least one element parses.
 */
#include "core/settings_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace qx::core {
namespace {

// Clamped to 0 … 4294967295, then truncated toward zero: -3 gives 0, 12.9 gives 12.
std::uint32_t clamp_u32(double n) {
  // kMax is 4294967295.0, which a double holds exactly, so n >= kMax catches every value too large
  // for the cast. NaN is tested first because any comparison with NaN is false.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (std::isnan(n) || n <= 0) return 0;
  if (n >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

// Only an overflowing number text yields a non-finite coordinate, and JSON cannot write one
// back: a canvas position at infinity would lose its machine on the next load, so it reads
// (and writes) as 0.
double finite_or_zero(double n) {
  return std::isfinite(n) ? n : 0;
}

// The field stays unchanged when the key is missing or holds another JSON type; "autostart": "yes"
// keeps true.
void read_bool(const JsonValue& group, std::string_view key, bool& field) {
  if (const JsonValue* v = group.find(key)) {
    if (auto b = v->as_bool()) field = *b;
  }
}

void read_string(const JsonValue& group, std::string_view key, std::string& field) {
  if (const JsonValue* v = group.find(key)) {
    if (const std::string* s = v->as_string()) field = *s;
  }
}

void read_u32(const JsonValue& group, std::string_view key, std::uint32_t& field) {
  if (const JsonValue* v = group.find(key)) {
    if (auto n = v->as_number()) field = clamp_u32(*n);
  }
}

// Unlike read_string, this gives none for a missing or non-string member, so the caller can tell
// an absent member from a present one.
std::optional<std::string> string_member(const JsonValue& json, std::string_view key) {
  const JsonValue* v = json.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

std::optional<double> number_member(const JsonValue& json, std::string_view key) {
  const JsonValue* v = json.find(key);
  return v ? v->as_number() : std::nullopt;
}

// A list member replaces the defaults only when at least one of its entries is valid.
template <class T, class Parse>
void read_list(const JsonValue& json, std::string_view key, Parse parse, std::vector<T>& field) {
  const JsonValue* v = json.find(key);
  if (!v || !v->is_array()) return;
  // A bad element is dropped rather than fatal: a machines array with one valid entry and one
  // entry whose id is a number yields a one-entry list. An array with no valid entry, empty
  // included, leaves the defaults.
  std::vector<T> valid;
  for (const JsonValue& element : *v->as_array()) {
    if (auto item = parse(element)) valid.push_back(std::move(*item));
  }
  if (!valid.empty()) field = std::move(valid);
}

JsonValue machine_to_json(const Machine& m) {
  JsonValue::Object members = {
      {"id", m.id},
      {"name", m.name},
      {"os", m.os},
      {"role", m.role},
      {"resolution", JsonValue::Array{m.resolution.width, m.resolution.height}},
      {"x", finite_or_zero(m.x)},
      {"y", finite_or_zero(m.y)},
  };
  // Optional members are written only when set, so a reload reads them as none again.
  if (m.addr) members.push_back({"addr", *m.addr});
  if (m.token) members.push_back({"token", *m.token});
  if (m.path) members.push_back({"path", *m.path});
  if (m.install_id) members.push_back({"install_id", *m.install_id});
  // A size override is only meaningful with both sides set.
  const double w = finite_or_zero(m.w);
  const double h = finite_or_zero(m.h);
  // When either side is zero or negative, neither side is written, so both read back as 0 (not
  // set).
  if (w > 0 && h > 0) {
    members.push_back({"w", w});
    members.push_back({"h", h});
  }
  // on_canvas is always written, including when it is true.
  members.push_back({"on_canvas", m.on_canvas});
  return json_object(std::move(members));
}

}  // namespace

// The member order here is the order of the members in settings.json.
JsonValue settings_to_json(const Settings& s) {
  JsonValue::Array hotkeys;
  for (const Hotkey& h : s.hotkeys)
    hotkeys.push_back(json_object({{"id", h.id}, {"keys", h.keys}}));
  JsonValue::Array machines;
  for (const Machine& m : s.machines)
    machines.push_back(machine_to_json(m));

  const auto& g = s.general;
  const auto& a = s.appearance;
  const auto& c = s.crossing;
  const auto& b = s.clipboard;
  return json_object({
      {"version", s.version},
      {"install_id", s.install_id},
      {"self_id", s.self_id},
      {"general", json_object({{"autostart", g.autostart},
                               {"close_behavior", g.close_behavior},
                               {"auto_reconnect", g.auto_reconnect},
                               {"auto_update", g.auto_update},
                               {"discovery", g.discovery},
                               {"discoverable", g.discoverable}})},
      {"appearance", json_object({{"theme", a.theme},
                                  {"language", a.language},
                                  {"floatbar", a.floatbar},
                                  {"float_window", a.float_window}})},
      {"crossing", json_object({{"enabled", c.enabled},
                                {"dwell_ms", c.dwell_ms},
                                {"block_corners", c.block_corners},
                                {"swap_cmd_win", c.swap_cmd_win},
                                {"wheel", c.wheel},
                                {"locked", c.locked}})},
      {"clipboard", json_object({{"sync_text", b.sync_text},
                                 {"sync_files", b.sync_files},
                                 {"sync_image", b.sync_image},
                                 {"limit_bytes", b.limit_bytes},
                                 {"history_count", b.history_count}})},
      {"hotkeys", std::move(hotkeys)},
      {"machines", std::move(machines)},
  });
}

Settings settings_from_json(const JsonValue& json, const LocalMachine& local) {
  // Starting from the defaults keeps this computer's machine in the list unless a machines array
  // with at least one valid entry replaces it.
  Settings s = default_settings(local);
  read_u32(json, "version", s.version);
  read_string(json, "install_id", s.install_id);
  read_string(json, "self_id", s.self_id);

  // A group that is not an object has no members, so every field keeps its default.
  if (const JsonValue* g = json.find("general")) {
    read_bool(*g, "autostart", s.general.autostart);
    read_string(*g, "close_behavior", s.general.close_behavior);
    read_bool(*g, "auto_reconnect", s.general.auto_reconnect);
    read_bool(*g, "auto_update", s.general.auto_update);
    read_bool(*g, "discovery", s.general.discovery);
    read_bool(*g, "discoverable", s.general.discoverable);
  }
  if (const JsonValue* a = json.find("appearance")) {
    read_string(*a, "theme", s.appearance.theme);
    read_string(*a, "language", s.appearance.language);
    read_string(*a, "floatbar", s.appearance.floatbar);
    read_bool(*a, "float_window", s.appearance.float_window);
  }
  if (const JsonValue* c = json.find("crossing")) {
    read_bool(*c, "enabled", s.crossing.enabled);
    read_u32(*c, "dwell_ms", s.crossing.dwell_ms);
    read_bool(*c, "block_corners", s.crossing.block_corners);
    read_bool(*c, "swap_cmd_win", s.crossing.swap_cmd_win);
    read_string(*c, "wheel", s.crossing.wheel);
    read_bool(*c, "locked", s.crossing.locked);
  }
  if (const JsonValue* b = json.find("clipboard")) {
    read_bool(*b, "sync_text", s.clipboard.sync_text);
    read_bool(*b, "sync_files", s.clipboard.sync_files);
    read_bool(*b, "sync_image", s.clipboard.sync_image);
    read_u32(*b, "limit_bytes", s.clipboard.limit_bytes);
    read_u32(*b, "history_count", s.clipboard.history_count);
  }
  // A hotkeys array whose entries are all invalid keeps the six defaults; a valid one replaces
  // them whole, even when it is shorter.
  read_list(json, "hotkeys", hotkey_from_json, s.hotkeys);
  read_list(json, "machines", machine_from_json, s.machines);
  return s;
}

// Both id and keys must be strings; any other members are ignored.
std::optional<Hotkey> hotkey_from_json(const JsonValue& json) {
  auto id = string_member(json, "id");
  auto keys = string_member(json, "keys");
  if (!id || !keys) return std::nullopt;
  return Hotkey{std::move(*id), std::move(*keys)};
}

std::optional<Machine> machine_from_json(const JsonValue& json) {
  const JsonValue* resolution = json.find("resolution");
  const JsonValue::Array* sides = resolution ? resolution->as_array() : nullptr;
  // Fewer than two entries rejects the machine; entries beyond the first two are ignored.
  if (!sides || sides->size() < 2) return std::nullopt;
  const auto width = (*sides)[0].as_number();
  const auto height = (*sides)[1].as_number();
  auto id = string_member(json, "id");
  auto name = string_member(json, "name");
  auto os = string_member(json, "os");
  auto role = string_member(json, "role");
  const auto x = number_member(json, "x");
  const auto y = number_member(json, "y");
  // If any required member is missing or of the wrong type, the whole machine is dropped and
  // read_list skips it.
  if (!width || !height || !id || !name || !os || !role || !x || !y) return std::nullopt;

  Machine m;
  m.id = std::move(*id);
  m.name = std::move(*name);
  m.os = std::move(*os);
  m.role = std::move(*role);
  // Sides are clamped, not rejected: [-5, 1e12] becomes 0 by 4294967295.
  m.resolution = {clamp_u32(*width), clamp_u32(*height)};
  m.x = finite_or_zero(*x);
  m.y = finite_or_zero(*y);
  // w and h are optional: a missing or non-number value gives 0, meaning no size override.
  m.w = finite_or_zero(number_member(json, "w").value_or(0));
  m.h = finite_or_zero(number_member(json, "h").value_or(0));
  // A token that is not a string becomes none, so the machine reads as unpaired.
  m.addr = string_member(json, "addr");
  m.token = string_member(json, "token");
  m.path = string_member(json, "path");
  const JsonValue* on_canvas = json.find("on_canvas");
  // Only an explicit false takes the machine off the canvas; a missing member, null or any
  // non-bool value leaves it on.
  m.on_canvas = !(on_canvas && on_canvas->as_bool() == false);
  m.install_id = string_member(json, "install_id");
  return m;
}

}  // namespace qx::core
