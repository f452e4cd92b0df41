#include "engine/controlled/inbound_auth.h"

#include "core/bytes.h"

namespace qx::engine {
namespace {

std::optional<std::uint8_t> hex_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

bool token_matches(const std::string& token, const core::Sha256Digest& digest) {
  return core::sha256_matches(core::as_bytes(token), digest);
}

}  // namespace

bool grant_digest_matches(std::string_view digest_text, const core::Sha256Digest& digest) {
  if (digest_text.size() != 2 * digest.size()) return false;
  core::Sha256Digest decoded{};
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto high = hex_nibble(digest_text[2 * i]);
    const auto low = hex_nibble(digest_text[2 * i + 1]);
    if (!high || !low) return false;
    decoded[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    difference |= decoded[i] ^ digest[i];
  return difference == 0;
}

std::optional<PeerIdentity> match_auth_digest(const core::Sha256Digest& digest,
                                              const core::Settings& settings,
                                              const EngineShared& shared) {
  for (const core::Machine& m : settings.machines) {
    if (m.id == settings.self_id || !m.token) continue;
    if (token_matches(*m.token, digest)) return PeerIdentity{m.id, m.name, m.id};
  }
  auto consent = shared.consent_peers.with(
      [&](const std::vector<ConsentPairedPeer>& peers) -> std::optional<PeerIdentity> {
        for (const ConsentPairedPeer& p : peers) {
          if (token_matches(p.token, digest))
            return PeerIdentity{std::nullopt, p.addr, "ip-" + p.addr};
        }
        return std::nullopt;
      });
  if (consent) return consent;
  for (const Grant& g : shared.grants) {
    if (!grant_digest_matches(g.digest, digest)) continue;
    const std::string id = "acct-" + g.device_id;
    return PeerIdentity{id, g.name, id};
  }
  return std::nullopt;
}

}  // namespace qx::engine
