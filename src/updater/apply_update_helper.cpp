/*
 * Runs the update helper process: parses the argument vector, picks the mode and logs the start
 * and the outcome. File mode checks the downloaded executable again against its size and SHA-256,
 * writes it over the target with a backup and restarts it. Bundle mode hands the archive to
 * apply_bundle_update. Each failure of file mode starts the target again, so the user is not left
 * without the program.
 */
#include "updater/apply_update_helper.h"

#include <fmt/core.h>

#include <charconv>
#include <vector>

#include "core/config_dir.h"
#include "core/path_text.h"
#include "updater/bundle_update.h"
#include "updater/helper_steps.h"
#include "updater/package_check.h"

namespace qx::updater {
namespace {

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits that fill the whole text are accepted: "12x" stops early and is refused, a sign
  // fails to parse, and a value beyond 64 bits gives result_out_of_range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_lower_hex_digest(std::string_view text) {
  // Exactly 64 lowercase hex digits, the text form of a SHA-256 digest; uppercase letters are
  // refused.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Replaces the executable with the downloaded one once that has been checked again against the
// size and digest the download was accepted with: the package waited on disk while the program
// exited, and only the bytes that pass the check are written.
HelperResult run_file_mode(const UpdaterContext& context, const std::filesystem::path& new_file,
                           const std::filesystem::path& target, std::uint64_t size,
                           std::string_view sha256) {
  // The target must be writable before the replacement starts; the waiting follows
  // context.timings.
  wait_until_writable(target, context.timings);

  auto content = read_verified_package(new_file, size, sha256);
  if (!content) {
    helper_log(context.config_dir, content.error().text);
    // A package that fails the check is removed, unless the failure was that it could not be read
    // at all; the old program is started again either way.
    if (!content.error().unreadable) remove_path(new_file);
    (void)relaunch_hidden(context.runner, target);
    return HelperResult::Failed;
  }

  // On success, write_with_backup gives the backup's path, which is needed below to undo the write
  // if the new program does not start.
  const auto backup = write_with_backup(*content, target);
  if (!backup) {
    helper_log(context.config_dir, backup.error());
    (void)relaunch_hidden(context.runner, target);
    return HelperResult::Failed;
  }
  std::error_code ignored;
  // The downloaded file is not needed once its bytes are in place; a failed removal is ignored.
  std::filesystem::remove(new_file, ignored);

  // A new executable that does not start is swapped back for the backup and the old one is
  // launched, so the result is Failed rather than Installed.
  if (auto started = relaunch_hidden(context.runner, target); !started) {
    helper_log(context.config_dir, started.error());
    (void)restore_backup(target, *backup);
    (void)relaunch_hidden(context.runner, target);
    return HelperResult::Failed;
  }
  remove_path(*backup);
  return HelperResult::Installed;
}

HelperResult run_mode(const UpdaterContext& context, const UpdateHelperArgs& args) {
  if (args.mode == "file") {
    // All four file-mode arguments must be present before any of them is parsed.
    if (!args.new_file || !args.target || !args.size || !args.sha256) {
      return HelperResult::BadArguments;
    }
    const auto size = parse_size(*args.size);
    if (!size || !is_lower_hex_digest(*args.sha256)) return HelperResult::BadArguments;
    // The paths arrive as UTF-8 text; a plain std::string would be read in the C locale on
    // Windows, which garbles every name outside ASCII (a user folder named in Chinese).
    return run_file_mode(context, core::path_from_text(*args.new_file),
                         core::path_from_text(*args.target), *size, *args.sha256);
  }
  if (args.mode == "bundle") {
    if (!args.zip || !args.app) return HelperResult::BadArguments;
    const std::filesystem::path app = core::path_from_text(*args.app);
    helper_log(context.config_dir, fmt::format("bundle target_app={}", *args.app));
    // Bundle mode checks no size or digest here; apply_bundle_update checks the code signature of
    // the new executable instead.
    wait_until_writable(app, context.timings);
    if (auto applied = apply_bundle_update(context, core::path_from_text(*args.zip), app);
        !applied) {
      helper_log(context.config_dir, fmt::format("bundle apply failed: {}", applied.error()));
      return HelperResult::Failed;
    }
    return HelperResult::Installed;
  }
  helper_log(context.config_dir, "unknown mode");
  return HelperResult::BadArguments;
}

}  // namespace

HelperResult apply_update_helper(const UpdaterContext& context, std::span<const std::string> args) {
  const UpdateHelperArgs parsed = parse_update_helper_args(args);
  helper_log(context.config_dir, fmt::format("started mode={} pid={}", parsed.mode, parsed.pid));
  const HelperResult result = run_mode(context, parsed);
  helper_log(context.config_dir, fmt::format("done code={}", static_cast<int>(result)));
  return result;
}

int run_apply_update_helper(std::span<char* const> argv, platform::ProcessRunner& runner) {
  std::vector<std::string> args;
  // Null entries of argv are skipped rather than turned into empty strings.
  for (const char* arg : argv) {
    if (arg) args.emplace_back(arg);
  }
  const UpdaterContext context(core::config_dir(), runner);
  apply_update_helper(context, args);
  return 0;
}

}  // namespace qx::updater
