#include "engine/relay/direct_pipe.h"

#include <array>
#include <system_error>
#include <thread>

namespace qx::engine {
namespace {

inline constexpr std::size_t kPipeChunk = 16'384;

// Copies from one socket to the other until the source ends, a write fails or stop is set;
// read time-outs only give the loop a chance to look at stop.
void copy_until_end(net::Socket& from, net::Socket& to, const StopFlag& stop) {
  std::array<std::uint8_t, kPipeChunk> buffer{};
  while (!stop->load()) {
    auto got = from.read(buffer);
    if (!got) {
      if (net::is_timeout(got.error())) continue;
      return;
    }
    if (*got == 0 || !to.write_all(std::span(buffer.data(), *got))) return;
  }
}

}  // namespace

void direct_pipe_outbound(net::Socket local, net::Socket direct, const StopFlag& stop) {
  copy_until_end(local, direct, stop);
  (void)direct.shutdown(net::ShutdownHow::Both);
}

void direct_pipe_inbound(net::TcpListener listener, net::Socket direct, StopFlag stop,
                         RelaySessionTimings timings) {
  std::optional<net::Socket> local;
  {
    net::TcpListener owned = std::move(listener);
    local = accept_loopback(owned, *stop, timings.accept_poll);
  }
  if (!local) return;
  (void)local->set_read_timeout(timings.pump_poll);
  (void)direct.set_read_timeout(timings.pump_poll);
  auto local_copy = local->try_clone();
  auto direct_copy = direct.try_clone();
  if (!local_copy || !direct_copy) return;

  std::jthread outbound;
  try {
    outbound = std::jthread(
        [local2 = std::move(*local_copy), direct2 = std::move(*direct_copy), stop]() mutable {
          direct_pipe_outbound(std::move(local2), std::move(direct2), stop);
        });
  } catch (const std::system_error&) {
    return;
  }
  copy_until_end(direct, *local, stop);
  // Whichever side ended, shutting both down makes the other direction's read return at once.
  (void)direct.shutdown(net::ShutdownHow::Both);
  (void)local->shutdown(net::ShutdownHow::Both);
}

}  // namespace qx::engine
