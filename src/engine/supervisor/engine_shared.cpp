/*
 * Reads and changes the engine's shared status and reports its listening port. Each publish goes
 * through publish_status_if. Under the status lock it tests the current record, writes the status
 * file with fresh round-trip figures, then replaces the record. The other publishers only supply a
 * new status and a test. set_status_events changes the record without rewriting the file.
 */
#include "engine/supervisor/engine_shared.h"

#include "core/private_file.h"
#include "engine/supervisor/engine_context.h"

namespace qx::engine {

// The status starts in phase "starting". The context is kept as a reference, so the EngineContext
// must outlive this object.
EngineShared::EngineShared(EngineContext& ctx, std::vector<Grant> initial_grants)
    : grants(std::move(initial_grants)),
      config_dir(ctx.config_dir),
      status(new_status(phase::kStarting)),
      pair_turns(PairTurns({.cooldown = ctx.timings.pair_request_cooldown,
                            .hold = ctx.timings.pair_queue_hold,
                            .grace = ctx.timings.pair_queue_grace,
                            .seen = ctx.timings.pair_request_seen})),
      refusals(ctx.config_dir, ctx.timings.refusal_log),
      context(ctx) {}

std::filesystem::path engine_status_path(const std::filesystem::path& config_folder) {
  return config_folder / "engine-status.json";
}

bool publish_status_if(EngineShared& shared, const EngineStatus& status,
                       const std::function<bool(const EngineStatus& current)>& keep) {
  return shared.status.with([&](EngineStatus& current) {
    if (!keep(current)) return false;
    // The figures are sampled while the status lock is held, so the file shows the round trips as
    // of this status change.
    const NetFigures figures =
        net_figures(shared.context.netstat.sample(), shared.context.timings.rtt_max_age);
    // The file is for outside observers only; the record is what the program reads. Both
    // change under the lock, so the file never shows an older status than the record.
    (void)core::write_text_file(engine_status_path(shared.config_dir),
                                engine_status_json(status, figures));
    current = status;
    return true;
  });
}

void publish_status(EngineShared& shared, const EngineStatus& status) {
  publish_status_if(shared, status, [](const EngineStatus&) { return true; });
}

namespace {

// Listening, connected, starting, offline and stopped all count as idle here; only error and
// connecting are kept.
bool idle_phase(const EngineStatus& current) {
  return current.phase != phase::kError && current.phase != phase::kConnecting;
}

}  // namespace

void reset_status_after_session(EngineShared& shared, std::uint64_t gen) {
  publish_status_if(shared, new_status(phase::kListening), [&](const EngineStatus& current) {
    // The generation is compared inside the locked test. With gen 3 and session_gen already 4,
    // keep fails and the newer session's status stays in place.
    return shared.session_gen.load() == gen && idle_phase(current);
  });
}

void publish_connecting(EngineShared& shared, const core::Machine& machine, std::string detail) {
  EngineStatus status = new_status(phase::kConnecting);
  status.peer_id = machine.id;
  status.peer_name = machine.name;
  status.detail = std::move(detail);
  publish_status(shared, status);
}

EngineStatus read_status(const EngineShared& shared) {
  return shared.status.get();
}

void reset_status_if_idle(EngineShared& shared) {
  publish_status_if(shared, new_status(phase::kListening), idle_phase);
}

void set_status_events(EngineShared& shared, std::uint64_t events) {
  shared.status.with([&](EngineStatus& s) { s.events = events; });
}

std::string current_status_json(const EngineShared& shared) {
  return engine_status_json(read_status(shared), net_figures(shared.context.netstat.sample(),
                                                             shared.context.timings.rtt_max_age));
}

std::uint16_t listen_port(const EngineShared& shared) {
  const std::uint16_t bound = shared.bound_port.load();
  // With a configured port of 0 and no bind yet, the result is 0.
  return bound != 0 ? bound : shared.context.timings.listen_port;
}

}  // namespace qx::engine
