/*
 * Runs a Python fake service as a child process and talks HTTP to it over loopback. The
 * constructor spawns python3 on the script with its stdin and stdout on pipes, then waits a
 * bounded time for the "PORT <n>" line and keeps that port. request opens a new connection for
 * each call, sends one HTTP/1.0 request and reads until the fake closes. stop closes the stdin
 * pipe so the fake ends, waits for it for a bounded time and kills it after that; the destructor
 * and two failing start paths call it.
 */
#include "fakes/python_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qx::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for a fake that does not come up or does not answer; never reached when it works.
constexpr auto kStartBound = 30s;
constexpr auto kStopBound = 5s;
constexpr int kRequestBoundSeconds = 30;

// Reads until a newline arrives, within kStartBound in all, and returns only the first line
// without its newline; any bytes after it are dropped. A poll that times out or fails loops back
// to the deadline check, which then throws.
std::string read_port_line(int fd, std::string_view what) {
  std::string line;
  const auto give_up = Clock::now() + kStartBound;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left <= 0ms) throw std::runtime_error(fmt::format("{} did not start in time", what));
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read of 0 means the script closed its stdout or exited, which is only seen because the
    // parent closed its own copy of the write end.
    if (got <= 0) throw std::runtime_error(fmt::format("{} ended before it listened", what));
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

PythonFakeProcess::PythonFakeProcess(std::string_view script, std::string_view what) : what_(what) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps every pipe end out of the child except the dup2 copies on 0 and 1, since dup2
  // clears the flag on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = "python3";
  // QX_SOURCE_DIR comes from the build, so the script is found whatever the working directory.
  std::string script_path = fmt::format("{}/tests/fakes/{}", QX_SOURCE_DIR, script);
  char* argv[] = {program.data(), script_path.data(), nullptr};
  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Only the write end of the child's stdin stays open here, so closing it in stop gives the fake
  // end of input.
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    throw std::runtime_error(fmt::format("cannot start python3: error {}", rc));
  }
  std::string line;
  try {
    line = read_port_line(out[0], what_);
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  ::close(out[0]);
  // The line must begin with "PORT "; for "PORT 41235", stoi of the text from index 5 gives port
  // 41235.
  if (line.rfind("PORT ", 0) != 0) {
    stop();
    throw std::runtime_error(fmt::format("{} said: {}", what_, line));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

PythonFakeProcess::~PythonFakeProcess() {
  stop();
}

void PythonFakeProcess::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  // pid_ of -1 means nothing is running, so a second call does nothing.
  if (pid_ <= 0) return;
  const auto give_up = Clock::now() + kStopBound;
  int status = 0;
  // Checks for exit every 5 ms for up to kStopBound; after that SIGKILL and a blocking waitpid
  // reap the child so no zombie stays.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

std::string PythonFakeProcess::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

FakeReply PythonFakeProcess::request(std::string_view method, std::string_view path,
                                     std::string_view body, std::string_view extra_headers) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot reach the {}", what_));
  }
  // Bounded only once connected, and every call below is made again after EINTR: with a
  // time-out on the socket, the kernel restarts none of them after a signal, not even one that
  // this process ignores. SIGCHLD of a curl child that ends while another thread blocks every
  // signal inside posix_spawn is such a signal, and the programs under test start curl all the
  // time.
  timeval bound{kRequestBoundSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // Content-Length is always sent, even 0, and extra_headers sit before the blank line that ends
  // the head.
  std::string text = fmt::format(
      "{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n",
      method, path, body.size(), extra_headers);
  text += body;
  for (std::size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; partial sends loop until
    // all text is out.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot send to the {}", what_));
    }
    sent += static_cast<std::size_t>(n);
  }
  // The answer ends where the fake closes the connection.
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(
          fmt::format("the {} answer broke off: {}", what_, std::strerror(error)));
    }
  }
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  const auto space = answer.find(' ');
  if (head_end == std::string::npos || space == std::string::npos) {
    throw std::runtime_error(fmt::format("the {} gave no HTTP answer", what_));
  }
  // For "HTTP/1.0 404 Not Found", the first space is at index 8, so the three characters from 9
  // give 404; the body is everything after the first blank line.
  return FakeReply{std::stoi(answer.substr(space + 1, 3)), answer.substr(head_end + 4)};
}

}  // namespace qx::testing
