/*
 * Drives the clipboard functions against a fake clipboard that can hold its open lock, fail single
 * calls, and count opens and closes. Every ClipboardTest case checks on tear-down that each open
 * was matched by a close. The cases cover retrying a busy open, reading and writing UTF-16 text,
 * file lists, and PNG and bitmap images. They also cover the drop-files block layout, with wide
 * names and with narrow names decoded through a code-page function.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include "core/utf16.h"
#include "core/utf8.h"
#include "platform/dropfiles.h"
#include "platform/fake/fake_clipboard.h"

namespace qx::platform {
namespace {

using core::Bytes;

class ClipboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeClipboard> fake = std::make_shared<fake::FakeClipboard>();
  // Ten open attempts with no pause between them keep the retry tests fast.
  ClipboardAccess access{fake, ClipboardRetry{10, std::chrono::milliseconds(0)}};

  // Every operation must hand the clipboard back, whatever it found.
  void TearDown() override {
    EXPECT_FALSE(fake->is_open());
    EXPECT_EQ(fake->opens(), fake->closes());
  }
};

TEST_F(ClipboardTest, OpenRetriesTenTimesThenReportsBusy) {
  // Held for nine opens, the tenth and last attempt succeeds; held for ten, every attempt fails
  // and the read reports busy.
  fake->hold_for_opens(9);
  fake->put_text("x");
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>("x"));

  fake->hold_for_opens(10);
  auto text = clipboard_text(access);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), PlatformError::unsupported("OpenClipboard busy"));
  fake->hold_for_opens(10);
  EXPECT_FALSE(set_clipboard_text(access, "y"));
  // The failed write left the earlier text in place.
  EXPECT_EQ(fake->peek_text(), "x");
}

TEST_F(ClipboardTest, TextStopsAtZeroAndRepairsLoneSurrogates) {
  // The data is UTF-16 a, a lone high surrogate, b, a zero unit, then c. The surrogate becomes
  // U+FFFD (EF BF BD in UTF-8), and reading stops at the zero, so c is never read.
  fake->put(
      {{kFormatUnicodeText, core::utf16le_bytes(std::u16string{u'a', 0xd800, u'b', 0, u'c'})}});
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>("a\xef\xbf\xbd"
                                                                       "b"));
  fake->put({});
  // An empty clipboard gives a value with no text, not an error.
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>());
}

TEST_F(ClipboardTest, SetTextReplacesContentWithTerminatedUtf16) {
  fake->put({{kFormatDib, Bytes{1, 2, 3}}});
  const auto before = fake->sequence_number();
  // Even the empty string is stored with its two-byte zero terminator. Writing empties the
  // clipboard first, so the bitmap is gone and the sequence number moves.
  ASSERT_TRUE(set_clipboard_text(access, ""));
  EXPECT_EQ(fake->peek(kFormatUnicodeText), (Bytes{0, 0}));
  EXPECT_FALSE(fake->peek(kFormatDib));
  EXPECT_NE(fake->sequence_number(), before);

  ASSERT_TRUE(set_clipboard_text(access, "\xe4\xb8\xad"));
  // A three-byte UTF-8 character becomes one UTF-16 unit, stored low byte first, followed by the
  // terminator.
  EXPECT_EQ(fake->peek(kFormatUnicodeText), (Bytes{0x2d, 0x4e, 0, 0}));
}

TEST_F(ClipboardTest, WriteFailuresAreReportedAndCloseTheClipboard) {
  fake->fail_empty(true);
  EXPECT_EQ(set_clipboard_text(access, "a").error(),
            PlatformError::unsupported("EmptyClipboard failed"));
  fake->fail_empty(false);
  fake->fail_set(PlatformError::unsupported("GlobalAlloc failed"));
  // An error from the set step comes back unchanged.
  EXPECT_EQ(set_clipboard_text(access, "a").error(),
            PlatformError::unsupported("GlobalAlloc failed"));
}

TEST_F(ClipboardTest, FileListKeepsOrderAndText) {
  EXPECT_EQ(clipboard_files(access).value(), std::vector<std::string>{});
  const std::vector<std::string> paths = {"C:\\b.txt", "C:\\\xe4\xb8\xad\\a.txt"};
  fake->put_files(paths);
  EXPECT_EQ(clipboard_files(access).value(), paths);
}

TEST_F(ClipboardTest, PngFormatWinsOverTheBitmap) {
  const ClipboardFormat png = register_png_format(access);
  ASSERT_NE(png, 0u);
  // Registering a second time gives the same nonzero id.
  EXPECT_EQ(register_png_format(access), png);
  const Bytes not_checked = {1, 2, 3};
  Bytes dib(40, 0);
  fake->put({{png, not_checked}, {kFormatDib, dib}});
  // PNG data is returned as stored, without checking it, even though a bitmap is also present.
  EXPECT_EQ(clipboard_image_png(access).value(), std::optional<Bytes>(not_checked));
}

TEST_F(ClipboardTest, BitmapIsConvertedAndUnusableOnesGiveNone) {
  Bytes dib = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0};
  dib.resize(40, 0);
  dib.insert(dib.end(), {10, 20, 30, 0});
  fake->put({{kFormatDib, dib}});
  auto image = clipboard_image_png(access);
  ASSERT_TRUE(image && *image);
  // Bytes 1 to 3 of the result spell PNG, which is enough to tell the bitmap was encoded.
  EXPECT_EQ(Bytes(image->value().begin() + 1, image->value().begin() + 4), (Bytes{'P', 'N', 'G'}));

  dib[14] = 8;  // palette bitmaps are not taken
  fake->put({{kFormatDib, dib}});
  EXPECT_EQ(clipboard_image_png(access).value(), std::optional<Bytes>());
  fake->put({});
  EXPECT_EQ(clipboard_image_png(access).value(), std::optional<Bytes>());
}

TEST_F(ClipboardTest, FailedRegistrationFallsBackToTheBitmap) {
  auto other = std::make_shared<fake::FakeClipboard>();
  other->fail_register(true);
  ClipboardAccess no_png{other, ClipboardRetry{1, std::chrono::milliseconds(0)}};
  // A failed registration reads as id 0. Reading an image still goes through the bitmap path,
  // giving none on an empty clipboard.
  EXPECT_EQ(register_png_format(no_png), 0u);
  other->put({});
  EXPECT_EQ(clipboard_image_png(no_png).value(), std::optional<Bytes>());
}

TEST(DropFiles, LayoutAndParsing) {
  const Bytes block = dropfiles_block(std::vector<std::string>{"a", "\xe4\xb8\xad"});
  EXPECT_EQ(block, (Bytes{20,  0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  //
                          'a', 0, 0, 0, 0x2d, 0x4e, 0, 0, 0, 0}));

  Bytes narrow = {20, 0, 0, 0, 0, 0, 0, 0,   0, 0,   0,    0, 0,
                  0,  0, 0, 0, 0, 0, 0, 'x', 0, 'y', 0xff, 0, 0};
  // Without a decoder, narrow names are read as UTF-8, and the invalid byte 0xff becomes U+FFFD.
  EXPECT_EQ(dropfiles_paths(narrow), (std::vector<std::string>{"x", "y\xef\xbf\xbd"}));

  Bytes cut = block;
  cut.resize(cut.size() - 6);  // the second name loses its last unit and terminator
  EXPECT_EQ(dropfiles_paths(cut), (std::vector<std::string>{"a"}));
  Bytes far = block;
  far[0] = 200;
  // Setting the first byte to 200, or passing just 19 zero bytes, yields an empty list rather than
  // an error.
  EXPECT_TRUE(dropfiles_paths(far).empty());
  EXPECT_TRUE(dropfiles_paths(Bytes(19, 0)).empty());
}

// A narrow list as a program writes it in a single-byte code page, here Latin-1.
std::string latin1(std::span<const std::uint8_t> bytes) {
  // Each byte is taken as the code point of the same value and appended as UTF-8, so 0xE9 becomes
  // C3 A9.
  std::string out;
  for (std::uint8_t b : bytes)
    core::append_utf8(out, b);
  return out;
}

const Bytes kNarrowLatin1 = {20, 0, 0, 0, 0, 0,   0,   0,    0, 0,   0,    0,   0, 0, 0,
                             0,  0, 0, 0, 0, 'C', ':', 0xE9, 0, 'n', 0xE4, 'v', 0, 0};

TEST(DropFiles, NarrowNamesAreDecodedInTheSystemsCodePage) {
  EXPECT_EQ(dropfiles_paths(kNarrowLatin1, latin1),
            (std::vector<std::string>{"C:\xc3\xa9", "n\xc3\xa4v"}));
}

// The clipboard's file list decodes narrow names the way its system does.
TEST_F(ClipboardTest, NarrowFileListsUseTheClipboardsCodePage) {
  struct Latin1Clipboard : fake::FakeClipboard {
    // Overriding narrow_text is how this clipboard supplies its own code page to clipboard_files.
    std::string narrow_text(std::span<const std::uint8_t> bytes) override { return latin1(bytes); }
  };
  auto latin = std::make_shared<Latin1Clipboard>();
  ClipboardAccess latin_access{latin, ClipboardRetry{1, std::chrono::milliseconds(0)}};
  latin->put({{kFormatFileList, kNarrowLatin1}});
  EXPECT_EQ(clipboard_files(latin_access).value(),
            (std::vector<std::string>{"C:\xc3\xa9", "n\xc3\xa4v"}));
}

}  // namespace
}  // namespace qx::platform
