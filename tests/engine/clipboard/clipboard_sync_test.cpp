/*
 * Tests the clipboard sync steps against a fake clipboard. The pickup polls the local clipboard
 * and hands text, images and files to a delivery. The markers let content received from the peer
 * pass without being sent back. The watcher loop sends local changes over a MessageSender on its
 * own thread. Controller rounds are a poll followed by a delivery, while Watcher tests wait,
 * bounded at about five seconds, on sequence reads or on sent counts. A pickup or watcher takes
 * its baseline first, so whatever the clipboard held before that is never sent.
 */
#include "engine/clipboard/clipboard_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "engine/clipboard/transfer_limits.h"
#include "engine/support/recording_sender.h"
#include "platform/dropfiles.h"
#include "platform/fake/fake_clipboard.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

namespace fs = std::filesystem;
using core::Bytes;
using platform::fake::FakeClipboard;

// Shared base: a temp dir, a fake clipboard, and a context whose config dir "cfg" holds the engine
// log and whose receive dir is "recv". Timings of 1 ms and a retry of 3 attempts with no wait keep
// every round short.
struct Sync {
  qx::test::TempDir dir{"qx-clip"};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  ClipboardContext ctx{clipboard, dir / "cfg", dir / "recv",
                       ClipboardTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        platform::ClipboardRetry{3, std::chrono::milliseconds(0)}}};

  // The format is registered anew on each call; the byte comparisons below pass only if each
  // registration yields the same format.
  platform::ClipboardFormat png() { return platform::register_png_format(ctx.clipboard); }
  void put_png(const Bytes& bytes) { clipboard->put({{png(), bytes}}); }
  // An absent log reads as an empty string, so every find() on it simply misses.
  std::string log() {
    return core::read_text_file(core::engine_log_path(ctx.config_dir)).value_or("");
  }
};

// A controlling session's clipboard steps against a recorded connection and queue.
struct Controller : Sync {
  // Started while the fixture is built, so the clipboard as it is then becomes the pickup's
  // baseline.
  ClipboardPickup pickup = start_clipboard_pickup(ctx);
  core::ClipboardSettings switches;
  test::RecordingSender texts;
  std::vector<BulkJob> jobs;
  // Only Accepted records the job; Full and Gone leave jobs as it was and are passed back to the
  // pickup.
  OfferResult offer_answer = OfferResult::Accepted;
  // Text goes to the recording sender; bulk jobs go to the lambda that plays the bulk queue.
  ClipboardDelivery delivery{[this](const net::Message& m) { return texts.send(m); },
                             [this](BulkJob job) {
                               if (offer_answer == OfferResult::Accepted) jobs.push_back(job);
                               return offer_answer;
                             }};

  // Poll fills the pickup's pending slots, then delivery sends or queues them under the switches.
  // The result is the delivery's, so a failed text send or a Gone queue shows up here.
  net::IoResult<void> round() {
    poll_local_clipboard(ctx, pickup);
    return deliver_pending_clipboard(pickup, switches, delivery);
  }
  std::vector<net::Message> sent_texts(std::initializer_list<const char*> list) {
    std::vector<net::Message> out;
    for (const char* t : list)
      out.push_back(net::ClipboardText{t});
    return out;
  }
};

TEST(ClipboardPickup, WhatIsThereAtTheStartIsNotSent) {
  Sync s;
  s.clipboard->put_text("before");
  // Content put before start_clipboard_pickup is the baseline; the poll after it sees no change,
  // so nothing becomes pending.
  Controller c;
  c.clipboard->put_text("before");
  ClipboardPickup pickup = start_clipboard_pickup(c.ctx);
  poll_local_clipboard(c.ctx, pickup);
  EXPECT_FALSE(pickup.pending_text);
}

