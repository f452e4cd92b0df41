// The tests' own client of the Python fakes, as the road tests use it: the programs under test
// start curl children all the time, and their signals must not cut the test's requests short.

#include "fakes/python_fake.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace qx::testing {
namespace {

using namespace std::chrono_literals;

void ignore_signal(int) {}

// Interrupts the thread that made it with SIGUSR1 every millisecond while it lives. The handler
// does nothing and asks for restarts, yet a socket read with a time-out is never restarted: it
// fails with EINTR, as it does in a road test when a curl child ends while the thread that
// started another one blocks every signal inside posix_spawn.
class SignalStorm {
 public:
  SignalStorm() : target_(::pthread_self()) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, &before_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~SignalStorm() {
    thread_.request_stop();
    thread_.join();
    ::sigaction(SIGUSR1, &before_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  pthread_t target_;
  struct sigaction before_ {};
  std::jthread thread_;
};

// Each fake answers slowly while signals keep arriving: one only after a pause, the other in
// pieces with pauses between them. The whole answer comes back either way.
TEST(PythonFake, SignalsWhileAnAnswerIsAwaitedCutNothingShort) {
  const std::string body(40, 'b');
  struct Case {
    const char* script;
    nlohmann::json slow;  // the control that makes the fake slow at /slow
  } cases[] = {
      {"account_service.py",
       {{"path", "/slow"}, {"status", 200}, {"raw", body}, {"delay_ms", 300}}},
      {"update_service.py",
       {{"path", "/slow"}, {"body", body}, {"chunk_size", 4}, {"chunk_delay_ms", 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    PythonFakeProcess fake(c.script, "fake");
    const std::string control =
        std::string(c.script) == "account_service.py" ? "/__control/fail" : "/__control/files";
    ASSERT_EQ(fake.request("POST", control, c.slow.dump()).status, 200);
    SignalStorm storm;
    FakeReply reply;
    EXPECT_NO_THROW(reply = fake.request("GET", "/slow"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body);
  }
}

}  // namespace
}  // namespace qx::testing
