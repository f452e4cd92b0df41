/*
 * Reads or creates this installation's device id. load_device_id holds device_mutex throughout. It
 * prefers the id in "device.json", then one kept unsaved in the context, then a new one. It tries
 * to write the id whenever the file did not supply it.
 */
#include "account/device_identity.h"

#include <array>
#include <cstdint>
#include <mutex>

#include "core/hex.h"
#include "core/json.h"
#include "core/nonce.h"
#include "core/private_file.h"
#include "core/utf8.h"

namespace qx::account {
namespace {

std::optional<std::string> stored_device_id(const std::filesystem::path& path) {
  const auto text = core::read_text_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  const auto document = core::parse_json(*text);
  if (!document) return std::nullopt;
  auto id = core::json_get_string(*document, "device_id");
  // An unreadable file, text that is not UTF-8, broken JSON, a missing member and an empty id are
  // all treated as no stored id.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

std::string new_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  const std::uint64_t halves[2] = {core::make_nonce(), core::make_nonce()};
  for (std::size_t i = 0; i < 16; ++i) {
    // Each 64-bit nonce gives eight bytes, lowest byte first: bytes 0 to 7 come from the first,
    // bytes 8 to 15 from the second.
    bytes[i] = static_cast<std::uint8_t>(halves[i / 8] >> (8 * (i % 8)));
  }
  bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0F));  // version 4
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));  // RFC 4122 variant
  const std::string hex = core::hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string load_device_id(AccountContext& context) {
  std::lock_guard lock(context.device_mutex);
  const auto path = context.config_dir / kDeviceFileName;
  if (auto id = stored_device_id(path)) return std::move(*id);
  std::string id = context.unsaved_device_id ? *context.unsaved_device_id : new_device_id();
  const auto written =
      core::write_text_file(path, core::to_pretty_json(core::json_object({{"device_id", id}})));
  // After a failed write the id stays in the context, so the next call offers the same id and
  // tries the write again.
  if (written) {
    context.unsaved_device_id.reset();
  } else {
    context.unsaved_device_id = id;
  }
  return id;
}

}  // namespace qx::account
