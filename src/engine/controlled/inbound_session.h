#pragma once

// The controlled side of one inbound connection: the first frame decides between a LAN
// pairing request and a controlling machine that proves a pair token; an accepted controller
// holds this machine exclusively while the session injects its input.

#include <memory>
#include <string>

#include "core/settings.h"
#include "engine/controlled/injector.h"
#include "engine/controlled/session_log.h"
#include "engine/pairing/consent_peer.h"
#include "engine/supervisor/admission_gate.h"
#include "engine/supervisor/engine_shared.h"
#include "net/conn.h"

namespace qx::engine {

// What the listener hands to the thread of each accepted connection.
struct InboundConnection {
  std::shared_ptr<EngineShared> shared;
  core::Settings settings;  // the engine's copy, taken when it started
  net::Conn conn;
  PeerPairedCallback on_peer_paired;
  // The connection's place among those yet to authenticate; given up once it proved itself.
  AdmissionTicket admission;
};

// Runs the whole conversation; everything that happens is logged or published.
void run_inbound_session(InboundConnection& connection);

// The socket's remote address ("ip:port", IPv6 in brackets), or "<unknown>".
std::string peer_address_text(const net::Socket& socket);

// Applies one message through the injector, noting held keys; a failure is logged in the
// session's log (without the message's private contents) and returned as false.
bool inject_counted(InjectorState& state, const net::Message& message, SessionLog& log);

}  // namespace qx::engine
