#include "platform/linux/posix_process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace qx::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

ProcessError os_error(ProcessErrorKind kind, int err) {
  return ProcessError{kind, std::system_category().message(err)};
}

ProcessError start_error(int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  return os_error(missing ? ProcessErrorKind::NotFound : ProcessErrorKind::StartFailed, err);
}

// Every pipe is close-on-exec, so a child started from another thread at the same moment
// never inherits an end that would keep our reads from seeing the end of output.
std::expected<Pipe, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(os_error(ProcessErrorKind::StartFailed, errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which ends the whole program
// unless it ignores the signal. The signal is blocked on this thread for the write, and
// one that the write itself raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_set;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
}

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::expected<int, ProcessError> wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(ProcessErrorKind::WaitFailed, errno));
  }
  return status;
}

// Reads the child's output and feeds its input until both outputs end, a limit is reached or
// a byte arrives on wake (stop was requested); returns why the runner ends the child, if it does.
std::optional<ProcessEnd> pump(const ProcessRequest& request, Clock::time_point deadline, Fd input,
                               Fd out, Fd err, int wake, ProcessResult& result) {
  std::string_view pending_input = request.input ? std::string_view(*request.input) : "";
  if (pending_input.empty()) input.reset();
  Fd* outputs[2] = {&out, &err};
  std::string* sinks[2] = {&result.out, &result.err};
  for (Fd* fd : outputs)
    set_nonblocking(fd->get());
  if (input.open()) set_nonblocking(input.get());

  char buffer[65536];
  while (out.open() || err.open()) {
    if (request.stop.stop_requested()) return ProcessEnd::Stopped;
    if (Clock::now() >= deadline) return ProcessEnd::TimedOut;
    pollfd fds[4];
    nfds_t count = 0;
    int slot_of[3] = {-1, -1, -1};
    fds[count++] = pollfd{wake, POLLIN, 0};
    for (int i = 0; i < 2; ++i) {
      if (!outputs[i]->open()) continue;
      slot_of[i] = static_cast<int>(count);
      fds[count++] = pollfd{outputs[i]->get(), POLLIN, 0};
    }
    if (input.open()) {
      slot_of[2] = static_cast<int>(count);
      fds[count++] = pollfd{input.get(), POLLOUT, 0};
    }
    const int ready = ::poll(fds, count, poll_timeout_ms(deadline));
    // poll fails only without memory; the child cannot be watched, so it is ended as if late.
    if (ready < 0 && errno != EINTR) return ProcessEnd::TimedOut;
    if (ready <= 0) continue;

    if (slot_of[2] >= 0 && fds[slot_of[2]].revents != 0) {
      const ssize_t written =
          write_without_sigpipe(input.get(), pending_input.data(), pending_input.size());
      if (written > 0) {
        pending_input.remove_prefix(static_cast<std::size_t>(written));
        if (pending_input.empty()) input.reset();
      } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
        input.reset();  // the child stopped reading; it decides what that means
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (slot_of[i] < 0 || fds[slot_of[i]].revents == 0) continue;
      const ssize_t got = ::read(outputs[i]->get(), buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        const std::size_t total = result.out.size() + result.err.size();
        if (total > request.output_limit) {
          sinks[i]->resize(sinks[i]->size() - (total - request.output_limit));
          return ProcessEnd::OutputTooLarge;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        outputs[i]->reset();
      }
    }
  }
  return std::nullopt;
}

std::expected<std::string, ProcessError> find_program(const std::string& program) {
  if (program.empty()) return std::unexpected(start_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = search.find(':');
    const std::string_view dir = search.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::unexpected(start_error(ENOENT));
}

}  // namespace

std::expected<ProcessResult, ProcessError> PosixProcessRunner::run(const ProcessRequest& request) {
  if (request.stop.stop_requested()) return ProcessResult{ProcessEnd::Stopped};
  // A stop request writes a byte here, which wakes the wait on the child's output at once.
  auto wake = make_pipe();
  if (!wake) return std::unexpected(wake.error());
  set_nonblocking(wake->write.get());
  std::stop_callback on_stop(request.stop, [fd = wake->write.get()] {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  });
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  pid_t pid = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(setup.actions(), in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), err->write.get(), STDERR_FILENO);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(setup.attr(), &no_signals);
    // A program that ignores SIGPIPE for its sockets must not hand that to its children.
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(setup.attr(), &default_signals);
    posix_spawnattr_setpgroup(setup.attr(), 0);
    posix_spawnattr_setflags(
        setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv = argv_of(request.program, request.args);
    const int rc = ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attr(),
                                  argv.data(), environ);
    if (rc != 0) return std::unexpected(start_error(rc));
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();

  const auto deadline = Clock::now() + request.time_limit;
  ProcessResult result;
  std::optional<ProcessEnd> ended_by_us =
      pump(request, deadline, std::move(in->write), std::move(out->read), std::move(err->read),
           wake->read.get(), result);

  int status = 0;
  if (!ended_by_us) {
    // Both outputs have ended; the child normally exits at the same moment, but one that
    // closed them and kept running is still held to the time limit.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) {
        const int wait_err = errno;
        kill_group(pid);
        return std::unexpected(os_error(ProcessErrorKind::WaitFailed, wait_err));
      }
      if (request.stop.stop_requested()) {
        ended_by_us = ProcessEnd::Stopped;
        break;
      }
      if (Clock::now() >= deadline) {
        ended_by_us = ProcessEnd::TimedOut;
        break;
      }
      std::this_thread::sleep_for(std::min(
          pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  if (ended_by_us) {
    kill_group(pid);
    auto waited = wait_blocking(pid);
    if (!waited) return std::unexpected(waited.error());
    result.end = *ended_by_us;
    return result;
  }
  if (WIFEXITED(status)) {
    result.end = ProcessEnd::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = ProcessEnd::Killed;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

std::expected<void, ProcessError> PosixProcessRunner::start_detached(
    const std::string& program, const std::vector<std::string>& args) {
  auto path = find_program(program);
  if (!path) return std::unexpected(path.error());
  auto argv = argv_of(program, args);
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  // Two forks: the middle process ends at once, so the program is adopted by init and never
  // becomes a zombie of ours. Between fork and exec only async-signal-safe calls are made,
  // because this process has other threads whose locks may be held in the copy.
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(os_error(ProcessErrorKind::StartFailed, errno));
  if (middle == 0) {
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execve(path->c_str(), argv.data(), environ);
    }
    if (child <= 0) {
      const int failure = errno;
      [[maybe_unused]] const auto ignored = ::write(report->write.get(), &failure, sizeof failure);
      ::_exit(127);
    }
    ::_exit(0);
  }
  report->write.reset();
  if (auto waited = wait_blocking(middle); !waited) return std::unexpected(waited.error());
  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) return std::unexpected(start_error(failure));
  return {};
}

}  // namespace qx::platform
