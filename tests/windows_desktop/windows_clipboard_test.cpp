/*
 * Exercises WindowsClipboard through ClipboardAccess against the real system clipboard: text, file
 * lists in wide and narrow form, bitmaps read back as PNG, a registered PNG format, a clipboard
 * held by someone else, and text passed to and from a child process. All tests share the one
 * system-wide clipboard, so each writes its own content before it reads. The cross-process test
 * starts this same executable with a filter that selects a disabled child test and passes both
 * strings on the command line.
 */
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/utf16.h"
#include "core/windows_support.h"
#include "platform/clipboard.h"
#include "platform/dropfiles.h"
#include "platform/windows/wic_png.h"
#include "platform/windows/windows_clipboard.h"
#include "platform/windows/windows_process_runner.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Each test gets a new WindowsClipboard and default retry settings, but the clipboard content
// itself carries over from earlier tests.
struct WindowsClipboardTest : ::testing::Test {
  std::shared_ptr<WindowsClipboard> api = std::make_shared<WindowsClipboard>();
  ClipboardAccess access{api};
};

TEST_F(WindowsClipboardTest, TextRoundTripsAndEveryWriteIsAChange) {
  // The second string is non-ASCII UTF-8 that includes a four-byte sequence, which becomes a
  // surrogate pair in UTF-16. The empty string checks that empty text is still written as text.
  const std::string texts[] = {"plain", "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::uint32_t before = api->sequence_number();
    ASSERT_TRUE(set_clipboard_text(access, text));
    // Every write, including the empty text, must change the sequence number.
    EXPECT_NE(api->sequence_number(), before);
    EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>(text));
  }
  {
    // The empty text is there as text: one zero unit.
    auto open = open_clipboard(access);
    ASSERT_TRUE(open);
    const auto raw = api->get(kFormatUnicodeText);
    ASSERT_TRUE(raw && raw->size() >= 2);
    EXPECT_EQ((*raw)[0], 0);
    EXPECT_EQ((*raw)[1], 0);
  }

  // Another program's text with a lone surrogate, and content after a zero unit.
  std::u16string units = u"ab";
  units.push_back(char16_t{0xD800});
  units += u"c";
  units.push_back(u'\0');
  units += u"hidden";
  units.push_back(u'\0');
  ASSERT_TRUE(replace_clipboard(access, kFormatUnicodeText, core::utf16le_bytes(units)));
  // Reading stops at the first zero unit, so "hidden" is dropped, and the lone 0xD800 becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>("ab\xef\xbf\xbd"
                                                                       "c"));
  // Nothing of the other kinds is there.
  EXPECT_EQ(clipboard_files(access).value(), std::vector<std::string>{});
  EXPECT_EQ(clipboard_image_png(access).value(), std::nullopt);
}

TEST_F(WindowsClipboardTest, FileListsRoundTripAsTheShellReadsThem) {
  const std::vector<std::string> paths = {"C:\\data\\one file.txt",
                                          "C:\\data\\\xe4\xb8\xad \xf0\x9f\x98\x80.bin"};
  // The block is checked twice: once by the clipboard's own reader and once by the shell's
  // DragQueryFileW.
  ASSERT_TRUE(replace_clipboard(access, kFormatFileList, dropfiles_block(paths)));
  EXPECT_EQ(clipboard_files(access).value(), paths);

  auto open = open_clipboard(access);
  ASSERT_TRUE(open);
  auto* drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
  ASSERT_NE(drop, nullptr);
  // Index 0xFFFFFFFF asks for the count. For each file, a null buffer returns the length without
  // the terminator, hence the length + 1 buffer and the resize to the count actually copied.
  ASSERT_EQ(::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), paths.size());
  for (UINT i = 0; i < paths.size(); ++i) {
    const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
    std::wstring name(length + 1, L'\0');
    name.resize(::DragQueryFileW(drop, i, name.data(), length + 1));
    EXPECT_EQ(core::win::narrow(name), paths[i]);
  }
}

