#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/engine_log.h"
#include "core/private_file.h"

namespace qx::core {
namespace {

// Holds an advisory lock on the logs folder while one line is rotated and written. flock locks
// belong to the open file, so threads of one process exclude each other as other processes do.
// The folder itself is opened without following a link, and the log is opened relative to it:
// a link planted as "logs" or "engine.log" must not send the lines (or the rotation) elsewhere.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

bool is_regular_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The live log for appending, only ever a regular file of this folder: a link in its place is
// not followed, and a FIFO, device or socket is never written to (opening a FIFO without a reader
// would block the caller for good). Any of them is removed and the file created afresh.
int open_live_log(int folder_fd) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(folder_fd, "engine.log", kFlags, 0600);
  if (fd >= 0 && is_regular_file(fd)) return fd;
  // ELOOP: a link; ENXIO: a FIFO with no reader; an open fd here is some other special file.
  const bool planted = fd >= 0 || errno == ELOOP || errno == ENXIO;
  if (fd >= 0) ::close(fd);
  if (!planted || ::unlinkat(folder_fd, "engine.log", 0) != 0) return -1;
  fd = ::openat(folder_fd, "engine.log", kFlags | O_EXCL, 0600);
  if (fd >= 0 && !is_regular_file(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first line that cannot be written is said once on standard error: a read-only or full
// configuration folder would otherwise lose every line without a word.
void note_unwritable_once(const std::filesystem::path& folder, int error) {
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  fmt::print(stderr, "quorvex: cannot write the log in {}: {}; log lines are lost\n",
             folder.string(), std::generic_category().message(error));
}

void rotate_if_full(const std::filesystem::path& config_folder) {
  const std::filesystem::path live = engine_log_path(config_folder);
  struct stat info {};
  if (::lstat(live.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (static_cast<std::uintmax_t>(info.st_size) <= kEngineLogMaxBytes) return;
  for (int copy = kEngineLogCopies; copy >= 1; --copy) {
    const std::filesystem::path target = engine_log_copy_path(config_folder, copy);
    ::unlink(target.c_str());
    const std::filesystem::path source =
        copy == 1 ? live : engine_log_copy_path(config_folder, copy - 1);
    ::rename(source.c_str(), target.c_str());
  }
}

}  // namespace

void append_engine_log(const std::filesystem::path& config_folder, std::string_view text) {
  const std::filesystem::path live = engine_log_path(config_folder);
  create_private_dirs(live.parent_path());
  const FolderLock lock(live.parent_path());
  if (lock.fd() < 0) {
    note_unwritable_once(live.parent_path(), errno);
    return;
  }
  rotate_if_full(config_folder);

  const std::string line = engine_log_line(text);

  const int fd = open_live_log(lock.fd());
  if (fd < 0) {
    note_unwritable_once(live.parent_path(), errno);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note_unwritable_once(live.parent_path(), n < 0 ? errno : ENOSPC);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace qx::core
