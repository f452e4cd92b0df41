#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/io_error.h"
#include "net/timings.h"

namespace qx::net {

// The reason byte of AuthReject, sent by the checking side.
enum class AuthRejectReason : std::uint8_t {
  TokenMismatch = 1,      // the digest matches no paired machine, consent peer or grant
  FirstFrameNotAuth = 2,  // the first frame was neither Auth nor PairRequest
  AlreadyControlled = 3,  // another controlling machine holds exclusive control
};

// The reason's text; codes that no checking side sends read "unknown auth rejection".
std::string_view auth_reject_text(std::uint8_t reason);

// The controlling side of the Auth handshake: sends the SHA-256 of the token and waits up to
// timings.auth_verdict for the answer. The socket is left without a read time-out, whatever
// the outcome. A refusal is PermissionDenied "auth rejected by peer (code N): <reason>".
IoResult<void> auth_client(Conn& conn, std::string_view token, const NetTimings& timings = {});

// The checking side's refusal.
IoResult<void> send_auth_reject(Conn& conn, AuthRejectReason reason);

// Whether an error is the refusal that auth_client makes of an AuthReject. Pairing failures
// share the kind but not the text.
bool is_auth_rejection(const IoError& error);

// "auth failed: peer gave no verdict within 3s" for a limit of 3 s.
std::string auth_timeout_text(std::chrono::milliseconds limit);

}  // namespace qx::net
