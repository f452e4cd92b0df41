/*
 * Builds the engine's shared context, taking ownership of the configuration folder path, the
 * timings and the input sink.
 */
#include "engine/engine_context.h"

namespace qx::engine {

EngineContext::EngineContext(std::filesystem::path config_folder,
                             std::shared_ptr<platform::InputSink> sink,
                             EngineTimings engine_timings)
    : config_dir(std::move(config_folder)),
      timings(std::move(engine_timings)),
      input_sink(std::move(sink)) {}

}  // namespace qx::engine
