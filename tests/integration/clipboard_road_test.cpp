// Clipboard sync and file transfer between two real engines in one process: A drives B over
// loopback TCP, and each has a fake clipboard of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/private_file.h"
#include "engine/clipboard/clipboard_services.h"
#include "engine/session/shared_socket.h"
#include "engine_node.h"
#include "platform/dropfiles.h"
#include "platform/fake/fake_clipboard.h"

namespace qx::integration {
namespace {

struct ClipboardNode {
  explicit ClipboardNode(EngineNode& n)
      : node(n),
        receive_folder(n.dir / "Downloads" / "Quorvex"),
        context(std::make_shared<engine::ClipboardContext>(
            fake, n.dir.path(), receive_folder,
            engine::ClipboardTimings{std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                                     platform::ClipboardRetry{20, std::chrono::milliseconds(1)}})) {
    engine::install_clipboard_services(*node.context, context);
  }

  EngineNode& node;
  std::shared_ptr<platform::fake::FakeClipboard> fake =
      std::make_shared<platform::fake::FakeClipboard>();
  std::filesystem::path receive_folder;
  std::shared_ptr<engine::ClipboardContext> context;
};

TEST(ClipboardRoad, TextGoesBothWaysAndAFileLandsOnThePeer) {
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.3"};
  ClipboardNode clip_a(a);
  ClipboardNode clip_b(b);
  b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
  a.start(a.settings_with({b.record(192, "tok-ab")}));
  ASSERT_TRUE(a.eventually_phase("connected"));
  // A's session and B's watcher have each taken their clipboard as it is.
  ASSERT_TRUE(eventually(
      [&] { return clip_a.fake->sequence_reads() > 0 && clip_b.fake->sequence_reads() > 0; }));

  clip_a.fake->put_text("typed on A");
  ASSERT_TRUE(eventually([&] { return clip_b.fake->peek_text() == "typed on A"; }));

  clip_b.fake->put_text("copied on B");
  ASSERT_TRUE(eventually([&] { return clip_a.fake->peek_text() == "copied on B"; }));

  std::ofstream(a.dir / "report.txt") << "quarterly figures";
  clip_a.fake->put_files({(a.dir / "report.txt").string()});
  const auto landed = clip_b.receive_folder / "report.txt";
  ASSERT_TRUE(eventually([&] { return clip_b.fake->peek(platform::kFormatFileList).has_value(); }));
  EXPECT_EQ(core::read_text_file(landed), "quarterly figures");
  EXPECT_EQ(platform::dropfiles_paths(*clip_b.fake->peek(platform::kFormatFileList)),
            std::vector<std::string>{landed.string()});
  EXPECT_TRUE(b.eventually_logged("files received: 1 file(s) saved to Downloads/Quorvex"));

  // An image copied on B reaches A through A's session receiver.
  const core::Bytes png(100'000, 0x5a);
  clip_b.fake->put({{platform::register_png_format(clip_b.context->clipboard), png}});
  const platform::ClipboardFormat png_on_a =
      platform::register_png_format(clip_a.context->clipboard);
  ASSERT_TRUE(eventually([&] { return clip_a.fake->peek(png_on_a) == png; }));
  EXPECT_EQ(a.status().phase, "connected");
}

// Two machines that drive each other: each process watches its clipboard twice (its
// controlling session's poll and its controlled session's watcher). One copy on A makes one
// change on B, and nothing comes back.
TEST(ClipboardRoad, MachinesDrivingEachOtherExchangeEachCopyOnce) {
  EngineNode a{"a", "Alpha", "127.0.0.4"};
  EngineNode b{"b", "Bravo", "127.0.0.5"};
  ClipboardNode clip_a(a);
  ClipboardNode clip_b(b);
  b.start(b.settings_with({a.record(-192, "tok-ab")}));
  a.start(a.settings_with({b.record(192, "tok-ab")}));
  // Both controlling sessions run and both watchers have taken their baseline.
  ASSERT_TRUE(a.eventually_logged("session accepted: Bravo"));
  ASSERT_TRUE(b.eventually_logged("session accepted: Alpha"));
  ASSERT_TRUE(a.eventually_logged("controller: capture self-check ok"));
  ASSERT_TRUE(b.eventually_logged("controller: capture self-check ok"));
  ASSERT_TRUE(eventually(
      [&] { return clip_a.fake->sequence_reads() > 4 && clip_b.fake->sequence_reads() > 4; }));

  // Long enough for every observer to look many times over (their interval is 5 ms).
  const auto quiet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  const auto changes = [](ClipboardNode& n) { return n.fake->sequence_number(); };

  std::ofstream(a.dir / "report.txt") << "quarterly figures";
  clip_a.fake->put_files({(a.dir / "report.txt").string()});
  const std::uint32_t a_after_copy = changes(clip_a);
  ASSERT_TRUE(eventually([&] { return clip_b.fake->peek(platform::kFormatFileList).has_value(); }));
  quiet();
  std::vector<std::string> on_b;
  for (const auto& e : std::filesystem::directory_iterator(clip_b.receive_folder))
    on_b.push_back(e.path().filename().string());
  EXPECT_EQ(on_b, std::vector<std::string>{"report.txt"});
  EXPECT_FALSE(std::filesystem::exists(clip_a.receive_folder)) << "a copy came back to A";
  EXPECT_EQ(changes(clip_a), a_after_copy);

  const struct {
    const char* name;
    std::function<void(platform::fake::FakeClipboard&)> copy;
  } kinds[] = {
      {"text", [](auto& fake) { fake.put_text("typed on A"); }},
      {"image",
       [&](auto& fake) {
         fake.put(
             {{platform::register_png_format(clip_a.context->clipboard), core::Bytes(5000, 0x5a)}});
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::uint32_t b_before = changes(clip_b);
    kind.copy(*clip_a.fake);
    const std::uint32_t a_copied = changes(clip_a);
    ASSERT_TRUE(eventually([&] { return changes(clip_b) != b_before; }));
    quiet();
    EXPECT_EQ(changes(clip_b), b_before + 1) << "B's clipboard was written more than once";
    EXPECT_EQ(changes(clip_a), a_copied) << "the content came back to A";
  }
}

// Cuts one file short once its FileStart has gone out, as another program may do to a file
// while it is sent.
class CutAfterStart : public engine::MessageSender {
 public:
  CutAfterStart(engine::MessageSender& inner, std::filesystem::path file, std::uintmax_t keep)
      : inner_(inner), file_(std::move(file)), keep_(keep) {}
  net::IoResult<void> send(const net::Message& message) override {
    auto sent = inner_.send(message);
    const auto* start = std::get_if<net::FileStart>(&message);
    if (start != nullptr && start->name == file_.filename().string()) {
      std::filesystem::resize_file(file_, keep_);
    }
    return sent;
  }
  std::size_t chunk_limit() const override { return inner_.chunk_limit(); }

 private:
  engine::MessageSender& inner_;
  std::filesystem::path file_;
  std::uintmax_t keep_;
};

// A controller session's clipboard part whose bulk-transfer thread sends through a cut.
class CuttingAddons : public engine::SessionAddons {
 public:
  CuttingAddons(std::shared_ptr<engine::ClipboardContext> clipboard, engine::SessionWriter& writer,
                const std::filesystem::path& file, std::uintmax_t keep)
      : cut_(writer.bulk(), file, keep), inner_(std::move(clipboard), cut_) {}
  bool failed() const override { return inner_.failed(); }
  net::IoResult<void> round(engine::SessionRound& round) override { return inner_.round(round); }
  void request_stop() override { inner_.request_stop(); }
  void stop() override { inner_.stop(); }

 private:
  CutAfterStart cut_;
  engine::ClipboardSessionAddons inner_;
};

// The node's file transfers, as controlling side (bulk-transfer thread) and as controlled side
// (clipboard watcher), cut the file short once its FileStart has gone out.
void cut_when_sent(ClipboardNode& n, const std::filesystem::path& file, std::uintmax_t keep) {
  engine::EngineContext& engine = *n.node.context;
  engine.controller.session_addons = [clipboard = n.context, file,
                                      keep](engine::SessionWriter& writer) {
    return std::make_unique<CuttingAddons>(clipboard, writer, file, keep);
  };
  engine.inbound.clipboard_watcher = [clipboard = n.context, file, keep](
                                         engine::SharedSocketPtr socket, engine::StopFlag stop,
                                         core::ClipboardSettings switches, std::string peer) {
    engine::SharedSocketSender sender(std::move(socket));
    CutAfterStart cut(sender, file, keep);
    engine::clipboard_watch_loop(*clipboard, cut, *stop, switches, peer);
  };
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file of a batch that someone cuts short while it is sent, in either direction: the sender
// drops it with a line and goes on with the batch, the session stays, the other files land
// whole, and the receiver keeps nothing of the short one.
TEST(ClipboardRoad, AFileCutShortWhileSentIsDroppedAndTheRestOfTheBatchLands) {
  const struct {
    const char* name;
    bool from_controller;
    std::string dropped_line;
  } directions[] = {
      {"the controlling side sends", true, "bulk transfer dropped a file: "},
      {"the controlled side sends back", false, "clipboard files not sent to controller: "},
  };
  for (const auto& direction : directions) {
    SCOPED_TRACE(direction.name);
    EngineNode a{"a", "Alpha", direction.from_controller ? "127.0.0.10" : "127.0.0.12"};
    EngineNode b{"b", "Bravo", direction.from_controller ? "127.0.0.11" : "127.0.0.13"};
    ClipboardNode clip_a(a);
    ClipboardNode clip_b(b);
    ClipboardNode& from = direction.from_controller ? clip_a : clip_b;
    ClipboardNode& to = direction.from_controller ? clip_b : clip_a;
    const std::string first(70'000, 'f');
    std::ofstream(from.node.dir / "first.bin", std::ios::binary) << first;
    std::ofstream(from.node.dir / "cut.bin", std::ios::binary) << std::string(100'000, 'c');
    std::ofstream(from.node.dir / "last.txt", std::ios::binary) << "last";
    cut_when_sent(from, from.node.dir / "cut.bin", 40'000);

    b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
    a.start(a.settings_with({b.record(192, "tok-ab")}));
    ASSERT_TRUE(a.eventually_phase("connected"));
    ASSERT_TRUE(eventually(
        [&] { return clip_a.fake->sequence_reads() > 0 && clip_b.fake->sequence_reads() > 0; }));

    from.fake->put_files({(from.node.dir / "first.bin").string(),
                          (from.node.dir / "cut.bin").string(),
                          (from.node.dir / "last.txt").string()});
    const auto landed = to.receive_folder;
    const bool handed =
        eventually([&] { return to.fake->peek(platform::kFormatFileList).has_value(); });
    EXPECT_TRUE(handed) << "the batch never reached the clipboard";
    if (handed) {
      EXPECT_EQ(platform::dropfiles_paths(*to.fake->peek(platform::kFormatFileList)),
                (std::vector<std::string>{(landed / "first.bin").string(),
                                          (landed / "last.txt").string()}));
    }
    EXPECT_EQ(core::read_text_file(landed / "first.bin").value_or("<missing>"), first);
    EXPECT_EQ(core::read_text_file(landed / "last.txt").value_or("<missing>"), "last");
    EXPECT_EQ(entries(landed), (std::vector<std::string>{"first.bin", "last.txt"}))
        << "nothing of the short file, no part file";
    EXPECT_TRUE(
        from.node.eventually_logged(direction.dropped_line + (from.node.dir / "cut.bin").string() +
                                    " became shorter while it was sent (40000 of 100000 bytes)"));

    // The session goes on: the next copy travels on it.
    from.fake->put_text("after the batch");
    ASSERT_TRUE(eventually([&] { return to.fake->peek_text() == "after the batch"; }));
    EXPECT_EQ(a.status().phase, "connected");
    EXPECT_EQ(a.log_text().find("session attempt failed"), std::string::npos) << a.log_text();
    const std::string b_log = b.log_text();
    EXPECT_EQ(b_log.find("session accepted: "), b_log.rfind("session accepted: "))
        << "A connected again: " << b_log;
  }
}

// A link between two machines that drops the first connection through it once a given number
// of bytes has gone one way, as a network outage would in the middle of a transfer; later
// connections pass.
class DroppingLink {
 public:
  DroppingLink(const std::string& ip, net::SocketAddress target, bool watch_upstream,
               std::size_t drop_after)
      : target_(target),
        watch_upstream_(watch_upstream),
        drop_after_(drop_after),
        listener_(net::TcpListener::bind(*net::SocketAddress::parse(ip + ":0")).value()) {
    accepting_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~DroppingLink() {
    accepting_.request_stop();
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : connections_)
      c->drop();
    connections_.clear();
  }

  std::string address() const { return listener_.local_address().value().to_string(); }
  bool dropped() const { return dropped_.load(); }

 private:
  struct Connection {
    net::Socket near;  // the connecting machine's end
    net::Socket far;   // the target's end
    std::jthread up;
    std::jthread down;
    void drop() {
      (void)near.shutdown(net::ShutdownHow::Both);
      (void)far.shutdown(net::ShutdownHow::Both);
    }
  };

  void accept_loop(std::stop_token stop) {
    for (bool first = true;; first = false) {
      auto ready = net::wait_readable(listener_.native(), stop);
      if (!ready || !*ready) return;
      auto accepted = listener_.accept();
      if (!accepted) return;
      auto far = net::Socket::connect(target_, std::chrono::seconds(5));
      if (!far) return;
      auto c = std::make_unique<Connection>();
      c->near = std::move(accepted->socket);
      c->far = std::move(*far);
      auto near_reader = c->near.try_clone();
      auto far_reader = c->far.try_clone();
      if (!near_reader || !far_reader) return;
      Connection& conn = *c;
      c->up = std::jthread([this, &conn, from = std::move(*near_reader), first]() mutable {
        pump(from, conn.far, conn, first && watch_upstream_);
      });
      c->down = std::jthread([this, &conn, from = std::move(*far_reader), first]() mutable {
        pump(from, conn.near, conn, first && !watch_upstream_);
      });
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(c));
    }
  }

  void pump(net::Socket& from, net::Socket& to, Connection& conn, bool watched) {
    std::vector<std::uint8_t> buffer(16384);
    std::size_t passed = 0;
    for (;;) {
      auto got = from.read(buffer);
      if (!got || *got == 0) break;
      if (watched && passed + *got > drop_after_) {
        dropped_.store(true);
        break;
      }
      passed += *got;
      if (!to.write_all(std::span(buffer.data(), *got))) break;
    }
    conn.drop();
  }

  net::SocketAddress target_;
  bool watch_upstream_;
  std::size_t drop_after_;
  net::TcpListener listener_;
  std::atomic<bool> dropped_{false};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::jthread accepting_;
};

// A file in flight when the connection drops, in either direction: the sender names it as not
// sent and tells to copy it again, the receiver names it as not received, and no part of it is
// left in the received folder.
TEST(ClipboardRoad, AFileCutByADroppedConnectionIsNamedOnBothSides) {
  const struct {
    const char* name;
    bool from_controller;
    std::string_view sender_line;
  } directions[] = {
      {"the controlling side sends", true, "clipboard files not sent to peer: "},
      {"the controlled side sends back", false, "clipboard files not sent to controller: "},
  };
  for (const auto& direction : directions) {
    SCOPED_TRACE(direction.name);
    EngineNode a{"a", "Alpha", direction.from_controller ? "127.0.0.14" : "127.0.0.16"};
    EngineNode b{"b", "Bravo", direction.from_controller ? "127.0.0.15" : "127.0.0.17"};
    ClipboardNode clip_a(a);
    ClipboardNode clip_b(b);
    ClipboardNode& from = direction.from_controller ? clip_a : clip_b;
    ClipboardNode& to = direction.from_controller ? clip_b : clip_a;
    const std::filesystem::path big = from.node.dir / "big.bin";
    std::ofstream(big, std::ios::binary) << std::string(4'000'000, 'b');

    b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
    // The first session's connection drops once 1 MB of the file's way has passed.
    DroppingLink link(a.ip, *net::SocketAddress::parse(b.address()), direction.from_controller,
                      1'000'000);
    core::Machine b_through_link = b.record(192, "tok-ab");
    b_through_link.addr = link.address();
    a.start(a.settings_with({b_through_link}));
    ASSERT_TRUE(a.eventually_phase("connected"));
    ASSERT_TRUE(eventually(
        [&] { return clip_a.fake->sequence_reads() > 0 && clip_b.fake->sequence_reads() > 0; }));

    from.fake->put_files({big.string()});
    ASSERT_TRUE(eventually([&] { return link.dropped(); }));
    EXPECT_TRUE(
        from.node.eventually_logged(std::string(direction.sender_line) + big.string() + " ("))
        << from.node.log_text();
    EXPECT_TRUE(to.node.eventually_logged(
        "files not received: big.bin (the session ended before they were complete)"))
        << to.node.log_text();
    EXPECT_TRUE(entries(to.receive_folder).empty()) << "a part of the file was left behind";
  }
}

}  // namespace
}  // namespace qx::integration
