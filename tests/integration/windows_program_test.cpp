// The Windows program under Wine, checked from this Linux side: it listens for peers on 24801,
// answers the single-instance port, decides Auth frames by the tokens of its settings and
// answers the injection probe through its SendInput sink. Runs when QX_WINDOWS_PROGRAM names
// quorvex.exe and QX_WINE the Wine loader (scripts/test-windows.sh sets both and runs it in a
// network namespace of its own, so the fixed ports are free).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/settings_store.h"
#include "core/sha256.h"
#include "net/conn.h"
#include "net/socket.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The program as a child process for the test's lifetime.
class WineProgram {
 public:
  WineProgram(const char* wine, const char* program, const std::filesystem::path& config) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUORVEX_CONFIG_DIR", config.c_str(), 1);
      ::execl(wine, wine, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WineProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// The answers to Auth with the token and, when `then` is given, to that message next.
std::vector<qx::net::Message> answers_to(std::string_view token,
                                         std::optional<qx::net::Message> then = std::nullopt) {
  std::vector<qx::net::Message> out;
  auto socket = qx::net::Socket::connect(qx::net::SocketAddress::loopback_v4(24801), 5s);
  if (!socket) return out;
  qx::net::Conn conn = qx::net::conn_new(std::move(*socket));
  (void)conn.socket.set_read_timeout(10s);
  if (!qx::net::conn_send(conn, qx::net::Auth{qx::core::sha256_digest(token)})) return out;
  auto got = qx::net::conn_recv(conn);
  if (!got || !*got) return out;
  out.push_back(**got);
  if (!then || !std::holds_alternative<qx::net::AuthOk>(out.back())) return out;
  if (!qx::net::conn_send(conn, *then)) return out;
  got = qx::net::conn_recv(conn);
  if (got && *got) out.push_back(**got);
  return out;
}

TEST(WindowsProgram, AnswersAuthChecksAndTheInstancePort) {
  const char* program = std::getenv("QX_WINDOWS_PROGRAM");
  const char* wine = std::getenv("QX_WINE");
  if (!program || !wine) GTEST_SKIP() << "QX_WINDOWS_PROGRAM and QX_WINE are not set";

  qx::test::TempDir config("qx-windows-program");
  qx::core::Settings settings;
  settings.self_id = "pc";
  settings.machines = {{.id = "pc", .name = "Home", .token = "token-self"},
                       {.id = "ctl", .name = "Linux side", .token = "token-a"}};
  ASSERT_TRUE(qx::core::store_settings(config.path(), settings));

  WineProgram running(wine, program, config.path());
  ASSERT_TRUE(qx::test::eventually(
      [] {
        return qx::net::Socket::connect(qx::net::SocketAddress::loopback_v4(24801), 1s).has_value();
      },
      60s))
      << "quorvex.exe never listened on 24801";
  EXPECT_TRUE(qx::net::Socket::connect(qx::net::SocketAddress::loopback_v4(24802), 1s))
      << "the single-instance port does not answer";

  const auto wrong = answers_to("token-x");
  ASSERT_EQ(wrong.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<qx::net::AuthReject>(wrong[0]));
  EXPECT_EQ(std::get<qx::net::AuthReject>(wrong[0]).reason, 1);
  const auto right = answers_to("token-a", qx::net::Probe{});
  ASSERT_EQ(right.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<qx::net::AuthOk>(right[0]));
  EXPECT_TRUE(std::holds_alternative<qx::net::ProbeAck>(right[1]));
}

}  // namespace
