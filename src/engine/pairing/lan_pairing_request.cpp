/*
 * Runs the requesting side of a LAN pairing, together with its helpers. request_pairing checks the
 * typed IPv4 text, connects, sends a PairRequest and waits for a PairDecision with a read time-out
 * of the answer wait plus a margin. After an accepted verdict it runs the pairing hello on the
 * same connection under the hello's own time-out. Each failure becomes a user sentence. Connect
 * and hello failures, and waits that break off other than by time-out, are also written to the
 * engine log with their technical text. pair_wait_ms resolves the answer wait from the timings
 * first, then an environment variable, then a default.
 */
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/engine_log.h"
#include "core/nonce.h"
#include "core/white_space.h"
#include "engine/pairing/lan_pairing.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

using std::chrono::milliseconds;

// Used whenever no wait is configured or the variable's text is not a usable number.
constexpr milliseconds kDefaultPairWait{60000};
// Waits beyond this count as this: later deadlines would overflow the clocks' arithmetic, and
// nobody outwaits a century.
constexpr milliseconds kLongestPairWait =
    std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365 * 100));

std::string connect_failure_text(const net::IoError& error, std::string_view ip,
                                 std::uint16_t port) {
  // A refusal means the host answered but nothing accepted the connection, and a time-out means no
  // answer at all; any other error is shown with its own text.
  if (error.kind == net::IoKind::ConnectionRefused) {
    return fmt::format(
        "对方拒绝了连接：{} 可以到达，但端口 {} 上没有 Quorvex 在监听，或连接被对方防火墙拦截。"
        "确认对方已打开 Quorvex 并启动引擎、防火墙放行 Quorvex 后重试。",
        ip, port);
  }
  if (net::is_timeout(error)) {
    return fmt::format(
        "连接超时：{} 没有回应——对方 IP 不通，或对方没有打开 Quorvex 并启动引擎。"
        "确认 IP 无误、对方已开机联网后重试。",
        ip);
  }
  return fmt::format("连不上 {}：{}。确认 IP 无误、对方已打开 Quorvex 并启动引擎后重试。", ip,
                     error.text);
}

constexpr std::string_view kClosedBeforeVerdict =
    "对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持「请求连接」，"
    "请让对方更新 Quorvex 后再试。";

// Maps the verdict byte to success or to a user sentence; bytes outside the four known verdicts
// are reported with their value.
std::expected<void, std::string> verdict_result(std::uint8_t verdict) {
  switch (verdict) {
    case static_cast<std::uint8_t>(PairVerdict::Accepted):
      return {};
    case static_cast<std::uint8_t>(PairVerdict::Declined):
      return std::unexpected("对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。");
    case static_cast<std::uint8_t>(PairVerdict::NoAnswer):
      // The responder's wait may be set otherwise, but users know the usual minute.
      return std::unexpected(
          "对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 Quorvex 后再试一次。");
    case static_cast<std::uint8_t>(PairVerdict::Busy):
      return std::unexpected("对方正在处理另一个连接请求，请稍后再试。");
    default:
      return std::unexpected(fmt::format(
          "对方回了一个无法识别的结果（{}），配对未完成。请让对方更新 Quorvex 后再试。", verdict));
  }
}

}  // namespace

milliseconds pair_wait_from(std::optional<std::string_view> variable) {
  if (!variable) return kDefaultPairWait;
  std::string_view digits = *variable;
  // For example, "+1500" gives 1500 ms; "-5", "", " 5" and "12x" give the 60 s default, and so
  // does a number too large for 64 bits, because from_chars reports it as out of range.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultPairWait;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return kDefaultPairWait;
  // A number that fits in 64 bits but exceeds the century cap is clamped to that cap rather than
  // refused.
  if (value > static_cast<std::uint64_t>(kLongestPairWait.count())) return kLongestPairWait;
  return milliseconds(static_cast<milliseconds::rep>(value));
}

milliseconds pair_wait_ms(const EngineTimings& timings) {
  // A wait set in the timings wins over the environment, which is read afresh on every call.
  if (timings.pair_request_wait) return *timings.pair_request_wait;
  const char* variable = std::getenv("QUORVEX_PAIR_REQ_WAIT_MS");
  return pair_wait_from(variable ? std::optional<std::string_view>(variable) : std::nullopt);
}

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc{} || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Exactly four parts: "1.2.3" stops at three and "1.2.3.4.5" counts five, and both give false.
  return parts == 4;
}

net::HelloInfo own_pair_info(const core::LocalMachine& local) {
  return net::HelloInfo{local.width, local.height, net::os_wire_code(local.os)};
}

