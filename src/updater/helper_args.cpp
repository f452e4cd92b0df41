#include "updater/helper_args.h"

#include <charconv>

#include "core/path_text.h"

namespace qx::updater {
namespace {

// A switch is looked for in the whole list, so "--qx-apply-update --pid 5" still names
// process 5 although its mode is missing. Only "--pid" can differ from a search that starts after
// the mode: a value switch in the mode's place leaves the mode unknown.
std::optional<std::string> value_of(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t parse_helper_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

UpdateHelperArgs parse_update_helper_args(std::span<const std::string> args) {
  UpdateHelperArgs parsed;
  if (args.size() > 2) parsed.mode = args[2];
  parsed.pid = parse_helper_pid(value_of(args, "--pid").value_or(""));
  parsed.new_file = value_of(args, "--new");
  parsed.target = value_of(args, "--target");
  parsed.size = value_of(args, "--size");
  parsed.sha256 = value_of(args, "--sha256");
  parsed.zip = value_of(args, "--zip");
  parsed.app = value_of(args, "--app");
  return parsed;
}

std::vector<std::string> file_mode_helper_args(std::uint32_t pid,
                                               const std::filesystem::path& new_file,
                                               const std::filesystem::path& target,
                                               std::uint64_t size, std::string_view sha256) {
  return {std::string(kApplyUpdateSwitch),
          "file",
          "--pid",
          std::to_string(pid),
          "--new",
          core::path_text(new_file),
          "--target",
          core::path_text(target),
          "--size",
          std::to_string(size),
          "--sha256",
          std::string(sha256)};
}

}  // namespace qx::updater