// Each case gets a fresh Controller, so no case can be taken for a repeat of another. A text of
// exactly kMaxClipboardTextBytes is sent; one byte over, or empty, is not.
TEST(ClipboardPickup, TextWithinTheLimitsIsSentOnce) {
  const struct {
    const char* name;
    std::string text;
    bool sent;
  } cases[] = {
      {"largest", std::string(kMaxClipboardTextBytes, 'a'), true},
      {"one byte over", std::string(kMaxClipboardTextBytes + 1, 'a'), false},
      {"empty", "", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Controller c;
    c.clipboard->put_text(t.text);
    ASSERT_TRUE(c.round());
    EXPECT_EQ(c.texts.sent.size(), t.sent ? 1u : 0u);
  }

  // Putting the same text a second time is a new clipboard change with the same content, and it is
  // not sent again.
  Controller c;
  c.clipboard->put_text("same");
  ASSERT_TRUE(c.round());
  c.clipboard->put_text("same");
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.texts.sent, c.sent_texts({"same"}));
  // Text from the peer in between does not make the old text new again.
  ASSERT_TRUE(apply_received_text(c.ctx, "theirs"));
  ASSERT_TRUE(c.round());
  c.clipboard->put_text("same");
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.texts.sent, c.sent_texts({"same"}));
}

// apply_received_text both writes the clipboard and marks the text as received, so the next round
// skips it. The same text copied again afterwards is a local change, and it goes out.
TEST(ClipboardPickup, ReceivedTextIsNotSentBackUntilCopiedAgain) {
  Controller c;
  ASSERT_TRUE(apply_received_text(c.ctx, "from peer"));
  EXPECT_EQ(c.clipboard->peek_text(), "from peer");
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.texts.sent.empty());
  c.clipboard->put_text("from peer");
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.texts.sent, c.sent_texts({"from peer"}));
}

// The text is the 'a' character with its terminator in the UTF-16 text format. Only the image is
// queued, as an ImageJob, and the text is not sent. Putting the same PNG again queues nothing
// more.
TEST(ClipboardPickup, AnImageWinsOverItsTextAndIsHandedOnce) {
  Controller c;
  c.clipboard->put({{c.png(), Bytes{1, 2, 3}}, {platform::kFormatUnicodeText, {'a', 0, 0, 0}}});
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.texts.sent.empty());
  ASSERT_EQ(c.jobs.size(), 1u);
  EXPECT_EQ(std::get<ImageJob>(c.jobs[0]).png, (Bytes{1, 2, 3}));
  c.put_png(Bytes{1, 2, 3});
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.jobs.size(), 1u);
}

// A PNG of exactly kMaxImageBytes is queued; one byte more is dropped.
TEST(ClipboardPickup, ImageSizeLimit) {
  for (const std::uint64_t size : {kMaxImageBytes, kMaxImageBytes + 1}) {
    Controller c;
    c.put_png(Bytes(size, 7));
    ASSERT_TRUE(c.round());
    EXPECT_EQ(c.jobs.size(), size == kMaxImageBytes ? 1u : 0u) << size;
  }
}

// With sync_text off, the text stays in pending_text through every round and is never sent. An
// image held back by sync_image is queued as soon as the switch is on again.
TEST(ClipboardPickup, SwitchedOffKindsStayPendingAndAreNeverSent) {
  Controller c;
  c.switches.sync_text = false;
  c.clipboard->put_text("secret");
  ASSERT_TRUE(c.round());
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.texts.sent.empty());
  EXPECT_EQ(c.pickup.pending_text, "secret");

  c.switches.sync_image = false;
  c.put_png(Bytes{9});
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.jobs.empty());
  c.switches.sync_image = true;
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.jobs.size(), 1u);
}

// Full keeps pending_files, so the next round offers the same job again. Gone turns into an error
// that ends the session. A sender that fails makes the round fail.
TEST(ClipboardPickup, AFullQueueKeepsTheJobAndAGoneThreadEndsTheSession) {
  Controller c;
  c.clipboard->put_files({"/tmp/a.txt"});
  c.offer_answer = OfferResult::Full;
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.pickup.pending_files);
  c.offer_answer = OfferResult::Accepted;
  ASSERT_TRUE(c.round());
  ASSERT_EQ(c.jobs.size(), 1u);
  EXPECT_EQ(std::get<FilesJob>(c.jobs[0]).paths, (std::vector<std::string>{"/tmp/a.txt"}));

  c.offer_answer = OfferResult::Gone;
  c.put_png(Bytes{1});
  auto result = c.round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "bulk transfer thread unavailable");

  Controller broken;
  // The recording sender fails from its very first send.
  broken.texts.fail_from = 0;
  broken.clipboard->put_text("x");
  EXPECT_FALSE(broken.round());
}

