#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updater/helper_steps.h"
#include "updater/replace_file.h"

namespace qx::updater {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

bool can_open_for_writing(const std::filesystem::path& path) {
  // No creation, no truncation; non-blocking so that a FIFO in its place cannot hang the helper.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

std::error_code write_new_file(const std::filesystem::path& path, std::string_view content,
                               mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code error;
  while (!content.empty() && !error) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno != EINTR) error = last_error();
      continue;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The creation mode passed through the umask; the old file's bits are wanted as they were.
  if (!error && ::fchmod(fd, mode) != 0) error = last_error();
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_with_backup(
    std::string_view content, const std::filesystem::path& target) {
  const std::filesystem::path backup = backup_path_of(target);
  std::error_code ignored;
  std::filesystem::remove(backup, ignored);

  mode_t mode = 0755;
  struct stat old {};
  const bool had_target = ::lstat(target.c_str(), &old) == 0;
  if (had_target) {
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    std::error_code error;
    std::filesystem::rename(target, backup, error);
    if (error) return std::unexpected(fmt::format("挪不开旧版本文件：{}", error.message()));
  }

  if (const std::error_code error = write_new_file(target, content, mode)) {
    if (had_target) {
      // Renaming over the partly written file puts the old one back whole.
      std::filesystem::rename(backup, target, ignored);
    } else {
      std::filesystem::remove(target, ignored);
    }
    return std::unexpected(fmt::format("写入新版本失败，已恢复旧版本：{}", error.message()));
  }
  return backup;
}

}  // namespace qx::updater
