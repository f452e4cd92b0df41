/*
 * Defines the clock reading and the context constructor; a new context takes the system's
 * temporary folder as its temp_dir, or "/tmp" when the system cannot name one.
 */
#include "account/account_context.h"

#include <system_error>

namespace qx::account {
namespace {

std::filesystem::path default_temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

AccountContext::AccountContext(std::filesystem::path dir, platform::ProcessRunner& process_runner)
    : config_dir(std::move(dir)), runner(process_runner), temp_dir(default_temp_dir()) {}

}  // namespace qx::account
