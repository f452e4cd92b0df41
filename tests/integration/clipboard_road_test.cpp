// Clipboard sync and file transfer between two real engines in one process: A drives B over
// loopback TCP, and each has a fake clipboard of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/private_file.h"
#include "engine/clipboard/clipboard_services.h"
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

}  // namespace
}  // namespace qx::integration
