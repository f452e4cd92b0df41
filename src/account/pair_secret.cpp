/*
 * Computes the six-digit pair code from a stored secret and keeps that secret on disk. hmac_sha256
 * builds the keyed hash from the incremental SHA-256 functions. pair_code_at turns a Unix time
 * into a 60-second counter, hashes it and takes four bytes at an offset chosen by the hash itself.
 * save_pair_secret writes the hex secret together with the account email; my_pair_code reads it
 * back, yields a code only when the email matches, and uses the context's clock.
 */
#include "account/pair_secret.h"

#include <fmt/format.h>

#include <array>

#include "core/hex.h"
#include "core/json.h"
#include "core/private_file.h"

namespace qx::account {
namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::int64_t kStepSeconds = 60;

std::filesystem::path pair_secret_path(const std::filesystem::path& config_dir) {
  return config_dir / kPairSecretFileName;
}

}  // namespace

core::Sha256Digest hmac_sha256(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> message) {
  // Keys of up to 64 bytes are zero-padded to the block; longer keys are replaced by their 32-byte
  // digest, which is then padded.
  std::array<std::uint8_t, kBlockSize> block{};
  if (key.size() > kBlockSize) {
    const auto digest = core::sha256_digest(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlockSize> pad{};
  // 0x36 for the inner pad and 0x5C for the outer pad are the standard HMAC constants.
  for (std::size_t i = 0; i < kBlockSize; ++i)
    pad[i] = block[i] ^ 0x36;
  core::Sha256State inner;
  core::sha256_update(inner, pad);
  core::sha256_update(inner, message);
  const auto inner_digest = core::sha256_finalize(inner);
  for (std::size_t i = 0; i < kBlockSize; ++i)
    pad[i] = block[i] ^ 0x5C;
  core::Sha256State outer;
  core::sha256_update(outer, pad);
  // The outer hash covers the inner digest, not the message.
  core::sha256_update(outer, inner_digest);
  return core::sha256_finalize(outer);
}

PairCode pair_code_at(std::span<const std::uint8_t> secret, std::int64_t t) {
  // Floor division, so that the counter and the seconds left stay right before 1970 too.
  std::int64_t counter = t / kStepSeconds;
  // Division truncates toward zero: t = -1 first gives counter 0 and remainder -1, which becomes
  // counter -1 with 59 seconds into the step, so 1 second is left.
  std::int64_t into_step = t % kStepSeconds;
  if (into_step < 0) {
    into_step += kStepSeconds;
    --counter;
  }
  std::array<std::uint8_t, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The counter goes big-endian into eight bytes; a negative counter is taken as its
    // two's-complement bit pattern.
    message[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(counter) >> (56 - 8 * i));
  }
  const auto h = hmac_sha256(secret, message);
  // The low four bits of the last byte pick an offset from 0 to 15, so offset + 3 stays inside the
  // 32-byte digest.
  const std::size_t offset = h[31] & 0x0F;
  // Masking the top bit keeps the value to 31 bits.
  const std::uint32_t value = (static_cast<std::uint32_t>(h[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(h[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(h[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(h[offset + 3]);
  // The last six decimal digits are kept and zero-padded: 1234567 gives "234567" and 42 gives
  // "000042". seconds_left is 60 at the start of a step and 1 in its last second.
  return PairCode{fmt::format("{:06}", value % 1'000'000),
                  static_cast<std::uint32_t>(kStepSeconds - into_step)};
}

std::expected<void, std::string> save_pair_secret(const std::filesystem::path& config_dir,
                                                  std::string_view email, std::string_view secret) {
  // The text is decoded only as a check; the hex text itself is what gets stored.
  if (!core::hex_decode(secret)) return std::unexpected("服务器下发的配对密钥格式不对");
  if (const auto error = core::create_private_dirs(config_dir)) {
    return std::unexpected(fmt::format("配置目录创建失败：{}", error.message()));
  }
  const auto document = core::json_object({{"email", email}, {"secret", secret}});
  if (auto written =
          core::write_text_file(pair_secret_path(config_dir), core::to_pretty_json(document));
      !written) {
    return std::unexpected(fmt::format("配对密钥保存失败：{}", written.error().message()));
  }
  return {};
}

void delete_pair_secret(const std::filesystem::path& config_dir) {
  std::error_code ignored;
  std::filesystem::remove(pair_secret_path(config_dir), ignored);
}

std::optional<PairCode> my_pair_code(const AccountContext& context, std::string_view email) {
  const auto text = core::read_text_file(pair_secret_path(context.config_dir));
  if (!text) return std::nullopt;
  const auto document = core::parse_json(*text);
  if (!document) return std::nullopt;
  const auto stored_email = core::json_get_string(*document, "email");
  const auto secret_text = core::json_get_string(*document, "secret");
  // A file left by another account, or one lacking either field, gives no code.
  if (!stored_email || *stored_email != email || !secret_text) return std::nullopt;
  const auto secret = core::hex_decode(*secret_text);
  if (!secret) return std::nullopt;
  return pair_code_at(*secret, context.clock());
}

}  // namespace qx::account
