// Google Test comes before the X headers, whose macros (None, Bool, ...) would break it.
#include "platform/linux/x11_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clipboard.h"
#include "platform/dropfiles.h"
#include "platform/xvfb_server.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

using qx::test::eventually;

// One program's view of the display's clipboard.
struct Program {
  // Both connect calls go through .value(), so a failed connection makes the test throw rather
  // than build a half-made Program. Each Program is its own X client, so two of them behave as two
  // separate programs.
  explicit Program(const std::string& display)
      : api(X11Clipboard::connect(display, X11ClipboardTimings{5ms, 2000ms}).value()),
        access(api, ClipboardRetry{50, 1ms}) {}
  std::shared_ptr<X11Clipboard> api;
  ClipboardAccess access;
};

// Escaping works byte by byte: a space becomes %20, a literal % becomes %25, each high byte is
// written as upper-case %XX, and CRLF follows each URI. Reading back keeps only file URIs whose
// host is empty or localhost. It skips comments and other schemes, accepts a last line with no
// terminator, and keeps /bad%ff with its escape replaced as the expected vector shows.
TEST(UriList, PathsRoundTripWithEscapes) {
  const std::vector<std::string> paths = {"/tmp/a b.txt", "/home/u/\xe4\xb8\xad%.png"};
  const std::string list = uri_list_from_paths(paths);
  EXPECT_EQ(list, "file:///tmp/a%20b.txt\r\nfile:///home/u/%E4%B8%AD%25.png\r\n");
  EXPECT_EQ(paths_from_uri_list(list), paths);
  EXPECT_EQ(paths_from_uri_list("# comment\nhttp://x/y\nfile://other/z\nfile://localhost/ok\n"
                                "file:///bad%ff\nfile:///end"),
            (std::vector<std::string>{"/ok", "/bad\xef\xbf\xbd", "/end"}));
}

// Each test gets its own Xvfb. SetUp skips the test rather than failing it when no server could
// start, and reports the reason from problem().
struct X11ClipboardTest : ::testing::Test {
  test::XvfbServer server;
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << server.problem();
  }
};

TEST_F(X11ClipboardTest, TextPlacedByOneProgramIsReadByAnother) {
  Program a(server.display());
  Program b(server.display());
  const auto before = b.api->sequence_number();
  ASSERT_TRUE(set_clipboard_text(a.access, "h\xc3\xa9llo \xf0\x9f\x98\x80"));
  // Changes of ownership reach B asynchronously, so the test waits for B's sequence number to move
  // before it reads.
  ASSERT_TRUE(eventually([&] { return b.api->sequence_number() != before; }));
  EXPECT_EQ(clipboard_text(b.access).value(),
            std::optional<std::string>("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_EQ(clipboard_text(a.access).value(),
            std::optional<std::string>("h\xc3\xa9llo \xf0\x9f\x98\x80"));

  // The same owner placing new text is a change as well.
  const auto second = b.api->sequence_number();
  ASSERT_TRUE(set_clipboard_text(a.access, "again"));
  ASSERT_TRUE(eventually([&] { return b.api->sequence_number() != second; }));
  EXPECT_EQ(clipboard_text(b.access).value(), std::optional<std::string>("again"));

  // B takes over: A loses its content and sees B's.
  const auto third = a.api->sequence_number();
  ASSERT_TRUE(set_clipboard_text(b.access, "from b"));
  ASSERT_TRUE(eventually([&] { return a.api->sequence_number() != third; }));
  EXPECT_EQ(clipboard_text(a.access).value(), std::optional<std::string>("from b"));
}

TEST_F(X11ClipboardTest, FileListsAndLargeImagesTravelWhole) {
  Program a(server.display());
  Program b(server.display());
  const std::vector<std::string> paths = {"/tmp/one file.txt", "/tmp/\xe4\xb8\xad.bin"};
  ASSERT_TRUE(replace_clipboard(a.access, kFormatFileList, dropfiles_block(paths)));
  EXPECT_EQ(clipboard_files(b.access).value(), paths);

  // Larger than one property: handed over piece by piece.
  core::Bytes png(3'000'000);
  // Thirteen times i, cut to a byte, repeats only every 256 bytes. A piece that is misplaced or
  // dropped therefore changes the content being compared.
  for (std::size_t i = 0; i < png.size(); ++i)
    png[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(replace_clipboard(a.access, register_png_format(a.access), png));
  EXPECT_EQ(clipboard_image_png(b.access).value(), std::optional<core::Bytes>(png));
  // Only the image is there now.
  EXPECT_EQ(clipboard_text(b.access).value(), std::optional<std::string>());
  EXPECT_EQ(clipboard_files(b.access).value(), std::vector<std::string>{});
}

TEST_F(X11ClipboardTest, AnOwnerThatGoesAwayLeavesNothing) {
  Program b(server.display());
  {
    Program a(server.display());
    ASSERT_TRUE(set_clipboard_text(a.access, "short-lived"));
    ASSERT_TRUE(eventually([&] {
      auto text = clipboard_text(b.access);
      return text && *text == std::optional<std::string>("short-lived");
    }));
  }
  // Once A's connection has closed, B's read must still succeed, with the outer result engaged,
  // but it must find no text at all.
  EXPECT_TRUE(eventually([&] {
    auto text = clipboard_text(b.access);
    return text && !text->has_value();
  }));
}

}  // namespace
}  // namespace qx::platform
