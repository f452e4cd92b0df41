/*
 * Carries the screen viewer's traffic between the pages and the engine's ScreenViewer. Frames go
 * out as compact JSON with their pixels base64-encoded. Input comes in as comma-separated specs
 * that parse_viewer_input_spec turns into ViewerInputEvent values, which are pushed onto the
 * viewer's input queue; a malformed spec is dropped. Viewing is switched through the viewer's
 * viewing flag and logged.
 */
#include "shell/screen_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/engine_log.h"

namespace qx::shell {
namespace {

// A plain decimal number: optional sign, digits, fraction and exponent; nothing around it.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // from_chars takes no leading '+', which the number form allows.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this check a '+' followed by '-' would parse as a negative number: "+-3" is refused,
    // "+3" reads as 3.
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::general);
  // The whole text must be consumed, so "3x" fails here.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which are no decimal numbers.
  for (const char c : digits) {
    if (c != '-' && c != '.' && c != 'e' && c != 'E' && c != '+' && (c < '0' || c > '9')) {
      return std::nullopt;
    }
  }
  return value;
}

template <class Int>
Int clamp_to(double value) {
  // NaN, zero and negatives give 0, values at or above the type's maximum saturate (300 gives 255
  // for uint8_t), and fractions are truncated (2.9 gives 2).
  if (std::isnan(value)) return 0;
  if (value <= 0) return 0;
  const double top = static_cast<double>(std::numeric_limits<Int>::max());
  if (value >= top) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per three bytes, rounded up: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit alphabet indexes.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and "==", two bytes give three characters and "="; for
  // example "Ma" encodes as "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<engine::ViewerInputEvent> parse_viewer_input_spec(std::string_view spec) {
  std::vector<std::string_view> fields;
  // Every comma splits, so empty fields survive, and an empty spec yields one empty field, which
  // the size check below refuses.
  for (std::size_t start = 0;;) {
    const std::size_t comma = spec.find(',', start);
    fields.push_back(spec.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields[0].size() != 1) return std::nullopt;
  const char kind = fields[0][0];
  // Example: "k,65,1,0" needs three numbers and gives key code 65, pressed, button 0; "b,1,0"
  // needs two and gives button 1 released. Fields beyond those needed are ignored.
  const std::size_t needed = kind == 'k' ? 3 : 2;
  if (kind != 'm' && kind != 'b' && kind != 'w' && kind != 'k') return std::nullopt;
  if (fields.size() < needed + 1) return std::nullopt;
  double values[3] = {};
  for (std::size_t i = 0; i < needed; ++i) {
    const auto value = parse_number(fields[i + 1]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }

  engine::ViewerInputEvent event;
  switch (kind) {
    case 'm':
      event.kind = static_cast<std::uint8_t>(engine::ViewerInputKind::Move);
      event.a = values[0];
      event.b = values[1];
      break;
    case 'b':
      event.kind = static_cast<std::uint8_t>(engine::ViewerInputKind::Button);
      event.button = clamp_to<std::uint8_t>(values[0]);
      // Any nonzero value counts as pressed, 0.5 included.
      event.down = values[1] != 0;
      break;
    case 'w':
      event.kind = static_cast<std::uint8_t>(engine::ViewerInputKind::Wheel);
      event.a = values[0];
      event.b = values[1];
      break;
    default:
      event.kind = static_cast<std::uint8_t>(engine::ViewerInputKind::Key);
      event.code = clamp_to<std::uint32_t>(values[0]);
      event.down = values[1] != 0;
      // A key event carries its third number in the button field.
      event.button = clamp_to<std::uint8_t>(values[2]);
      break;
  }
  return event;
}

void screen_set_viewing(engine::ScreenViewer& viewer, bool on,
                        const std::filesystem::path& config_folder) {
  // The previous value that exchange returns is not used.
  viewer.viewing.exchange(on);
  core::append_engine_log(config_folder, fmt::format("screen viewing toggled: {}", on));
}

std::string screen_frame_json(const engine::ScreenViewer& viewer) {
  const std::shared_ptr<const engine::ScreenFrame> frame = viewer.frame.latest();
  // The reply is "null" until the viewer holds a frame.
  if (!frame) return "null";
  return fmt::format(R"({{"w":{},"h":{},"seq":{},"b64":"{}"}})", frame->w, frame->h, frame->seq,
                     base64_encode(frame->pixels));
}

void screen_input(engine::ScreenViewer& viewer, std::string_view spec) {
  // A malformed spec is dropped without a reply.
  if (const auto event = parse_viewer_input_spec(spec)) viewer.input.push(*event);
}

}  // namespace qx::shell
