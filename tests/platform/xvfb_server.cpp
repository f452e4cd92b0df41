/*
 * Starts Xvfb as a child process and learns its display number through the -displayfd pipe. It
 * stops the server with SIGTERM and reaps it, and it also runs xdotool against a given display. On
 * each failure, start leaves display_ empty and sets problem_, so running() is false.
 * start_on_private_number retries display numbers derived from the process id.
 */
#include "platform/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/linux/posix_process_runner.h"

extern char** environ;

namespace qx::test {
namespace {

// Splits PATH on ':' and checks each folder for an executable with the program's name. An unset
// PATH finds nothing.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

constexpr int kStartLimitMs = 15000;

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
  start(screen, std::nullopt);
}

XvfbServer::XvfbServer(const std::string& screen, int display_number) {
  start(screen, display_number);
}

void XvfbServer::start(const std::string& screen, std::optional<int> display_number) {
  if (!on_path("Xvfb")) {
    problem_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    problem_ = "pipe failed";
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb's own output goes to /dev/null. The child keeps the pipe's write end for -displayfd,
  // while the read end is closed on exec.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                   screen, "-nolisten",  "tcp",   "-noreset"};
  // Without a number Xvfb takes the lowest free one; with one it reports that number.
  if (display_number) args.insert(args.begin() + 1, ":" + std::to_string(*display_number));
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(fds[0]);
    problem_ = "Xvfb could not be started";
    return;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  // Reads until a newline, end of file, or 15 s with no data. End of file arrives once Xvfb exits,
  // because the parent has already closed its copy of the write end.
  while (number.find('\n') == std::string::npos && ::poll(&ready, 1, kStartLimitMs) > 0) {
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    problem_ = "Xvfb did not report a display";
    kill();
    return;
  }
  // Only the first line is kept, so "5\n" gives ":5".
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() {
  kill();
}

void XvfbServer::kill() {
  // This is a no-op after a failed start or an earlier kill, which is why the destructor can
  // always call it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::unique_ptr<XvfbServer> start_on_private_number(const std::string& screen) {
  // A pid of 12345 gives a base of 15345, and the attempts are 15345, 15352, and so on up to
  // 15478. All bases lie in 3000..22999.
  const int base = 3000 + static_cast<int>(::getpid() % 20000);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto server = std::make_unique<XvfbServer>(screen, base + attempt * 7);
    if (server->running() || server->problem() == "Xvfb is not installed") return server;
  }
  // Every attempt failed, so one more start at base returns a server whose problem() explains why.
  return std::make_unique<XvfbServer>(screen, base);
}

bool xdotool_installed() {
  return on_path("xdotool");
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  platform::PosixProcessRunner runner;
  platform::ProcessRequest request;
  request.program = "env";
  // env sets DISPLAY for xdotool alone and leaves this process's environment unchanged.
  request.args = {"DISPLAY=" + display, "xdotool"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto result = runner.run(request);
  return result && result->succeeded();
}

}  // namespace qx::test
