#include "core/crossing_config.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/hotkey_text.h"

namespace qx::core {
namespace {

constexpr std::string_view kGotoPrefix = "goto-";

// Goto hotkeys whose machine id is not in the list (the defaults name sample machines) fall
// back to machines by position, counted across all such hotkeys, so the default shortcuts
// still reach the machines the user actually has.
class GotoResolver {
 public:
  explicit GotoResolver(const std::vector<Machine>& machines) : machines_(machines) {}

  std::optional<std::string> resolve(std::string_view wanted) {
    const auto named = std::ranges::find(machines_, wanted, &Machine::id);
    if (named != machines_.end()) return named->id;
    const std::size_t position = unmatched_++;
    if (position >= machines_.size()) return std::nullopt;
    return machines_[position].id;
  }

 private:
  const std::vector<Machine>& machines_;
  std::size_t unmatched_ = 0;
};

}  // namespace

CrossingConfig build_crossing_config(const Settings& settings) {
  CrossingConfig config;
  config.block_corners = settings.crossing.block_corners;
  config.dwell_ms = settings.crossing.dwell_ms;
  config.enabled = settings.crossing.enabled;
  config.sync_text = settings.clipboard.sync_text;
  config.sync_files = settings.clipboard.sync_files;
  config.sync_image = settings.clipboard.sync_image;
  config.swap_cmd_win = settings.crossing.swap_cmd_win;
  config.locked = settings.crossing.locked;

  GotoResolver gotos(settings.machines);
  for (const Hotkey& hotkey : settings.hotkeys) {
    // A keys text that does not parse must not advance the positional goto counter.
    const auto chord = parse_hotkey_text(hotkey.keys);
    if (!chord) continue;
    std::optional<HotkeyAction> action;
    const std::string_view id = hotkey.id;
    if (id == "lock") {
      action = HotkeyAction::lock();
    } else if (id == "switch-next" || id == "switch-prev") {
      action = HotkeyAction::switch_control();
    } else if (id.starts_with(kGotoPrefix)) {
      if (auto target = gotos.resolve(id.substr(kGotoPrefix.size()))) {
        action = HotkeyAction::go_to(std::move(*target));
      }
    }
    if (!action) continue;
    config.bindings.push_back({std::move(*action), chord->key, chord->modifiers});
  }
  return config;
}

}  // namespace qx::core
