// The Windows program under Wine, checked from this Linux side: it listens for peers on 24801,
// answers the single-instance port, decides Auth frames by the tokens of its settings and
// answers the injection probe through its SendInput sink and announces itself on UDP 24800.
// Runs when QX_WINDOWS_PROGRAM names quorvex.exe and QX_WINE the Wine loader
// (scripts/test-windows.sh sets both and runs it in a network namespace of its own, so the fixed
// ports are free, with a route that carries broadcasts over loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/settings_store.h"
#include "core/sha256.h"
#include "net/announce.h"
#include "net/conn.h"
#include "net/discovery.h"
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

// Watches the IPv4 packets on the loopback interface. The program holds UDP 24800 alone (it
// binds without sharing), so its announcements are seen below the sockets; needs CAP_NET_RAW.
class LoopbackWatch {
 public:
  LoopbackWatch() {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    const timeval tick{.tv_sec = 0, .tv_usec = 200'000};
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackWatch(const LoopbackWatch&) = delete;
  LoopbackWatch& operator=(const LoopbackWatch&) = delete;

  bool ready() const { return fd_ >= 0; }

  // The first well-formed announcement that arrives for UDP port `port` within `limit`.
  std::optional<qx::net::Announce> announcement(std::uint16_t port,
                                                std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::uint8_t packet[2048];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      iphdr ip;
      std::memcpy(&ip, packet, sizeof ip);
      const std::size_t header = ip.ihl * 4u;
      if (ip.protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + sizeof(udphdr)) {
        continue;
      }
      udphdr udp;
      std::memcpy(&udp, packet + header, sizeof udp);
      if (ntohs(udp.dest) != port) continue;
      const std::span<const std::uint8_t> payload(packet + header + sizeof udp,
                                                  n - header - sizeof udp);
      if (auto parsed = qx::net::parse_announce_line(payload)) return parsed;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

TEST(WindowsProgram, AnswersAuthChecksAndTheInstancePortAndAnnouncesItself) {
  const char* program = std::getenv("QX_WINDOWS_PROGRAM");
  const char* wine = std::getenv("QX_WINE");
  if (!program || !wine) GTEST_SKIP() << "QX_WINDOWS_PROGRAM and QX_WINE are not set";

  qx::test::TempDir config("qx-windows-program");
  qx::core::Settings settings;
  settings.self_id = "pc";
  settings.install_id = "install-win";
  settings.general.discoverable = true;
  settings.machines = {{.id = "pc", .name = "Home", .os = "windows", .token = "token-self"},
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

  // Announcements repeat every second, so watching starts only now.
  LoopbackWatch watch;
  if (!watch.ready()) GTEST_SKIP() << "no packet socket here (CAP_NET_RAW) to see the announcement";
  const auto announced = watch.announcement(qx::net::kDiscoveryPort, 30s);
  ASSERT_TRUE(announced) << "no announcement reached UDP " << qx::net::kDiscoveryPort;
  EXPECT_EQ(announced->id, "install-win");
  EXPECT_EQ(announced->name, "Home");
  EXPECT_EQ(announced->os, qx::core::OsKind::Windows);
  EXPECT_EQ(announced->port, 24801);
}

}  // namespace
