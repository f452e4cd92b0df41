#include "engine/supervisor/engine_context.h"

#include "engine/pairing/lan_pairing.h"

namespace qx::engine {

EngineContext::EngineContext(std::filesystem::path config_folder,
                             std::shared_ptr<platform::InputSink> sink,
                             EngineTimings engine_timings)
    : config_dir(std::move(config_folder)),
      timings(std::move(engine_timings)),
      input_sink(std::move(sink)) {
  // Every engine takes LAN pairing requests; the user decides each one.
  inbound.pair_request = respond_to_pair_request;
}

}  // namespace qx::engine
