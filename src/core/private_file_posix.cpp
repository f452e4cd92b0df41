/*
 * POSIX version of the private-file helpers. create_private_dirs climbs to the first existing
 * ancestor and creates each missing folder with mode 0700 on the way back down. write_text_file
 * writes to an exclusive 0600 temporary file, syncs it and renames it over the target.
 * read_text_file opens without blocking and refuses anything that is not a regular file within the
 * byte bound. FdCloser closes a descriptor on every early return unless its fd was first set to
 * -1.
 */
#include "core/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/nonce.h"

namespace qx::core {
namespace {

// Must be called straight after the failing call, before any other call can overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked, so the written prefix is dropped and the rest is retried;
// a call cut short by a signal (EINTR) is repeated rather than reported.
std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Ancestors are created before dir. For a/b/c where only a exists: stat(c) fails with ENOENT, the
// recursion finds a and creates b, then c is created.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code{}
                                 : std::make_error_code(std::errc::not_a_directory);
  }
  // A stat failure other than ENOENT (such as permission denied on an ancestor) is reported, and
  // no mkdir is tried.
  if (errno != ENOENT) return last_error();
  // The parent_path of a root is the root itself, which ends the recursion.
  if (const std::filesystem::path parent = dir.parent_path(); parent != dir) {
    if (std::error_code error = create_private_dirs(parent)) return error;
  }
  // EEXIST counts as success, since another process may create the folder between stat and mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path,
                                                     std::string_view text) {
  if (std::error_code error = create_private_dirs(path.parent_path())) {
    return std::unexpected(error);
  }
  // A fresh name created exclusively: never an existing file or a link planted in its place.
  std::filesystem::path temp;
  int fd = -1;
  // Up to 8 names are tried. Only EEXIST leads to another attempt; any other open error ends the
  // call at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".{:016x}.tmp", make_nonce());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  FdCloser closer{fd};

  // Each step runs only when all earlier ones succeeded, so error holds the first failure.
  std::error_code error;
  if (::fchmod(fd, 0600) != 0) error = last_error();  // whatever the umask made of it
  if (!error) error = write_all(fd, text);
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (!error) {
    // The closer is disarmed before the explicit close, so the descriptor is not closed twice and
    // close's own error can be reported.
    closer.fd = -1;
    if (::close(fd) != 0) error = last_error();
  }
  // rename replaces path in one step, so a reader sees either the old file or the whole new one.
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  // The temporary is removed on any failure, and the result of that removal is ignored.
  if (error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  // Non-blocking so that opening a FIFO planted in a file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  FdCloser closer{fd};
  struct stat info {};
  // fstat checks the descriptor that was opened, not whatever the name points to afterwards.
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  // Refuses early on the size at open time; the loop below keeps the bound as well.
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(too_large);
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::unexpected(too_large);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qx::core
