/*
 * Tests session_receiver_loop, which reads frames from one connection and passes each to its
 * handler: a Pong updates the shared HeartbeatState and NetStat, ClipboardText goes to the
 * clipboard callback, file and image messages go to the transfer handler, frame messages go to the
 * FrameAssembler, and other kinds are dropped. ReceiverRig joins two loopback sockets, runs the
 * loop on a jthread over the reading end, and lets the test write frames to the other end. A test
 * calls start, then sends, then finish, which closes the writing end so that the loop sees the end
 * of the connection. Only after the join are the handlers' effects read.
 */
#include "engine/controller/session_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine_log.h"
#include "engine/screen/screen_codec.h"
#include "net/frame.h"
#include "net/socket.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

// Records what it is handed into a list that outlives it: the receiver drops its handlers
// when it ends.
class Recording : public TransferReceiver {
 public:
  explicit Recording(std::vector<net::Message>& got) : got_(got) {}
  void handle(net::Message m) override { got_.push_back(std::move(m)); }

 private:
  std::vector<net::Message>& got_;
};

// The receiver on one end of a loopback connection; the test writes raw frames to the other.
class ReceiverRig {
 public:
  ReceiverRig() {
    // Port 0 lets the system pick a free port; the connect completes against the listen queue, so
    // accepting afterwards on the same thread does not block.
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    auto writer = net::Socket::connect(*listener->local_address(), 2s);
    auto accepted = listener->accept();
    peer_ = std::move(*writer);
    reader_ = std::move(accepted->socket);
  }

  void start(ReceiverParts parts) {
    // These two are always overwritten, so any value the caller put there is lost.
    parts.netstat = &netstat;
    parts.config_dir = dir.path();
    // The lambda captures this, so the rig must stay in place while the thread runs; reader_ is
    // moved into the connection on that thread, so start can be called only once.
    thread_ = std::jthread([this, parts = std::move(parts)]() mutable {
      session_receiver_loop(net::conn_new(std::move(reader_)), heartbeat, std::move(parts));
    });
  }
  // A fatal assertion here returns only from this helper; the test itself goes on.
  void send(const net::Message& m) { ASSERT_TRUE(peer_.write_all(net::encode_frame(m))); }
  void send_raw(const net::Bytes& bytes) { ASSERT_TRUE(peer_.write_all(bytes)); }
  // Closes the connection and waits for the receiver to end.
  void finish() {
    // Closing first is what ends the loop; joining before closing would wait forever.
    peer_.close();
    thread_.join();
  }
  std::string log() const {
    // The receiver's log lives in the rig's config directory; a missing file reads as an empty
    // string.
    std::ifstream in(core::engine_log_path(dir.path()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir{"qx-receiver"};
  NetStat netstat;
  // An hour in the past, so any Pong recorded during the test compares later than it.
  const HeartbeatState::Clock::time_point began = HeartbeatState::Clock::now() - 1h;
  std::shared_ptr<HeartbeatState> heartbeat = std::make_shared<HeartbeatState>(began);

 private:
  net::Socket peer_;
  net::Socket reader_;
  std::jthread thread_;
};

TEST(SessionReceiver, APongRecordsARoundTripOnlyForAnOutstandingPing) {
  ReceiverRig rig;
  rig.start({});
  rig.send(net::Pong{});
  rig.send(net::ClipboardText{"sync point"});  // handled in order, after the Pong
  rig.finish();
  // No ping was outstanding, so the Pong moves last_pong but yields no round-trip sample.
  EXPECT_GT(rig.heartbeat->last_pong.get(), rig.began);
  EXPECT_FALSE(rig.netstat.sample().rtt);
  EXPECT_TRUE(rig.heartbeat->ended.load());

  ReceiverRig timed;
  const auto ping = HeartbeatState::Clock::now();
  // Setting a ping before start makes the Pong measurable; the receiver takes and clears it.
  timed.heartbeat->last_ping.set(ping);
  timed.start({});
  timed.send(net::Pong{});
  timed.finish();
  EXPECT_TRUE(timed.netstat.sample().rtt);
  EXPECT_TRUE(timed.netstat.sample().pong_seen);
  EXPECT_FALSE(timed.heartbeat->last_ping.get());  // taken: a second Pong measures nothing
}

TEST(SessionReceiver, ClipboardTextGoesToTheClipboardAndAFailureIsLogged) {
  ReceiverRig rig;
  std::vector<std::string> written;
  ReceiverParts parts;
  // The callback fails only for "refused", so exactly one failure line should reach the log.
  parts.set_clipboard_text = [&](const std::string& t) -> InjectResult {
    written.push_back(t);
    if (t == "refused") return std::unexpected(platform::PlatformError::unsupported("clipboard"));
    return {};
  };
  rig.start(std::move(parts));
  rig.send(net::ClipboardText{"hello"});
  rig.send(net::ClipboardText{"refused"});
  rig.finish();
  EXPECT_EQ(written, (std::vector<std::string>{"hello", "refused"}));
  EXPECT_THAT(
      rig.log(),
      ::testing::HasSubstr("clipboard: received text could not be written to the local clipboard"));
  // The clipboard contents themselves never go into the log.
  EXPECT_THAT(rig.log(), ::testing::Not(::testing::HasSubstr("hello")));
}

TEST(SessionReceiver, FilesAndFramesGoToTheirHandlersAndOtherKindsAreIgnored) {
  ReceiverRig rig;
  std::vector<net::Message> files;
  ScreenFrameSlot slot;
  ReceiverParts parts;
  parts.transfer = std::make_unique<Recording>(files);
  parts.frames = std::make_unique<FrameAssembler>(slot);
  rig.start(std::move(parts));
  const core::Bytes pixels = {1, 2, 3, 4};
  const core::Bytes code = rle_encode(pixels);
  rig.send(net::FileStart{1, "a.txt", 3});
  // MouseMove is not one of the handled kinds, so it is dropped and reaches no handler.
  rig.send(net::MouseMove{1, 1});
  // The last field is the encoded length, here the size of the RLE output for the four pixel
  // bytes; the assembler decodes the chunk back to those bytes under sequence 7.
  rig.send(net::FrameStart{7, 1, 1, 1, static_cast<std::uint32_t>(code.size())});
  rig.send(net::FrameChunk{7, code});
  rig.send(net::FrameEnd{7});
  rig.send(net::ImageEnd{2, {}});
  rig.finish();
  EXPECT_EQ(files,
            (std::vector<net::Message>{net::FileStart{1, "a.txt", 3}, net::ImageEnd{2, {}}}));
  ASSERT_TRUE(slot.latest());
  EXPECT_EQ(slot.latest()->seq, 7u);
  EXPECT_EQ(slot.latest()->pixels, pixels);
}

TEST(SessionReceiver, AnUndecodableFrameEndsItLikeAClosedConnection) {
  ReceiverRig rig;
  rig.start({});
  rig.send_raw({1, 0, 0, 0, 30});  // kind 30 does not exist
  // The receiver ends by itself; finish() only joins.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The test polls for ended before closing anything, which proves that the bad frame alone ended
  // the loop; the ten-second deadline keeps a hang from stalling the suite.
  while (!rig.heartbeat->ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rig.heartbeat->ended.load());
  rig.finish();
}

}  // namespace
}  // namespace qx::engine
