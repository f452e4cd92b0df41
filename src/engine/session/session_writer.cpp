#include "engine/session/session_writer.h"

#include <algorithm>

namespace qx::engine {
namespace {

using Clock = std::chrono::steady_clock;

// How long one piece of bulk data should take the connection: what a small message may find
// ahead of it, beside the unsent data.
constexpr std::chrono::milliseconds kPieceTime{10};
// How long the connection's pace is measured before the pieces follow it.
constexpr std::chrono::milliseconds kMeterSpan{200};

}  // namespace

std::unique_lock<std::mutex> SessionWriter::take_ahead() {
  waiting_.fetch_add(1);
  std::unique_lock lock(mu_);
  waiting_.fetch_sub(1);
  return lock;
}

void SessionWriter::release(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  gave_way_.notify_all();
}

void SessionWriter::meter(Clock::duration waited, std::uint64_t bytes) {
  meter_.waited += waited;
  meter_.bytes += bytes;
  const auto now = Clock::now();
  const auto span = now - meter_.since;
  if (span < kMeterSpan) return;
  // A bulk side that spent most of the span waiting went at the connection's pace; one that
  // did not is slower than the connection and sends its largest pieces.
  std::size_t piece = kMaxPiece;
  if (meter_.waited * 2 > span) {
    const double per_piece = static_cast<double>(meter_.bytes) *
                             std::chrono::duration<double>(kPieceTime).count() /
                             std::chrono::duration<double>(span).count();
    piece = std::clamp(static_cast<std::size_t>(per_piece), kMinPiece, kMaxPiece);
  }
  meter_ = Meter{now, {}, 0};
  if (piece == piece_.load()) return;
  piece_.store(piece);
  // Writable again once less than one piece is unsent: the next piece is ready before the
  // link runs dry, and a message after it finds about two pieces ahead at most.
  (void)conn_.socket.limit_unsent(2 * piece);
}

net::IoResult<void> SessionWriter::send(const net::Message& message) {
  auto lock = take_ahead();
  auto sent = net::conn_send(conn_, message);
  release(lock);
  return sent;
}

net::IoResult<void> SessionWriter::send_bulk(const net::Message& message) {
  // Waiting here, outside the lock, is what leaves the lock free for input while the link
  // drains; a connection that failed meanwhile is writable at once and the send tells.
  const auto start = Clock::now();
  auto ready = conn_.socket.wait_writable(send_limit_);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    return net::io_fail(net::IoKind::TimedOut, "write timed out: the connection took no data");
  }
  const auto waited = Clock::now() - start;
  std::unique_lock lock(mu_);
  gave_way_.wait(lock, [&] { return waiting_.load() == 0; });
  const std::uint64_t before = conn_.sent_bytes;
  auto sent = net::conn_send(conn_, message);
  if (sent) meter(waited, conn_.sent_bytes - before);
  return sent;
}

}  // namespace qx::engine