// Received images and files are written and marked, so the next round queues nothing, and each
// reception is logged.
TEST(ReceivedContent, ImageAndFilesAreMarkedSoThePickupSkipsThem) {
  Controller c;
  set_clipboard_image(c.ctx, Bytes{4, 5, 6});
  EXPECT_EQ(c.clipboard->peek(c.png()), (Bytes{4, 5, 6}));
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.jobs.empty());

  // Listed b before a; the file list on the clipboard keeps that order.
  const std::vector<fs::path> files = {c.dir / "recv" / "b.txt", c.dir / "recv" / "a.txt"};
  put_received_files(c.ctx, files);
  EXPECT_EQ(
      c.clipboard->peek(platform::kFormatFileList),
      platform::dropfiles_block(std::vector<std::string>{files[0].string(), files[1].string()}));
  ASSERT_TRUE(c.round());
  EXPECT_TRUE(c.jobs.empty());
  const std::string log = c.log();
  EXPECT_NE(log.find("clipboard image received: 3 bytes applied to the local clipboard"),
            std::string::npos);
  EXPECT_NE(log.find("files received: 2 file(s) saved to Downloads/Quorvex"), std::string::npos);

  // The marker is consumed: copying the same files again sends them.
  c.clipboard->put_files({files[1].string(), files[0].string()});
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.jobs.size(), 1u);
}

// With the clipboard refusing writes, the files line is still logged but the image line is not. No
// marker is left either, so once writes work again the same file list is sent.
TEST(ReceivedContent, AClipboardThatRefusesLeavesNoMarker) {
  Controller c;
  c.clipboard->fail_empty(true);
  put_received_files(c.ctx, std::vector<fs::path>{"/x/a"});
  set_clipboard_image(c.ctx, Bytes{1});
  EXPECT_FALSE(apply_received_text(c.ctx, "t"));
  EXPECT_NE(c.log().find("files received: 1 file(s)"), std::string::npos);
  EXPECT_EQ(c.log().find("clipboard image received"), std::string::npos);
  c.clipboard->fail_empty(false);
  c.clipboard->put_files({"/x/a"});
  ASSERT_TRUE(c.round());
  EXPECT_EQ(c.jobs.size(), 1u);
}

// A clipboard that another observer looks at the moment a write ends, before the writer
// takes its next step.
class ClipboardLookedAtOnWrite : public FakeClipboard {
 public:
  // Called after each close that followed a write, with the clipboard already released.
  std::function<void()> on_write;

  // Flags the write so that close can tell it from an open that only read.
  std::expected<void, platform::PlatformError> set(platform::ClipboardFormat format,
                                                   std::span<const std::uint8_t> data) override {
    written_ = true;
    return FakeClipboard::set(format, data);
  }
  // exchange clears the flag, so a later open that only reads does not run the observer.
  void close() override {
    FakeClipboard::close();
    if (std::exchange(written_, false) && on_write) on_write();
  }

 private:
  // Set by set() and cleared by close().
  bool written_ = false;
};

// Each of the three writes runs one poll between its close and the write function's return, so
// looks ends at 3. All pending slots stay empty, so each reception must already be marked when its
// close happens.
TEST(ReceivedContent, AnObserverLookingTheMomentItIsWrittenTakesItForAnEcho) {
  qx::test::TempDir dir{"qx-clip"};
  auto clipboard = std::make_shared<ClipboardLookedAtOnWrite>();
  ClipboardContext ctx{clipboard, dir / "cfg", dir / "recv",
                       ClipboardTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        platform::ClipboardRetry{3, std::chrono::milliseconds(0)}}};
  ClipboardPickup pickup = start_clipboard_pickup(ctx);
  int looks = 0;
  clipboard->on_write = [&] {
    poll_local_clipboard(ctx, pickup);
    ++looks;
  };
  put_received_files(ctx, std::vector<fs::path>{dir / "recv" / "a.txt"});
  set_clipboard_image(ctx, Bytes{1, 2});
  ASSERT_TRUE(apply_received_text(ctx, "t"));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(pickup.pending_files) << "received files would be sent straight back";
  EXPECT_FALSE(pickup.pending_image);
  EXPECT_FALSE(pickup.pending_text);
}

