#pragma once

// What the relay sessions of one engine take from the program around them: the account side
// that authorises them, the relay's trust settings, the source of nonce prefixes, the engine
// log and the time limits.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "account/account_context.h"
#include "engine/supervisor/engine_timings.h"
#include "net/own_address.h"
#include "net/relay_client.h"
#include "net/relay_crypto.h"
#include "net/timings.h"

namespace qx::engine {

struct EngineContext;

// The parts the shell plugs into an engine context.
struct RelayServices {
  // This installation's account side, which asks for relay tokens; the program keeps it alive
  // until the engine context is gone. Without one, relay sessions fail as for a missing
  // sign-in.
  account::AccountContext* account = nullptr;
  // PEM certificates trusted for the relay besides the system's roots.
  std::string extra_ca_pem;
  // The source of the own nonce prefix; none makes the handshake fail.
  std::function<std::optional<net::NoncePrefix>()> nonce_prefix = net::make_nonce_prefix;
  // Whether an address leads back to this machine: never a target of the direct attempt.
  std::function<bool(const net::SocketAddress&)> own_address = net::is_own_address;
};

struct RelayEnv {
  // Where the engine log lives.
  std::filesystem::path config_dir;
  RelaySessionTimings timings;
  // The peer transport's limits, for the direct attempt's Auth.
  net::NetTimings net;
  RelayServices services;

  net::RelayConnectOptions connect_options() const;
};

// The relay environment of an engine context.
RelayEnv relay_env(const EngineContext& context);

}  // namespace qx::engine
