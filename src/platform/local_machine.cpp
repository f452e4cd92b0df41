/*
 * Turns what a LocalMachine reports into the settings record, filling in a name for an unnamed
 * computer and keeping the screen size only when both sides are known.
 */
#include "platform/local_machine.h"

#include <algorithm>
#include <string_view>

namespace qx::platform {
namespace {

constexpr std::string_view kUnnamedComputer = "本机";

bool is_blank(std::string_view text) {
  // Empty text counts as blank, since all_of over nothing is true; only ASCII whitespace is
  // checked.
  return std::ranges::all_of(text, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  });
}

}  // namespace

core::LocalMachine local_machine_info(const LocalMachine& machine) {
  core::LocalMachine info;
  info.name = machine.computer_name();
  if (is_blank(info.name)) info.name = kUnnamedComputer;
  info.os = core::os_kind_text(machine.os_kind());
  const ScreenSize size = machine.screen_size();
  if (size.width > 0 && size.height > 0) {
    info.width = size.width;
    info.height = size.height;
  }
  return info;
}

}  // namespace qx::platform