// A program that writes its file list with narrow names writes them in the ANSI code page.
TEST_F(WindowsClipboardTest, NarrowFileListsAreReadInTheAnsiCodePage) {
  // With a UTF-8 ANSI code page the narrow names would already be UTF-8, so the conversion would
  // not be tested.
  if (::GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here";
  const std::vector<std::wstring> names = {L"C:\\data\\caf\u00e9.txt", L"C:\\na\u00efve"};
  // A 20-byte DROPFILES header: the file offset at byte 0 points just past it, and fWide at byte
  // 16 stays 0.
  core::Bytes block(20, 0);
  block[0] = 20;  // the list right after the header; the wide flag stays 0
  for (const std::wstring& name : names) {
    BOOL lossy = FALSE;
    // Two bytes per wide unit covers double-byte code pages. With WC_NO_BEST_FIT_CHARS, a name
    // with no exact mapping sets lossy and the test is skipped.
    std::string ansi(name.size() * 2, '\0');
    ansi.resize(::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(),
                                      static_cast<int>(name.size()), ansi.data(),
                                      static_cast<int>(ansi.size()), nullptr, &lossy));
    if (lossy) GTEST_SKIP() << "the ANSI code page has no " << core::win::narrow(name);
    block.insert(block.end(), ansi.begin(), ansi.end());
    block.push_back(0);
  }
  // Each name ends in one zero byte, and this extra zero ends the list.
  block.push_back(0);
  ASSERT_TRUE(replace_clipboard(access, kFormatFileList, block));
  // The expected values are the same names in UTF-8.
  EXPECT_EQ(clipboard_files(access).value(),
            (std::vector<std::string>{"C:\\data\\caf\xc3\xa9.txt", "C:\\na\xc3\xafve"}));
}

// A DIB of the pixels (rows top to bottom), stored bottom-up unless asked otherwise.
core::Bytes make_dib(std::uint32_t width, const std::vector<Rgb>& pixels, int bits, bool top_down) {
  // For kPixels at width 3, the height is 6 / 3 = 2.
  const auto height = static_cast<std::uint32_t>(pixels.size() / width);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(header);
  header.biWidth = static_cast<LONG>(width);
  // A negative height marks a top-down DIB.
  header.biHeight = top_down ? -static_cast<LONG>(height) : static_cast<LONG>(height);
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(bits);
  header.biCompression = BI_RGB;
  // Rows are padded to 4 bytes: 24-bit rows of width 3 take 9 bytes, padded to 12, while 32-bit
  // rows take exactly 12.
  const std::size_t stride = (bits / 8 * width + 3) / 4 * 4;
  core::Bytes dib(sizeof(header) + stride * height, 0);
  std::memcpy(dib.data(), &header, sizeof(header));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Bottom-up storage puts the image's first row last.
    const std::uint32_t row = top_down ? y : height - 1 - y;
    std::uint8_t* out = dib.data() + sizeof(header) + row * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb& p = pixels[y * width + x];
      // DIB pixels are stored blue, green, red.
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out += bits / 8;  // a 32-bit pixel's fourth byte stays 0
    }
  }
  return dib;
}

// The expected decoded pixels are fully opaque, including for 32-bit DIBs whose fourth byte is 0.
std::vector<std::uint8_t> opaque(const std::vector<Rgb>& pixels) {
  std::vector<std::uint8_t> out;
  for (const Rgb& p : pixels)
    out.insert(out.end(), {p[0], p[1], p[2], 255});
  return out;
}

// Three columns, so that 24-bit rows carry padding.
const std::vector<Rgb> kPixels = {{255, 0, 0},     {0, 255, 0}, {0, 0, 255},
                                  {255, 255, 255}, {0, 0, 0},   {10, 20, 30}};

