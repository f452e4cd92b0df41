#pragma once

// Pre-authorisations: machines of the same account that may control this one without a LAN
// pairing. The account service hands over the SHA-256 digest of the other machine's pair
// token; they are kept in "preauth.json" in the configuration folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qx::engine {

inline constexpr std::string_view kGrantsFileName = "preauth.json";

struct Grant {
  std::string device_id;  // the account device id of the machine that may connect
  std::string digest;     // SHA-256 of its pair token, 64 hexadecimal characters
  std::string name;       // its display name

  friend bool operator==(const Grant&, const Grant&) = default;
};

// One entry of the "grants" array of the presence heartbeat's reply.
struct HeartbeatGrant {
  std::string from_device_id;
  std::string token_digest;

  friend bool operator==(const HeartbeatGrant&, const HeartbeatGrant&) = default;
};

std::filesystem::path grants_path(const std::filesystem::path& config_folder);

// "device_id", "digest" and "name" must all be strings; otherwise none.
std::optional<Grant> parse_grant(const core::JsonValue& value);
// "from_device_id" and "token_digest" must both be strings of at most kMaxOutsideIdBytes
// (the id not empty); otherwise none.
std::optional<HeartbeatGrant> parse_heartbeat_grant(const core::JsonValue& value);

// The grants of the file in file order. Never fails: a missing, unreadable or damaged file
// gives none, and entries that are not whole grants are skipped.
std::vector<Grant> load_grants(const std::filesystem::path& config_folder);

// Adds one grant at the end unless one with exactly the same digest text is there already
// (then false, nothing written). Saves of one file are serialised within the process, so two
// callers never lose each other's grant. Failures are the user's texts.
std::expected<bool, std::string> save_grants(const std::filesystem::path& config_folder,
                                             const Grant& grant);

// The same for many grants in one write: each whose digest is neither stored nor earlier in
// the list is added, in list order; gives the ones added (none added: nothing written). A file
// that exists but cannot be read whole (too large, a FIFO, no permission) is left as it is and
// the save fails, and so does a save whose document would be too large to be read back.
std::expected<std::vector<Grant>, std::string> save_grants(
    const std::filesystem::path& config_folder, std::span<const Grant> grants);

}  // namespace qx::engine
