/*
 * Carries out the pairing hello over a connection: each side sends its nonce and its screen size
 * and os code, collects the peer's two messages in either order, then hashes a label and both
 * nonces into a six-digit code and a hex token. The nonces are put in a fixed order before
 * hashing, so both peers derive the same secret.
 */
#include "net/pair_hello.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hex.h"
#include "core/os_kind.h"
#include "core/sha256.h"

namespace qx::net {

std::uint8_t os_wire_code(std::string_view os_text) {
  auto kind = core::parse_os_kind(os_text);
  // Known kinds go out as their code plus one; unknown text gives 0.
  return kind ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*kind) + 1) : 0;
}

PairingSecret derive_pairing(const std::array<std::uint8_t, 8>& own_nonce,
                             const std::array<std::uint8_t, 8>& peer_nonce) {
  // Unsigned byte-wise order of the wire bytes; the own nonce first when they are equal.
  const bool own_first = !std::lexicographical_compare(peer_nonce.begin(), peer_nonce.end(),
                                                       own_nonce.begin(), own_nonce.end());
  const auto& first = own_first ? own_nonce : peer_nonce;
  const auto& second = own_first ? peer_nonce : own_nonce;

  core::Sha256State state;
  core::sha256_update(state, kPairingLabel);
  core::sha256_update(state, first);
  core::sha256_update(state, second);
  const core::Sha256Digest digest = core::sha256_finalize(state);

  // The first eight digest bytes are read little-endian; the remainder mod 1,000,000 is padded to
  // six digits, so 4217 becomes 004217.
  std::uint64_t head = 0;
  for (int i = 7; i >= 0; --i)
    head = head << 8 | digest[static_cast<std::size_t>(i)];
  return PairingSecret{fmt::format("{:06}", head % 1'000'000), core::hex_encode(digest)};
}

IoResult<HelloResult> pair_hello(Conn& conn, std::uint64_t own_nonce, const HelloInfo& own) {
  PairHello hello;
  for (std::size_t i = 0; i < hello.nonce.size(); ++i) {
    // Byte i holds bits 8i to 8i+7 of the nonce, least significant first.
    hello.nonce[i] = static_cast<std::uint8_t>(own_nonce >> (8 * i));
  }
  if (auto sent = conn_send(conn, hello); !sent) return std::unexpected(sent.error());
  if (auto sent = conn_send(conn, PairInfo{own.width, own.height, own.os}); !sent) {
    return std::unexpected(sent.error());
  }

  std::optional<PairHello> peer_hello;
  std::optional<PairInfo> peer_info;
  // A repeated message replaces the earlier one; any other kind ends pairing.
  while (!peer_hello || !peer_info) {
    auto next = conn_recv(conn);
    if (!next) return std::unexpected(next.error());
    // An empty result means the peer closed.
    if (!*next) {
      return io_fail(IoKind::PermissionDenied, "pairing failed: peer closed during hello exchange");
    }
    if (auto* h = std::get_if<PairHello>(&**next)) {
      peer_hello = *h;
    } else if (auto* info = std::get_if<PairInfo>(&**next)) {
      peer_info = *info;
    } else {
      return io_fail(IoKind::PermissionDenied,
                     "pairing failed: unexpected frame during hello exchange");
    }
  }

  PairingSecret secret = derive_pairing(hello.nonce, peer_hello->nonce);
  return HelloResult{std::move(secret.code), std::move(secret.token),
                     std::pair{peer_info->res_w, peer_info->res_h}, peer_info->os};
}

}  // namespace qx::net