TEST_F(WindowsClipboardTest, BitmapsReadBackAsPngsThatTheSystemDecoderOpens) {
  struct Case {
    const char* name;
    int bits;
    bool top_down;
  };
  const Case cases[] = {{"24-bit bottom-up", 24, false},
                        {"32-bit bottom-up, alpha unused", 32, false},
                        {"32-bit top-down", 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case encodes the same pixels, so each must decode to the same top-to-bottom image.
    ASSERT_TRUE(replace_clipboard(access, kFormatDib, make_dib(3, kPixels, c.bits, c.top_down)));
    const auto png = clipboard_image_png(access).value();
    ASSERT_TRUE(png);
    const auto decoded = decode_png_wic(*png);
    ASSERT_TRUE(decoded) << "the system's decoder refused the PNG";
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(decoded->pixels, opaque(kPixels));
  }
}

TEST_F(WindowsClipboardTest, ABitmapAnotherProgramCopiedComesAsBitFieldsAndIsNotTaken) {
  // Programs that copy a picture often place a device-dependent bitmap. The system offers it
  // as a DIB too, but as 32-bit pixels described by colour masks, which the PNG writer does not
  // take: such a picture is not synced.
  HDC screen = ::GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  // A screen-compatible bitmap is device-dependent; its pixel contents do not matter here.
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, 2, 2);
  ::ReleaseDC(nullptr, screen);
  ASSERT_NE(bitmap, nullptr);
  {
    auto open = open_clipboard(access);
    ASSERT_TRUE(open);
    // Emptying first makes the bitmap the clipboard's only content.
    ASSERT_TRUE(api->empty());
    // On success the clipboard owns the bitmap.
    if (::SetClipboardData(CF_BITMAP, bitmap) == nullptr) {
      ::DeleteObject(bitmap);
      FAIL() << "SetClipboardData(CF_BITMAP) failed";
    }
  }
  {
    auto open = open_clipboard(access);
    ASSERT_TRUE(open);
    // The DIB is synthesized by the system from CF_BITMAP when it is asked for.
    const auto dib = api->get(kFormatDib);
    ASSERT_TRUE(dib && dib->size() >= sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib->data(), sizeof(header));
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_BITFIELDS));
  }
  // A BI_BITFIELDS DIB gives no image rather than an error.
  EXPECT_EQ(clipboard_image_png(access).value(), std::nullopt);
}

TEST_F(WindowsClipboardTest, PngContentIsPreferredToTheBitmapAndTakenAsItIs) {
  const ClipboardFormat png_format = register_png_format(access);
  ASSERT_NE(png_format, 0u);
  EXPECT_EQ(png_format, ::RegisterClipboardFormatW(L"PNG"));
  // These bytes are not a valid PNG; they must come back unchanged, showing that the PNG format is
  // neither checked nor re-encoded.
  const core::Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  {
    auto open = open_clipboard(access);
    ASSERT_TRUE(open);
    ASSERT_TRUE(api->empty());
    ASSERT_TRUE(api->set(png_format, png));
    // Both formats are present, and the PNG one must win.
    ASSERT_TRUE(api->set(kFormatDib, make_dib(3, kPixels, 24, false)));
  }
  EXPECT_EQ(clipboard_image_png(access).value(), std::optional<core::Bytes>(png));

  // As large as an image that clipboard sync still sends.
  core::Bytes large(16'777'216);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
  ASSERT_TRUE(replace_clipboard(access, png_format, large));
  EXPECT_EQ(clipboard_image_png(access).value(), std::optional<core::Bytes>(large));
}

