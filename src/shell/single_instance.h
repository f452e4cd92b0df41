#pragma once

// One copy of the program per computer: the first copy holds a loopback port for its whole
// life; a second start knocks on it once and ends, and the first copy brings its main window
// to the front. The knock is the whole message: nothing is sent or read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace qx::shell {

inline constexpr std::uint16_t kInstancePort = 24802;

struct InstanceTimings {
  // Pause after a failed accept.
  std::chrono::milliseconds retry{200};
  std::chrono::milliseconds knock_timeout{2000};
};

class InstanceListener {
 public:
  // Binds 127.0.0.1:port and starts listening for knocks; an error means another program
  // (normally the running copy) holds the port.
  static net::IoResult<std::unique_ptr<InstanceListener>> bind(std::uint16_t port,
                                                               InstanceTimings timings = {});
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  ~InstanceListener();

  // What a knock does once setup has run; before, a knock is only answered by closing. An
  // empty action takes it back and waits for a show that is running, so that what the action
  // uses (the shell) may go afterwards.
  void set_show_action(std::function<void()> show);
  std::uint16_t port() const { return port_; }
  // Knocks that were accepted so far.
  std::uint64_t knocks() const;

 private:
  InstanceListener(net::TcpListener listener, std::uint16_t port, InstanceTimings timings);
  void loop(std::stop_token stop);

  net::TcpListener listener_;
  const std::uint16_t port_;
  const InstanceTimings timings_;
  mutable std::mutex mu_;
  std::uint64_t knocks_ = 0;
  // Held while the action runs.
  std::mutex show_mu_;
  std::function<void()> show_;
  std::jthread thread_;
};

// Connects once to the running copy and closes the connection, whatever happens.
void knock_running_instance(std::uint16_t port, InstanceTimings timings = {});

// Says on standard error and in the log why a start ends at a taken instance port: the port
// may be held by another program, even of another user, not only by the running copy.
void report_instance_port_taken(const std::filesystem::path& config_folder, std::uint16_t port,
                                const net::IoError& bind_error);

}  // namespace qx::shell
