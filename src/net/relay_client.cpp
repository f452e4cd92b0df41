#include "net/relay_client.h"

#include <mutex>

#include "net/relay_address.h"
#include "net/relay_io.h"

namespace qx::net {

namespace detail {

struct RelayConnState {
  RelayWelcome welcome;
  RelayLimits limits;
  RelayCounters counters;
  core::Sender<RelayOutbound> outbound;
  // One waiting reader at a time.
  std::mutex events_mu;
  core::Receiver<QueuedRelayEvent> events;
  // Declared last: it stops and joins before the counters it uses go away.
  std::unique_ptr<RelayIoThread> io;

  ~RelayConnState() {
    outbound.release();
    io.reset();
  }

  // Takes a queue slot for one item; none left is a full queue.
  bool take_slot() {
    if (counters.queued_items.fetch_add(1) >= limits.queue_slots) {
      counters.queued_items.fetch_sub(1);
      return false;
    }
    return true;
  }

  // Queues an item that already holds a slot; gives the slot back when the thread is gone.
  bool offer(RelayOutbound item) {
    if (!outbound.send(std::move(item))) {
      counters.queued_items.fetch_sub(1);
      return false;
    }
    io->wake();
    return true;
  }
};

}  // namespace detail

RelayConn::RelayConn(std::unique_ptr<detail::RelayConnState> state) : state_(std::move(state)) {}
RelayConn::RelayConn(RelayConn&&) noexcept = default;
RelayConn& RelayConn::operator=(RelayConn&&) noexcept = default;
RelayConn::~RelayConn() = default;

const RelayWelcome& RelayConn::welcome() const {
  return state_->welcome;
}

bool RelayConn::alive() const {
  return state_->counters.alive.load();
}

std::size_t RelayConn::pending_event_bytes() const {
  return state_->counters.event_bytes.load();
}

std::size_t RelayConn::queued_bytes() const {
  // An ended connection holds nothing that will ever be sent.
  if (!alive()) return 0;
  return state_->counters.queued_bytes.load();
}

IoResult<RelayConn> relay_connect(std::string_view url, std::string_view token,
                                  const RelayConnectOptions& options) {
  auto address = parse_relay_address(url);
  if (!address) return io_fail(IoKind::InvalidInput, std::move(address.error()));
  auto state = std::make_unique<detail::RelayConnState>();
  state->limits = options.limits;
  auto [outbound_tx, outbound_rx] = core::make_channel<RelayOutbound>();
  auto [events_tx, events_rx] = core::make_channel<detail::QueuedRelayEvent>();
  state->outbound = std::move(outbound_tx);
  state->events = std::move(events_rx);
  state->io = std::make_unique<detail::RelayIoThread>(
      std::move(*address), std::string(url), std::string(token), options, std::move(outbound_rx),
      std::move(events_tx), state->counters);
  auto welcome = state->io->signed_in();
  if (!welcome) return std::unexpected(std::move(welcome.error()));
  state->welcome = std::move(*welcome);
  return RelayConn(std::move(state));
}

IoResult<void> relay_send(const RelayConn& conn, core::Bytes payload) {
  auto& state = *conn.state_;
  // An ended connection is gone whatever its queue looked like when it ended.
  if (!conn.alive()) return io_fail(IoKind::BrokenPipe, std::string(kRelayConnectionGone));
  const std::size_t n = payload.size();
  const std::size_t before = state.counters.queued_bytes.fetch_add(n);
  if (before + n > state.limits.byte_budget || !state.take_slot()) {
    state.counters.queued_bytes.fetch_sub(n);
    return io_fail(IoKind::WouldBlock, std::string(kRelayQueueFull));
  }
  if (!state.offer(relay_outbound::Binary{std::move(payload)})) {
    state.counters.queued_bytes.fetch_sub(n);
    return io_fail(IoKind::BrokenPipe, std::string(kRelayConnectionGone));
  }
  return {};
}

bool relay_wait_for_room(const RelayConn& conn, std::size_t bytes,
                         std::chrono::steady_clock::duration timeout) {
  auto& counters = conn.state_->counters;
  std::unique_lock lock(counters.room_mu);
  return counters.room.wait_for(lock, timeout, [&] { return conn.queued_bytes() < bytes; });
}

IoResult<void> relay_send_signal(const RelayConn& conn, nlohmann::json payload) {
  auto& state = *conn.state_;
  if (!conn.alive()) return io_fail(IoKind::BrokenPipe, std::string(kRelayConnectionGone));
  if (!state.take_slot()) return io_fail(IoKind::WouldBlock, std::string(kRelayQueueFull));
  if (!state.offer(relay_outbound::Signal{std::move(payload)})) {
    return io_fail(IoKind::BrokenPipe, std::string(kRelayConnectionGone));
  }
  return {};
}

void relay_close(const RelayConn& conn) {
  auto& state = *conn.state_;
  if (state.take_slot()) state.offer(relay_outbound::Close{});
}

std::optional<RelayEvent> relay_next_event(const RelayConn& conn,
                                           std::chrono::steady_clock::duration timeout) {
  auto& state = *conn.state_;
  std::lock_guard lock(state.events_mu);
  // A deadline beyond any real wait would overflow the clock's arithmetic: wait without one.
  constexpr auto kNoLimit = std::chrono::hours(24 * 365);
  auto event = timeout >= kNoLimit ? state.events.recv() : state.events.recv_for(timeout);
  if (event) {
    // Taking the event that brings the total under the budget lets a paused reader go on.
    const std::size_t before = state.counters.event_bytes.fetch_sub(event->weight);
    const std::size_t budget = state.limits.event_budget;
    if (before >= budget && before - event->weight < budget) state.io->wake();
    return taken_event(std::move(event->event));
  }
  if (event.error() == core::RecvError::Timeout) return std::nullopt;
  return relay_event::Closed{std::string(kRelayIoThreadEnded)};
}

}  // namespace qx::net