TEST_F(WindowsClipboardTest, AClipboardHeldElsewhereMakesOpeningBusy) {
  struct Holder {
    const char* name;
    std::function<bool()> open;
    std::function<void()> close;
  };
  HWND window = nullptr;
  const Holder holders[] = {
      // Other programs open it for a window of theirs.
      {"another program's window",
       [&] {
         // A message-only window, created just to hold the clipboard open.
         window = ::CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
         return window != nullptr && ::OpenClipboard(window) != FALSE;
       },
       [&] {
         ::CloseClipboard();
         ::DestroyWindow(window);
       }},
      // The watcher and a session of this program, each on a thread of its own.
      {"another thread of this program", [this] { return api->open(); }, [this] { api->close(); }},
  };
  // Three attempts with no wait between them, so a busy clipboard fails quickly.
  ClipboardAccess quick(api, ClipboardRetry{3, std::chrono::milliseconds(0)});
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    // Manual-reset events make the read happen only after the holder has tried to open, and keep
    // the holder from closing until the read is done.
    HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool held = false;
    std::thread thread([&] {
      // held is read only after join, so the main thread sees the holder's result.
      held = holder.open();
      ::SetEvent(opened);
      ::WaitForSingleObject(release, INFINITE);
      if (held) holder.close();
    });
    ::WaitForSingleObject(opened, INFINITE);
    // This read happens while the other holder has the clipboard open, so it must fail as busy.
    const auto text = clipboard_text(quick);
    ::SetEvent(release);
    thread.join();
    ::CloseHandle(opened);
    ::CloseHandle(release);
    ASSERT_TRUE(held);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "unsupported on Windows stage: OpenClipboard busy");
    // Let go, the clipboard opens again.
    EXPECT_TRUE(clipboard_text(quick));
  }
}

// The arguments a parent test gives its child process after "--qx-expect=" and "--qx-place=".
struct ChildArguments {
  std::string expect;
  std::string place;
};

// Returns nullopt when neither flag appears, so running the child test directly fails its
// assertion. 12 and 11 are the lengths of the two prefixes.
std::optional<ChildArguments> child_arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::optional<ChildArguments> out;
  for (int i = 0; wide && i < count; ++i) {
    const std::string arg = core::win::narrow(wide[i]);
    if (arg.starts_with("--qx-expect=")) {
      if (!out) out.emplace();
      out->expect = arg.substr(12);
    } else if (arg.starts_with("--qx-place=")) {
      if (!out) out.emplace();
      out->place = arg.substr(11);
    }
  }
  if (wide) ::LocalFree(wide);
  return out;
}

// Run only as the child of the test below.
TEST(WindowsClipboardChild, DISABLED_ReadsTheParentsTextAndPlacesItsOwn) {
  // The DISABLED_ prefix means this test runs only when --gtest_also_run_disabled_tests is given,
  // as the parent does.
  const auto args = child_arguments();
  ASSERT_TRUE(args) << "run by WindowsClipboard.TextCrossesBetweenProcesses";
  auto api = std::make_shared<WindowsClipboard>();
  ClipboardAccess access(api);
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>(args->expect));
  ASSERT_TRUE(set_clipboard_text(access, args->place));
}

TEST_F(WindowsClipboardTest, TextCrossesBetweenProcesses) {
  const std::string mine = "from the parent \xe4\xb8\xad";
  const std::string theirs = "from the child \xf0\x9f\x98\x80";
  ASSERT_TRUE(set_clipboard_text(access, mine));
  // Taken after the parent's own write, so that any later change can only come from the child.
  const std::uint32_t before = api->sequence_number();

  wchar_t module[MAX_PATH] = {};
  ASSERT_NE(::GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
  WindowsProcessRunner runner;
  ProcessRequest request;
  // The child is this same test executable.
  request.program = core::win::narrow(module);
  request.args = {
      "--gtest_also_run_disabled_tests",
      "--gtest_filter=WindowsClipboardChild.DISABLED_ReadsTheParentsTextAndPlacesItsOwn",
      "--qx-expect=" + mine, "--qx-place=" + theirs};
  request.time_limit = std::chrono::seconds(60);
  const auto child = runner.run(request);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->succeeded()) << child->out << child->err;
  // Checking the output confirms that the filter matched exactly one test; success alone would
  // also hold if no test ran.
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;

  // The child has ended; what it placed stays on the clipboard.
  EXPECT_NE(api->sequence_number(), before);
  // The text survives the child's exit.
  EXPECT_EQ(clipboard_text(access).value(), std::optional<std::string>(theirs));
}

}  // namespace
}  // namespace qx::platform
