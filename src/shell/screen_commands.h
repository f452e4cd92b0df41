#pragma once

// The screen viewer's commands: the page opens and closes the viewer, polls the latest picture
// of the peer's screen and queues its input for the controlling session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/screen/screen_viewer.h"

namespace qx::shell {

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// One event of the viewer page: "m,x,y", "b,button,down", "w,dx,dy" or "k,code,down,mods".
// None when the kind is unknown or a needed field is missing or no plain decimal number.
std::optional<engine::ViewerInputEvent> parse_viewer_input_spec(std::string_view spec);

// Sets the viewing flag and logs the change.
void screen_set_viewing(engine::ScreenViewer& viewer, bool on,
                        const std::filesystem::path& config_folder);

// {"w","h","seq","b64"} as compact JSON, or "null" before the first frame.
std::string screen_frame_json(const engine::ScreenViewer& viewer);

// Queues the event of a well-formed spec while a controlling session runs; anything else, and
// any input while no session runs, is dropped without a word.
void screen_input(engine::ScreenViewer& viewer, std::string_view spec);

}  // namespace qx::shell
