/*
 * Finds problems with the configuration folder before it is used. It creates the folder, writes
 * and deletes a probe file, and on POSIX flags write access for group or others.
 */
#include "core/config_folder_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/nonce.h"
#include "core/path_text.h"
#include "core/private_file.h"

namespace qx::core {

std::vector<std::string> config_folder_problems(const std::filesystem::path& folder) {
  std::vector<std::string> problems;
  const std::string shown = path_text(folder);
  // The later checks need the folder to exist, so a failed creation is the only problem reported.
  if (const std::error_code error = create_private_dirs(folder)) {
    problems.push_back(fmt::format(
        "quorvex: the configuration folder {} cannot be created ({}): settings, pairings and the "
        "log will not be kept",
        shown, error.message()));
    return problems;
  }
  // The random nonce in the name keeps the probe from overwriting an existing file.
  const std::filesystem::path probe = folder / fmt::format(".write-probe-{:016x}", make_nonce());
  if (auto written = write_text_file(probe, "probe"); !written) {
    problems.push_back(fmt::format(
        "quorvex: the configuration folder {} cannot be written ({}): settings, pairings and the "
        "log will not be kept",
        shown, written.error().message()));
  } else {
    std::error_code ignored;
    // Removal errors are ignored; the probe only had to be writable.
    std::filesystem::remove(probe, ignored);
  }
#ifndef _WIN32
  struct stat info {};
  // A failed stat adds no problem. The masked mode prints in octal, so a 0777 folder shows "mode
  // 777".
  if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problems.push_back(fmt::format(
        "quorvex: other users can write to the configuration folder {} (mode {:o}); they could "
        "change its files. Make it private: chmod 700 {}",
        shown, info.st_mode & 07777, shown));
  }
#endif
  return problems;
}

}  // namespace qx::core
