#pragma once

// A FIFO planted in a file's place: a call that opens it the blocking way would wait for ever
// for the other end. finishes_beside_fifo runs the call and, when it is still blocked after a
// while, opens the other end itself so that the test fails instead of hanging.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace qx::test {

inline bool make_fifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

inline bool finishes_beside_fifo(const std::filesystem::path& fifo, std::function<void()> call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  // Whichever end the call waits on, opening both non-blocking lets its open complete.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace qx::test
#endif
