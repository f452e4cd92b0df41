#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/local_ip.h"
#include "platform/process_runner.h"

namespace qx::account {

// Seconds since 1970 by the system clock; 0 when the clock reads earlier.
std::int64_t unix_now();

struct AccountTimings {
  // How long one curl child may run in all before it is ended. curl bounds its own transfer at
  // 15 s; the rest leaves room for starting it and for a name lookup that ignores that bound.
  std::chrono::milliseconds curl_process_bound{25000};
};

// What the account side of one installation works with: its configuration folder, the way it
// starts curl, its clock, and the little state that must be shared by every caller in the
// process (the serialisation of token refreshes, the device id when it cannot be stored, the
// request counter). The program makes one; tests make one per configuration folder.
class AccountContext {
 public:
  AccountContext(std::filesystem::path config_dir, platform::ProcessRunner& runner);
  AccountContext(const AccountContext&) = delete;
  AccountContext& operator=(const AccountContext&) = delete;

  std::filesystem::path config_dir;
  platform::ProcessRunner& runner;
  // Where the bearer configuration of a request lives while curl runs: the system's
  // temporary folder unless changed.
  std::filesystem::path temp_dir;
  std::string curl_program = "curl";
  std::function<std::int64_t()> clock = unix_now;
  // The LAN address this installation reports to the service (registration and heartbeat);
  // tests that run several installations on loopback addresses give each its own.
  std::function<std::optional<std::string>()> local_ip = [] { return core::local_ip(); };
  AccountTimings timings;

  // Held while a refresh token is spent and the result stored, so that one refresh token is
  // never sent twice by this process.
  std::mutex refresh_mutex;
  // A device id that could not be written to "device.json", kept so that it stays the same for
  // the life of the process.
  std::mutex device_mutex;
  std::optional<std::string> unsaved_device_id;
  // Counts the requests that carry a token; part of their configuration file names.
  std::atomic<std::uint64_t> bearer_requests{0};
};

}  // namespace qx::account
