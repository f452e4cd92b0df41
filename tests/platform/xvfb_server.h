#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

// A private X server for one test: Xvfb picks a free display number itself and reports it
// once it accepts clients, so tests running side by side never share a display.
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "1280x800x24");
  // A server on a display number of the caller's choosing, for tests that must know that
  // no other test's server can take the number over once this one is gone.
  XvfbServer(const std::string& screen, int display_number);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // False when Xvfb is not installed or did not come up; `problem()` says which.
  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& problem() const { return problem_; }
  // ":N"
  const std::string& display() const { return display_; }

  // Ends the server now, as a crash or a logout would.
  void kill();

 private:
  void start(const std::string& screen, std::optional<int> display_number);

  pid_t pid_ = -1;
  std::string display_;
  std::string problem_;
};

// A server on a display number far above those that servers of other tests pick (the lowest
// free ones), so that none of them takes the number over and answers in place of a server that
// a test ended on purpose.
std::unique_ptr<XvfbServer> start_on_private_number(const std::string& screen);

bool xdotool_installed();

// Runs xdotool against `display` with the given arguments; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace qx::test
