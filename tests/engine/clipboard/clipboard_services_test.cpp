#include "engine/clipboard/clipboard_services.h"

#include <gtest/gtest.h>

#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/support/engine_harness.h"
#include "platform/dropfiles.h"
#include "platform/fake/fake_clipboard.h"

namespace qx::engine {
namespace {

using testing::eventually;

// A controlled engine whose clipboard is a fake, reached by a raw controller.
struct ControlledClipboard : ::testing::Test {
  testing::EngineHarness engine;
  std::shared_ptr<platform::fake::FakeClipboard> fake =
      std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<ClipboardContext> clipboard = std::make_shared<ClipboardContext>(
      fake, engine.dir.path(), engine.dir / "Downloads" / "Quorvex",
      ClipboardTimings{std::chrono::milliseconds(2), std::chrono::milliseconds(2),
                       platform::ClipboardRetry{20, std::chrono::milliseconds(1)}});
  std::optional<testing::RawController> ctl;

  void SetUp() override {
    install_clipboard_services(*engine.context, clipboard);
    engine.start();
    const int reads = fake->sequence_reads();
    ctl.emplace(engine.port());
    ASSERT_TRUE(ctl->authenticate("token-a"));
    // The watcher has taken its baseline once it asked for the sequence number.
    ASSERT_TRUE(eventually([&] { return fake->sequence_reads() > reads; }));
  }

  // Waits until the watcher has been round at least once more, so that it saw the clipboard.
  void let_watcher_look() {
    const int reads = fake->sequence_reads();
    ASSERT_TRUE(eventually([&] { return fake->sequence_reads() >= reads + 2; }));
  }

  // The next message that is not a heartbeat answer.
  std::optional<net::Message> next() {
    for (;;) {
      auto m = ctl->receive();
      if (!m || !std::holds_alternative<net::Pong>(*m)) return m;
    }
  }
};

TEST_F(ControlledClipboard, TextTravelsBothWaysWithoutEcho) {
  ctl->send(net::ClipboardText{"from controller"});
  ASSERT_TRUE(eventually([&] { return fake->peek_text() == "from controller"; }));
  let_watcher_look();

  fake->put_text("copied here");
  EXPECT_EQ(next(), (std::optional<net::Message>(net::ClipboardText{"copied here"})));
}

TEST_F(ControlledClipboard, ReceivedFilesLandInTheFolderAndOnTheClipboard) {
  const std::string body = "file body";
  core::Bytes bytes(body.begin(), body.end());
  ctl->send(net::FileBatch{1});
  ctl->send(net::FileStart{1, "../note.txt", bytes.size()});
  ctl->send(net::FileChunk{1, bytes});
  ctl->send(net::FileEnd{1, core::sha256_digest(body)});
  const auto landed = engine.dir / "Downloads" / "Quorvex" / "note.txt";
  ASSERT_TRUE(eventually([&] { return fake->peek(platform::kFormatFileList).has_value(); }));
  EXPECT_EQ(core::read_text_file(landed), body);
  EXPECT_EQ(platform::dropfiles_paths(*fake->peek(platform::kFormatFileList)),
            std::vector<std::string>{landed.string()});

  // The list that came from the controller is not sent back; what is copied next is.
  let_watcher_look();
  fake->put_text("next");
  EXPECT_EQ(next(), (std::optional<net::Message>(net::ClipboardText{"next"})));
}

}  // namespace
}  // namespace qx::engine
