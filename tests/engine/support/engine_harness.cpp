/*
 * Helpers for engine tests. fast_timings shortens the waits, and paired_settings gives a fixed
 * machine list. EngineHarness owns a temporary folder, a recording input sink and an
 * EngineContext, and starts and stops one engine on them. RawController speaks the wire protocol
 * directly over a socket. The harness destructor stops the engine and then drops the context, so
 * the engine's threads end before the folder is removed.
 */
#include "engine/support/engine_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "net/frame.h"

namespace qx::engine::testing {

EngineTimings fast_timings() {
  EngineTimings t;
  // Port 0 lets the OS pick a free port, which the tests read back through bound_port.
  t.listen_port = 0;
  t.bind_ip = "127.0.0.1";
  t.bind_retry_window = std::chrono::milliseconds(300);
  t.bind_retry_interval = std::chrono::milliseconds(20);
  t.accept_failure_pause = std::chrono::milliseconds(5);
  t.first_frame_timeout = std::chrono::milliseconds(2000);
  t.session_read_timeout = std::chrono::milliseconds(50);
  t.idle_read_timeouts = 100;  // 5 s: long enough that no session dies of it by accident
  t.grant_connect_timeout = std::chrono::milliseconds(500);
  t.grant_unreachable_limit = std::chrono::milliseconds(200);
  t.grant_accept_limit = std::chrono::milliseconds(300);
  t.grant_retry_interval = std::chrono::milliseconds(20);
  t.net.auth_verdict = std::chrono::milliseconds(2000);
  return t;
}

// "pc" is this machine. ctl-a and ctl-b have tokens and can authenticate, while "unpaired" has
// none.
core::Settings paired_settings() {
  core::Settings s;
  s.self_id = "pc";
  s.machines.push_back(core::Machine{.id = "pc", .name = "Home", .token = "token-self"});
  s.machines.push_back(core::Machine{.id = "ctl-a", .name = "Alpha", .token = "token-a"});
  s.machines.push_back(core::Machine{.id = "ctl-b", .name = "Beta", .token = "token-b"});
  s.machines.push_back(core::Machine{.id = "unpaired", .name = "Gamma"});
  return s;
}

// The fake screen is 1920x1080 with the pointer at (100, 200).
EngineHarness::EngineHarness(EngineTimings timings)
    : sink(std::make_shared<platform::fake::RecordingInputSink>(platform::ScreenSize{1920, 1080},
                                                                platform::ScreenPoint{100, 200})),
      context(std::make_unique<EngineContext>(dir.path(), sink, std::move(timings))) {}

EngineHarness::~EngineHarness() {
  stop();
  context.reset();  // joins the stopped engine's threads before the folder goes
}

void EngineHarness::start(core::Settings settings) {
  handle = start_engine(*context, std::move(settings));
  // start returns only once the listener has bound, and fails the test otherwise.
  ASSERT_TRUE(eventually([&] { return shared().bound_port.load() != 0; }));
}

void EngineHarness::stop() {
  // With no engine started the handle has no shared state, so stop does nothing.
  if (handle.shared) engine_stop(handle);
}

std::string EngineHarness::log_text() const {
  // Empty when no log has been written yet.
  return core::read_text_file(core::engine_log_path(dir.path())).value_or("");
}

bool EngineHarness::log_has(std::string_view text) const {
  return log_text().find(text) != std::string::npos;
}

bool EngineHarness::eventually_logged(std::string_view text) const {
  // Polls until the text shows up or eventually's limit passes.
  return eventually([&] { return log_has(text); });
}

bool EngineHarness::eventually_phase(std::string_view phase) {
  return eventually([&] { return status().phase == phase; });
}

RawController::RawController(std::uint16_t port)
    : conn([&] {
        auto socket =
            net::Socket::connect(net::SocketAddress::loopback_v4(port), std::chrono::seconds(5));
        // A failed connect is recorded as a test failure, but the controller is still built around
        // an invalid socket, so later sends and receives fail instead of throwing.
        EXPECT_TRUE(socket) << socket.error().text;
        return socket ? std::move(*socket) : net::Socket{};
      }()) {}

net::Conn connect_from(std::string_view from_ip, std::uint16_t port) {
  const std::string ip(from_ip);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // inet_pton returns 1 only for a well-formed dotted address.
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &from.sin_addr), 1) << ip;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port must be in network byte order.
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
#ifdef _WIN32
  // The engine's listener has started Windows sockets already.
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool connected = fd != INVALID_SOCKET &&
                         ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                         ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  EXPECT_TRUE(connected) << "from " << ip << ": Windows socket error " << ::WSAGetLastError();
  // On failure the socket is closed and an invalid one is wrapped in its place.
  if (!connected && fd != INVALID_SOCKET) ::closesocket(fd);
  return net::conn_new(
      net::Socket(connected ? static_cast<net::NativeSocket>(fd) : net::kInvalidSocket));
#else
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 &&
                         ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                         ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  EXPECT_TRUE(connected) << "from " << ip << ": " << std::strerror(errno);
  if (!connected && fd >= 0) ::close(fd);
  return net::conn_new(net::Socket(connected ? fd : net::kInvalidSocket));
#endif
}

RawController::RawController(std::uint16_t port, std::string_view from_ip)
    : conn(connect_from(from_ip, port)) {}

void RawController::send(const net::Message& message) {
  send_bytes(net::encode_frame(message));
}

void RawController::send_bytes(const std::vector<std::uint8_t>& bytes) {
  (void)conn.socket.write_all(bytes);
}

std::optional<net::Message> RawController::receive(std::chrono::milliseconds limit) {
  (void)conn.socket.set_read_timeout(limit);
  auto got = net::conn_recv(conn);
  // An ended stream (empty inner value) and any error, timeouts included, both give nullopt.
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

std::optional<net::Message> RawController::authenticate(std::string_view token) {
  send(net::Auth{core::sha256_digest(token)});
  return receive();
}

// Reads in 50 ms slices until the limit. An ended stream or any error other than a timeout counts
// as closed, and messages that arrive meanwhile are thrown away.
bool RawController::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  (void)conn.socket.set_read_timeout(std::chrono::milliseconds(50));
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = net::conn_recv(conn);
    if (got && !*got) return true;
    if (!got && !net::is_timeout(got.error())) return true;
  }
  // The deadline passed with only timeouts or messages, so the peer has not closed.
  return false;
}

}  // namespace qx::engine::testing
