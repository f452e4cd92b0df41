#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::updater {

// The first argument that starts the program in the apply-update helper mode.
inline constexpr std::string_view kApplyUpdateSwitch = "--qx-apply-update";

// The helper's command line: the mode after the switch, then switches each followed by its
// value, in any order.
struct UpdateHelperArgs {
  std::string mode;       // "file" or "bundle"; empty when missing
  std::uint32_t pid = 0;  // the program that started the helper; only logged
  // Mode "file": the downloaded executable, the executable it replaces, and the size and
  // SHA-256 that the download was checked against, checked again before installing.
  std::optional<std::string> new_file;
  std::optional<std::string> target;
  std::optional<std::string> size;
  std::optional<std::string> sha256;
  // Mode "bundle": the downloaded archive and the application bundle it replaces.
  std::optional<std::string> zip;
  std::optional<std::string> app;
};

// args[0] is the program path, args[1] the helper switch. A switch's value is the argument
// after its first occurrence anywhere in the list; a switch in the last position, or followed by
// an empty text, has none.
UpdateHelperArgs parse_update_helper_args(std::span<const std::string> args);

// "--pid" values: decimal digits with an optional leading '+', 32 bits; anything else is 0.
std::uint32_t parse_helper_pid(std::string_view text);

// The arguments (without the program path) that start the helper in mode "file".
std::vector<std::string> file_mode_helper_args(std::uint32_t pid,
                                               const std::filesystem::path& new_file,
                                               const std::filesystem::path& target,
                                               std::uint64_t size, std::string_view sha256);

}  // namespace qx::updater
