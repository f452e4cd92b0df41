#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::testing {

// One answer of a fake service.
struct FakeReply {
  int status = 0;
  std::string body;
};

// A Python fake of tests/fakes running as a child process for as long as this object lives.
// The script listens on a free loopback port, announces it with one line "PORT <number>" on
// its standard output and ends when its standard input reaches its end.
class PythonFakeProcess {
 public:
  // Starts tests/fakes/<script> and waits until it listens; throws std::runtime_error (naming
  // the fake as `what`) when it does not come up.
  PythonFakeProcess(std::string_view script, std::string_view what);
  ~PythonFakeProcess();
  PythonFakeProcess(const PythonFakeProcess&) = delete;
  PythonFakeProcess& operator=(const PythonFakeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // One plain HTTP/1.0 request; extra_headers are whole lines, each ending in "\r\n".
  FakeReply request(std::string_view method, std::string_view path, std::string_view body = {},
                    std::string_view extra_headers = {}) const;

 private:
  void stop();

  std::string what_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it tells the fake to end
  std::uint16_t port_ = 0;
};

}  // namespace qx::testing
