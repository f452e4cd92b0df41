/*
 * Builds the relay environment of one session from the engine context, and the relay client's
 * options from its client timings and extra trusted certificates.
 */
#include "engine/relay/relay_env.h"

#include "engine/supervisor/engine_context.h"

namespace qx::engine {

net::RelayConnectOptions RelayEnv::connect_options() const {
  net::RelayConnectOptions options;
  options.timings = timings.client;
  options.extra_ca_pem = services.extra_ca_pem;
  return options;
}

RelayEnv relay_env(const EngineContext& context) {
  return RelayEnv{.config_dir = context.config_dir,
                  .timings = context.timings.relay,
                  .net = context.timings.net,
                  .services = context.relay};
}

}  // namespace qx::engine
