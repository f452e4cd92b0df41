/*
 * Runs the controlling side of the Auth handshake and turns each outcome into an IoError.
 * auth_client sends the token's SHA-256 digest and waits for one frame under a temporary read
 * time-out. It then maps AuthOk, AuthReject, silence, a close or any other frame to a result. The
 * refusal text it builds is the text is_auth_rejection searches for, so the two must keep the same
 * wording.
 */
#include "net/auth.h"

#include <fmt/format.h>

#include "core/sha256.h"

namespace qx::net {

std::string_view auth_reject_text(std::uint8_t reason) {
  switch (reason) {
    case static_cast<std::uint8_t>(AuthRejectReason::TokenMismatch):
      return "pair token mismatch";
    case static_cast<std::uint8_t>(AuthRejectReason::FirstFrameNotAuth):
      return "first frame is not Auth";
    case static_cast<std::uint8_t>(AuthRejectReason::AlreadyControlled):
      return "already controlled by another machine";
    default:
      return "unknown auth rejection";
  }
}

std::string auth_timeout_text(std::chrono::milliseconds limit) {
  // A whole number of seconds is shown in seconds: 3000 ms reads "3s", while 2500 ms reads
  // "2500ms".
  if (limit.count() % 1000 == 0) {
    return fmt::format("auth failed: peer gave no verdict within {}s", limit.count() / 1000);
  }
  return fmt::format("auth failed: peer gave no verdict within {}ms", limit.count());
}

IoResult<void> auth_client(Conn& conn, std::string_view token, const NetTimings& timings) {
  if (auto sent = conn_send(conn, Auth{core::sha256_digest(token)}); !sent) return sent;

  (void)conn.socket.set_read_timeout(timings.auth_verdict);
  // Only this one read runs under the verdict limit; the time-out is cleared right after it,
  // before any of the returns below.
  auto verdict = conn_recv(conn);
  (void)conn.socket.set_read_timeout(std::nullopt);

  if (!verdict) {
    if (is_timeout(verdict.error())) {
      return io_fail(IoKind::TimedOut, auth_timeout_text(timings.auth_verdict));
    }
    return std::unexpected(verdict.error());
  }
  // An empty optional means the peer closed the stream before a whole frame arrived.
  if (!*verdict)
    return io_fail(IoKind::UnexpectedEof, "auth failed: peer closed without a verdict");
  if (std::holds_alternative<AuthOk>(**verdict)) return {};
  if (const auto* reject = std::get_if<AuthReject>(&**verdict)) {
    return io_fail(IoKind::PermissionDenied,
                   fmt::format("auth rejected by peer (code {}): {}", reject->reason,
                               auth_reject_text(reject->reason)));
  }
  return io_fail(IoKind::InvalidData, "auth failed: peer answered with an unexpected frame");
}

IoResult<void> send_auth_reject(Conn& conn, AuthRejectReason reason) {
  return conn_send(conn, AuthReject{static_cast<std::uint8_t>(reason)});
}

bool is_auth_rejection(const IoError& error) {
  return error.kind == IoKind::PermissionDenied &&
         error.text.find("auth rejected by peer") != std::string::npos;
}

}  // namespace qx::net
