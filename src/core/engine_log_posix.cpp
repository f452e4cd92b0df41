#include "core/engine_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/private_file.h"

namespace qx::core {
namespace {

// Holds an advisory lock on the logs folder while one line is rotated and written. flock locks
// belong to the open file, so threads of one process exclude each other as other processes do.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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

 private:
  int fd_;
};

void rotate_if_full(const std::filesystem::path& config_folder) {
  const std::filesystem::path live = engine_log_path(config_folder);
  struct stat info {};
  if (::stat(live.c_str(), &info) != 0) return;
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
  rotate_if_full(config_folder);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(now).count());
  const std::string line = fmt::format("[{}] {}\n", seconds, sanitize_log_text(text));

  const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace qx::core
