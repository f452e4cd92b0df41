/*
 * Creates new files on POSIX with open's O_EXCL and O_NOFOLLOW, and writes through short and
 * interrupted writes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/new_private_file.h"

namespace qx::core {

std::error_code write_new_private_file(const std::filesystem::path& path,
                                       std::string_view content) {
  // O_EXCL fails on any existing name and O_NOFOLLOW refuses a symbolic link; the umask can only
  // narrow mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code error;
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = {errno, std::system_category()};
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && !error) error = {errno, std::system_category()};
  // Removing is sound because O_EXCL proves this call created the file; a close error counts only
  // when the writing had none.
  if (error) ::unlink(path.c_str());
  return error;
}

std::error_code create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  if (::close(fd) != 0) return {errno, std::system_category()};
  return {};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace qx::core