std::string pairing_connect_error_text(const net::IoError& error, std::string_view address,
                                       std::string_view ip,
                                       const std::filesystem::path& config_folder) {
  // The log line carries the full address and the technical error, while the user text below
  // quotes only the IP.
  core::append_engine_log(
      config_folder, fmt::format("request pairing hello with {} failed: {}", address, error.text));
  // PermissionDenied from the hello is worded as a program that answered but failed the handshake
  // check.
  if (error.kind == net::IoKind::PermissionDenied) {
    return fmt::format(
        "对方端口上有程序应答，但不是 Quorvex（握手校验失败）。确认 {} 是另一台装了 Quorvex "
        "的电脑。",
        ip);
  }
  if (net::is_timeout(error)) {
    return "对方接通后没有回应（握手超时）。确认对方 Quorvex 的引擎正在运行后重试。";
  }
  return fmt::format("与 {} 的配对握手失败：{}。确认对方引擎正在运行后重试。", ip, error.text);
}

std::expected<LanPairingOutcome, std::string> request_pairing(
    std::string_view ip_text, std::uint16_t port, std::string_view own_name,
    std::string_view own_id, const net::HelloInfo& own_info, const EngineTimings& timings,
    const std::filesystem::path& config_folder, std::stop_token stop) {
  const std::string_view ip = core::trim_white_space(ip_text);
  // Fifteen characters is the length of the longest dotted IPv4 text, and the error quotes the
  // trimmed text.
  if (ip.size() > 15 || !is_dotted_ipv4(ip)) {
    return std::unexpected(
        fmt::format("IP 地址格式不对：「{}」。请输入对方电脑的局域网 IP，形如 192.168.1.23。", ip));
  }
  const std::string address = fmt::format("{}:{}", ip, port);

  auto connected = net::connect_peer(address, timings.pair_connect_timeout, timings.net);
  if (!connected) {
    core::append_engine_log(config_folder, fmt::format("request pairing connect to {} failed: {}",
                                                       address, connected.error().text));
    return std::unexpected(connect_failure_text(connected.error(), ip, port));
  }
  net::Conn& conn = *connected;
  // Shutting the connection down wakes a read that waits for the peer's user.
  std::stop_callback on_stop(stop, [&conn] { (void)conn.socket.shutdown(net::ShutdownHow::Both); });
  const auto quitting = [&] {
    return stop.stop_requested() ? std::optional<std::string>("the program is quitting")
                                 : std::nullopt;
  };
  // The same check follows each blocking step below, so a read broken by the shutdown reports
  // quitting instead of a network error.
  if (auto text = quitting()) return std::unexpected(*text);

  if (auto sent =
          net::conn_send(conn, net::PairRequest{std::string(own_name), std::string(own_id)});
      !sent) {
    return std::unexpected(
        fmt::format("连接请求发送失败：{}。确认对方已打开 Quorvex 后重试。", sent.error().text));
  }

  (void)conn.socket.set_read_timeout(pair_wait_ms(timings) + timings.pair_verdict_margin);
  auto answer = net::conn_recv(conn);
  if (auto text = quitting()) return std::unexpected(*text);
  if (!answer) {
    if (net::is_timeout(answer.error())) {
      return std::unexpected(
          "等待对方回应超时：对方没有在时限内处理这条连接请求。确认对方电脑开着 Quorvex "
          "后再试一次。");
    }
    core::append_engine_log(config_folder,
                            fmt::format("request pairing with {} failed waiting for verdict: {}",
                                        address, answer.error().text));
    return std::unexpected(
        "对方没有接受连接请求：连接中断。对方版本较旧时不支持「请求连接」，"
        "请让对方更新 Quorvex 后再试。");
  }
  // A clean close gives an empty message, and any other message kind gives no decision; both are
  // treated as a peer that closed before sending a verdict.
  const auto* decision = *answer ? std::get_if<net::PairDecision>(&**answer) : nullptr;
  if (!decision) return std::unexpected(std::string(kClosedBeforeVerdict));
  if (auto accepted = verdict_result(decision->verdict); !accepted) {
    return std::unexpected(accepted.error());
  }
  // The IP text becomes the peer's name when the decision carries an empty one.
  const std::string peer_name = decision->name.empty() ? std::string(ip) : decision->name;

  (void)conn.socket.set_read_timeout(timings.pair_hello_timeout);
  // Runs only after an accepted verdict, on the same connection with a fresh nonce; the outcome is
  // built from the hello's token and the peer's resolution and OS.
  auto hello = net::pair_hello(conn, core::make_nonce(), own_info);
  if (auto text = quitting()) return std::unexpected(*text);
  if (!hello) {
    return std::unexpected(pairing_connect_error_text(hello.error(), address, ip, config_folder));
  }
  (void)conn.socket.set_read_timeout(std::nullopt);
  return LanPairingOutcome{std::move(hello->token), address, peer_name, hello->peer_resolution,
                           hello->peer_os};
}

}  // namespace qx::engine
