#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qx::engine {

// A peer that the local user accepted through a LAN pairing request. Kept by the engine for
// its lifetime (the shell saves it to the settings through the paired callback).
struct ConsentPairedPeer {
  std::string addr;                 // the requester's IP address, without port; empty when unknown
  std::string token;                // the pair token, 64 lowercase hexadecimal characters
  std::optional<std::string> os;    // "windows", "macos" or "linux"
  std::optional<std::string> name;  // the requester's machine name
  std::uint32_t has_resolution = 0;
  std::uint32_t res_w = 0;
  std::uint32_t res_h = 0;
  std::string install_id;  // the id the requester gave, which it announces; may be empty

  friend bool operator==(const ConsentPairedPeer&, const ConsentPairedPeer&) = default;
};

// One incoming LAN pairing request waiting for the local user's answer.
struct PendingPairRequest {
  static constexpr std::uint8_t kDeclined = 0;
  static constexpr std::uint8_t kAccepted = 1;
  static constexpr std::uint8_t kWaiting = 2;

  std::string name;
  std::string id;
  std::string addr;  // "ip:port" of the requester
  // Given by this program when the request takes the slot, never twice: an answer names the
  // request the user saw by it, since the name and id are the requester's own words.
  std::uint64_t number = 0;

  std::uint8_t answer() const {
    std::lock_guard lock(mu);
    return answer_value;
  }
  // The user's answer, taken only while the request waits for one: the first answer stands.
  bool take_answer(bool accept) {
    std::lock_guard lock(mu);
    if (answer_value != kWaiting) return false;
    answer_value = accept ? kAccepted : kDeclined;
    return true;
  }

 private:
  mutable std::mutex mu;
  std::uint8_t answer_value = kWaiting;
};

// Hands a newly paired peer to the shell, which records and saves it.
using PeerPairedCallback = std::function<void(ConsentPairedPeer)>;

}  // namespace qx::engine
