/*
 * Confirms that a peer accepts a granted token by connecting and authenticating again and again
 * until one attempt succeeds or a time limit passes. rejection_code reads the reason byte out of a
 * rejection's error text, and grant_refusal_reason turns it into a user sentence.
 * connect_with_grant keeps the latest such sentence and quotes it in its final error.
 */
#include "engine/pairing/grant_check.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "net/auth.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

// The reason byte of "auth rejected by peer (code N): ...".
std::optional<std::uint8_t> rejection_code(std::string_view text) {
  const auto at = text.find("(code ");
  if (at == std::string_view::npos) return std::nullopt;
  // Adding 6 skips the six characters of "(code ". For example, "auth rejected by peer (code 1):
  // x" leaves "1): x", and the number is "1".
  std::string_view rest = text.substr(at + 6);
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, close);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint8_t code = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
  // A value above 255 overflows uint8_t and from_chars reports an error, so it gives none;
  // trailing text such as "1a" also gives none.
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return code;
}

}  // namespace

std::string grant_refusal_reason(bool is_rejection, std::string_view error_text) {
  if (!is_rejection) return "对方没有给出鉴权结果";
  // Text with no readable code maps to 0, which gets the generic refusal, the same as any code
  // other than 1 or 2.
  switch (rejection_code(error_text).value_or(0)) {
    case 1:
      return "预授权还没同步到对方";
    case 2:
      return "对方的回应不符合预期";
    default:
      return "对方拒绝了这次连接";
  }
}

std::expected<void, std::string> connect_with_grant(std::string_view address,
                                                    std::string_view token,
                                                    std::string_view connect_failure_text,
                                                    const EngineTimings& timings) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool connected_once = false;
  std::string last_reason;
  for (;;) {
    auto conn = net::connect_peer(address, timings.grant_connect_timeout, timings.net);
    if (!conn) {
      // The unreachable limit applies only while no connection has ever succeeded; after one,
      // failed connects simply retry until the accept limit.
      if (!connected_once && Clock::now() - start > timings.grant_unreachable_limit) {
        return std::unexpected(std::string(connect_failure_text));
      }
    } else {
      auto auth = net::auth_client(*conn, token, timings.net);
      if (auth) return {};  // the connection closes here; the peer's session sees it go
      // A refused connection is closed before the wait: the peer need not hold it meanwhile.
      conn->socket.close();
      last_reason = grant_refusal_reason(net::is_auth_rejection(auth.error()), auth.error().text);
      connected_once = true;
    }
    // Both limits are measured from the first attempt, and the loop sleeps the retry interval
    // between attempts.
    if (connected_once && Clock::now() - start > timings.grant_accept_limit) {
      return std::unexpected(
          fmt::format("对方还没准备好（{}）。等十几秒后，再点一次连接。", last_reason));
    }
    std::this_thread::sleep_for(timings.grant_retry_interval);
  }
}

}  // namespace qx::engine