// A check consumes its marker only on a match: "b" leaves "a" marked, "a" consumes it, and a
// second "a" is no echo. Files match by their final name, whatever the folder or order. "/r/" has
// an empty final name and adds nothing, so a list of only it leaves an empty marker that matches
// nothing.
TEST(ClipboardMarkers, EchoChecksConsumeOnlyOnAMatch) {
  ClipboardMarkers m;
  EchoView v = m.new_view();
  m.remember_received_text("a");
  EXPECT_FALSE(m.text_is_echo(v, "b"));
  EXPECT_TRUE(m.text_is_echo(v, "a"));
  EXPECT_FALSE(m.text_is_echo(v, "a"));

  // d differs from a value-initialised digest in its first byte, so the check against such a
  // digest misses and leaves the marker.
  core::Sha256Digest d{};
  d[0] = 1;
  m.remember_received_image(d);
  EXPECT_FALSE(m.image_is_echo(v, core::Sha256Digest{}));
  EXPECT_TRUE(m.image_is_echo(v, d));
  EXPECT_FALSE(m.image_is_echo(v, d));

  const std::vector<std::string> received = {"/r/b", "/r/a", "/r/"};
  m.remember_received_files(received);
  EXPECT_FALSE(m.files_are_echo(v, std::vector<std::string>{"/x/a"}));
  EXPECT_TRUE(m.files_are_echo(v, std::vector<std::string>{"/elsewhere/a", "/y/b"}));
  EXPECT_FALSE(m.files_are_echo(v, std::vector<std::string>{"/elsewhere/a", "/y/b"}));
  m.remember_received_files(std::vector<std::string>{"/r/"});
  EXPECT_FALSE(m.files_are_echo(v, std::vector<std::string>{"/r/"}));  // an empty marker
}

// Each EchoView consumes a marker on its own, so both observers skip the same reception once.
// looked(view, n) records that the view saw the clipboard after reception count n, so receptions
// up to n are no echo for it.
TEST(ClipboardMarkers, EveryObserverLetsAReceptionPassOnItsOwn) {
  ClipboardMarkers m;
  EchoView poll = m.new_view();
  EchoView watcher = m.new_view();
  m.remember_received_files(std::vector<std::string>{"/recv/report.txt"});
  EXPECT_TRUE(m.files_are_echo(poll, std::vector<std::string>{"/recv/report.txt"}));
  EXPECT_TRUE(m.files_are_echo(watcher, std::vector<std::string>{"/recv/report.txt"}))
      << "the second observer must not send the files back";
  // Copied again later, they are new to both.
  EXPECT_FALSE(m.files_are_echo(poll, std::vector<std::string>{"/recv/report.txt"}));
  EXPECT_FALSE(m.files_are_echo(watcher, std::vector<std::string>{"/recv/report.txt"}));

  // An observer that saw the clipboard change after a reception has let it pass.
  const std::uint64_t before = m.receptions();
  m.remember_received_text("t");
  ClipboardMarkers::looked(poll, m.receptions());
  EXPECT_FALSE(m.text_is_echo(poll, "t"));
  ClipboardMarkers::looked(watcher, before);
  EXPECT_TRUE(m.text_is_echo(watcher, "t")) << "a reception after the look began still counts";
}

// Claims are keyed by peer and sequence number: the first claim of a pair wins and a repeat is
// refused, while another peer or a later number can still be claimed.
TEST(ClipboardMarkers, EachLocalChangeIsClaimedOncePerPeer) {
  ClipboardMarkers m;
  EXPECT_TRUE(m.claim_change("b", 7));
  EXPECT_FALSE(m.claim_change("b", 7));
  EXPECT_TRUE(m.claim_change("c", 7));
  EXPECT_TRUE(m.claim_change("b", 8));
}

// A sender the watcher thread and the test share.
class SharedRecorder : public MessageSender {
 public:
  // after_send runs while mu_ is held, so the hook must not call sent() or fail().
  net::IoResult<void> send(const net::Message& message) override {
    std::lock_guard lock(mu_);
    if (fail_) return net::io_fail(net::IoKind::BrokenPipe, "connection broken");
    sent_.push_back(message);
    if (after_send) after_send(message);
    return {};
  }
  // Set before the watcher starts.
  std::function<void(const net::Message&)> after_send;
  // Returns a copy taken under the lock, so the test can read it while the watcher thread appends.
  std::vector<net::Message> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Waits (bounded) until at least n messages were sent.
  std::vector<net::Message> wait_for(std::size_t n) {
    // At most 5000 sleeps of 1 ms; it returns whatever was sent by then, so the caller's size
    // check reports any shortfall.
    for (int i = 0; i < 5000 && sent().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent();
  }

 private:
  std::mutex mu_;
  std::vector<net::Message> sent_;
  bool fail_ = false;
};

// Runs clipboard_watch_loop on a jthread over the shared recorder, with its own stop flag and
// switches.
struct Watcher : Sync {
  SharedRecorder sender;
  std::atomic<bool> stop{false};
  core::ClipboardSettings switches;
  std::jthread thread;

  // Returns once the watcher has taken the clipboard as it is for its baseline.
  void start() {
    // Counting reads before the thread starts lets the wait detect the watcher's first sequence
    // read, which is its baseline.
    const int reads = clipboard->sequence_reads();
    thread = std::jthread([this] { clipboard_watch_loop(ctx, sender, stop, switches); });
    for (int i = 0; i < 5000 && clipboard->sequence_reads() == reads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Members are destroyed in reverse order, so the jthread joins after stop is set and the loop
  // has a reason to return.
  ~Watcher() { stop.store(true); }
};

// The text present at start is baseline and the received text is marked, so only "copied" goes
// out.
TEST(ClipboardWatcher, SendsTextAndSkipsWhatCameFromThePeer) {
  Watcher w;
  w.clipboard->put_text("before the session");
  w.start();
  ASSERT_TRUE(apply_received_text(w.ctx, "from controller"));
  w.clipboard->put_text("copied");
  EXPECT_EQ(w.sender.wait_for(1), (std::vector<net::Message>{net::ClipboardText{"copied"}}));
}

// A file list holding only a folder yields no files, so the watcher falls through to the image.
// Its start, one chunk and its end make three messages.
TEST(ClipboardWatcher, FilesOnlyFoldersFallThroughToTheImage) {
  Watcher w;
  fs::create_directory(w.dir / "folder");
  w.start();
  w.clipboard->put({{platform::kFormatFileList, platform::dropfiles_block(std::vector<std::string>{
                                                    (w.dir / "folder").string()})},
                    {w.png(), Bytes{1, 2}},
                    {platform::kFormatUnicodeText, {'t', 0, 0, 0}}});
  const auto sent = w.sender.wait_for(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (net::Message{net::ImageStart{1, 2}}));
  // Stopping and joining before the last count makes sure no text message can still arrive after
  // it.
  w.stop.store(true);
  w.thread.join();
  EXPECT_EQ(w.sender.sent().size(), 3u);  // the text of an image that was sent is not sent
  EXPECT_NE(w.log().find("] clipboard image sent to controller\n"), std::string::npos);
}

// The image is marked as received before the watcher starts, so putting it again with text is an
// echo for the image, and the text is sent instead.
TEST(ClipboardWatcher, AnImageNotSentLetsItsTextThrough) {
  Watcher w;
  set_clipboard_image(w.ctx, Bytes{1, 2});  // from the controller: an echo
  w.start();
  w.clipboard->put({{w.png(), Bytes{1, 2}}, {platform::kFormatUnicodeText, {'t', 0, 0, 0}}});
  EXPECT_EQ(w.sender.wait_for(1), (std::vector<net::Message>{net::ClipboardText{"t"}}));
}

// A display's clipboard can offer an image format with nothing in it.
class EmptyImageClipboard : public FakeClipboard {
 public:
  // Returns an empty byte list for the image format, as if the format were offered with nothing in
  // it.
  std::optional<Bytes> get(platform::ClipboardFormat format) override {
    if (format == image_format) return Bytes{};
    return FakeClipboard::get(format);
  }
  // 0 until the test registers the PNG format.
  platform::ClipboardFormat image_format = 0;
};

// The empty image is not sent, the text is, and no image line reaches the log.
TEST(ClipboardWatcher, AnEmptyImageIsNoImageSent) {
  qx::test::TempDir dir{"qx-clip"};
  auto clipboard = std::make_shared<EmptyImageClipboard>();
  ClipboardContext ctx{clipboard, dir / "cfg", dir / "recv",
                       ClipboardTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        platform::ClipboardRetry{3, std::chrono::milliseconds(0)}}};
  clipboard->image_format = platform::register_png_format(ctx.clipboard);
  SharedRecorder sender;
  std::atomic<bool> stop{false};
  // Counted before the thread starts, so the loop below waits for the watcher's baseline read.
  const int reads = clipboard->sequence_reads();
  std::jthread watcher([&] { clipboard_watch_loop(ctx, sender, stop, {}); });
  for (int i = 0; i < 5000 && clipboard->sequence_reads() == reads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clipboard->put_text("t");
  EXPECT_EQ(sender.wait_for(1), (std::vector<net::Message>{net::ClipboardText{"t"}}));
  stop = true;
  watcher.join();
  const auto log = core::read_text_file(core::engine_log_path(ctx.config_dir)).value_or("");
  EXPECT_EQ(log.find("clipboard image sent to controller"), std::string::npos);
}

// The 3-byte file gives batch, start, one chunk and end: four messages. After fail(), the next
// send fails and the loop returns by itself, so the join completes.
TEST(ClipboardWatcher, SendsFilesAndEndsOnAFailedSend) {
  Watcher w;
  std::ofstream(w.dir / "f.txt") << "abc";
  w.start();
  w.clipboard->put_files({(w.dir / "f.txt").string()});
  const auto sent = w.sender.wait_for(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], (net::Message{net::FileStart{1, "f.txt", 3}}));

  w.sender.fail();
  w.clipboard->put_text("lost");
  w.thread.join();  // ends by itself after the failure
  EXPECT_NE(w.log().find("clipboard files sent to controller: 1"), std::string::npos);
}

// after_send changes the file right after its FileStart goes out. A grown file still sends the 3
// offered bytes. A shrunk one sends no chunk, only its end, and is logged as not sent.
TEST(ClipboardWatcher, AFileChangedWhileItIsSentIsLoggedForWhatBecameOfIt) {
  struct Case {
    std::string_view name;
    void (*change)(const fs::path&);
    std::string_view line;
    std::size_t messages;  // the file's messages that went out
  };
  const Case cases[] = {
      {"it grows: the offered bytes go",
       [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; },
       "] clipboard files sent to controller: 1\n", 4},
      {"it shrinks: a failure, and its end goes", [](const fs::path& f) { fs::resize_file(f, 1); },
       "] clipboard files not sent to controller: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watcher w;
    const fs::path file = w.dir / "f.txt";
    std::ofstream(file) << "abc";
    // Set before start, while no other thread uses the recorder.
    w.sender.after_send = [&](const net::Message& m) {
      if (std::holds_alternative<net::FileStart>(m)) c.change(file);
    };
    w.start();
    w.clipboard->put_files({file.string()});
    w.sender.wait_for(c.messages);
    // A later text shows the watcher survived the changed file.
    w.clipboard->put_text("next");  // the watcher goes on
    const auto sent = w.sender.wait_for(c.messages + 1);
    ASSERT_EQ(sent.size(), c.messages + 1);
    EXPECT_EQ(sent[1], (net::Message{net::FileStart{1, "f.txt", 3}}));
    EXPECT_EQ(sent.back(), (net::Message{net::ClipboardText{"next"}}));
    if (c.messages == 4) {
      EXPECT_EQ(sent[2], (net::Message{net::FileChunk{1, Bytes{'a', 'b', 'c'}}}));
    }
    EXPECT_NE(w.log().find(c.line), std::string::npos) << w.log();
    // The success line appears exactly when all four file messages went out.
    EXPECT_EQ(w.log().find("files sent to controller: 1") != std::string::npos, c.messages == 4);
  }
}

// With text and image switched off, the watcher still opens the clipboard once to look at files.
// It then goes round again without another open, and nothing is sent.
TEST(ClipboardWatcher, SwitchesChooseWhatIsSent) {
  Watcher w;
  w.switches.sync_text = false;
  w.switches.sync_image = false;
  w.start();
  const int opens = w.clipboard->opens();
  w.clipboard->put({{w.png(), Bytes{1, 2}}, {platform::kFormatUnicodeText, {'t', 0, 0, 0}}});
  // The watcher looked (at the files only) and went round once more.
  for (int i = 0; i < 5000 && w.clipboard->opens() == opens; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Two more sequence reads after the open show the watcher finished that pass and began another.
  const int reads = w.clipboard->sequence_reads();
  for (int i = 0; i < 5000 && w.clipboard->sequence_reads() < reads + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(w.clipboard->opens(), opens + 1);
  EXPECT_TRUE(w.sender.sent().empty());
}

}  // namespace
}  // namespace qx::engine
