/*
 * Tests the file and image transfer path. send_file_list and send_image_blob turn files and PNG
 * bytes into batch, start, chunk and end messages on a MessageSender. FileReceiver turns those
 * messages back into files in a receive folder, checked by announced size and SHA-256, or into
 * image bytes. BulkQueue, bulk_transfer_loop and BulkTransfer run such jobs on a thread. Many
 * tests feed a sender's recorded output straight into the Receiving fixture, and senders that
 * fail, or change a file at a chosen send, drive the edge cases.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/clipboard/bulk_transfer.h"
#include "engine/clipboard/file_receiver.h"
#include "engine/clipboard/transfer_limits.h"
#include "engine/support/recording_sender.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

namespace fs = std::filesystem;
using core::Bytes;

// Binary mode, so the file holds exactly the given bytes.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  // An unreadable file reads as "<missing>", so a comparison against it fails instead of matching
  // an empty file.
  return core::read_text_file(path).value_or("<missing>");
}

core::Sha256Digest digest_of(std::string_view text) {
  return core::sha256_digest(text);
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The receive folder's entries by name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // Errors are swallowed, so a folder that was never made lists as empty.
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(folder, ignored)) {
    names.push_back(e.path().filename().string());
  }
  // Sorted, so comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// A receiver for Downloads/Quorvex under a fresh temp dir.
struct Receiving {
  qx::test::TempDir dir{"qx-recv"};
  fs::path folder = dir / "Downloads" / "Quorvex";
  FileReceiver receiver{folder};

  // Feeds every message; the lists that came out for the clipboard, in order.
  std::vector<std::vector<fs::path>> feed(const std::vector<net::Message>& messages) {
    std::vector<std::vector<fs::path>> lists;
    for (const auto& m : messages) {
      TransferResult r = receiver.handle(m);
      // Only non-empty lists are kept, so the result's size counts how many times the receiver
      // handed files out.
      if (!r.files.empty()) lists.push_back(std::move(r.files));
    }
    return lists;
  }

  // One file's messages under an id.
  static std::vector<net::Message> file(std::uint32_t id, std::string name, std::string_view body,
                                        std::optional<core::Sha256Digest> digest = {}) {
    // One chunk per file. The digest defaults to the body's own, so a test can pass a wrong one.
    return {net::FileStart{id, std::move(name), body.size()}, net::FileChunk{id, bytes_of(body)},
            net::FileEnd{id, digest.value_or(digest_of(body))}};
  }
};

std::vector<net::Message> concat(std::initializer_list<std::vector<net::Message>> parts) {
  std::vector<net::Message> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The folder and the missing path are skipped, and only ten.bin is streamed, under id 1. A list
// with no files sends nothing, not even a batch.
TEST(SendFileList, SkipsFoldersAndStreamsTheFile) {
  qx::test::TempDir dir{"qx-send"};
  fs::create_directory(dir / "folder");
  write_file(dir / "ten.bin", "0123456789");
  test::RecordingSender sender;
  const std::vector<std::string> paths = {(dir / "folder").string(), (dir / "ten.bin").string(),
                                          (dir / "missing").string()};
  EXPECT_EQ(send_file_list(sender, paths)->files, 1u);
  EXPECT_EQ(sender.sent,
            (std::vector<net::Message>{net::FileBatch{1}, net::FileStart{1, "ten.bin", 10},
                                       net::FileChunk{1, bytes_of("0123456789")},
                                       net::FileEnd{1, digest_of("0123456789")}}));

  test::RecordingSender none;
  EXPECT_EQ(send_file_list(none, std::vector<std::string>{(dir / "folder").string()})->files, 0u);
  EXPECT_TRUE(none.sent.empty());
}

// The empty file gets a start and an end with no chunk. The big file is one byte past a chunk, so
// it needs two chunks. That makes 1 batch + 2 + 4 = 7 messages, with ids 1 and 2 per file.
TEST(SendFileList, ChunksLargeAndEmptyFilesAndStopsOnAFailedSend) {
  qx::test::TempDir dir{"qx-send"};
  write_file(dir / "empty", "");
  write_file(dir / "big", std::string(kTransferChunkBytes + 1, 'x'));
  test::RecordingSender sender;
  const std::vector<std::string> paths = {(dir / "empty").string(), (dir / "big").string()};
  EXPECT_EQ(send_file_list(sender, paths)->files, 2u);
  ASSERT_EQ(sender.sent.size(), 1u + 2 + 4);
  EXPECT_EQ(sender.sent[1], (net::Message{net::FileStart{1, "empty", 0}}));
  EXPECT_EQ(sender.sent[2], (net::Message{net::FileEnd{1, digest_of("")}}));
  EXPECT_EQ(std::get<net::FileChunk>(sender.sent[4]).data.size(), kTransferChunkBytes);
  EXPECT_EQ(std::get<net::FileChunk>(sender.sent[5]).data.size(), 1u);
  EXPECT_EQ(sender.sent[6],
            (net::Message{net::FileEnd{2, digest_of(std::string(kTransferChunkBytes + 1, 'x'))}}));

  // Cut in the big file: it is the file not delivered; cut at the batch, both are.
  test::RecordingSender broken;
  // The first four sends succeed (batch, empty start, empty end, big start), and the fifth fails,
  // so only the big file is unsent.
  broken.fail_from = 4;
  auto result = send_file_list(broken, paths);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text, "connection broken");
  EXPECT_EQ(broken.sent.size(), 4u);  // batch, the empty file, the big file's start
  EXPECT_EQ(result.error().unsent, std::vector<fs::path>{dir / "big"});
  test::RecordingSender dead;
  dead.fail_from = 0;
  EXPECT_EQ(send_file_list(dead, paths).error().unsent,
            (std::vector<fs::path>{dir / "empty", dir / "big"}));
}

// A slow connection asks for smaller pieces: files and images go in chunks of that size, and
// the digests are those of the whole content.
TEST(SendFileList, FilesAndImagesGoInThePiecesTheSenderAsksFor) {
  qx::test::TempDir dir{"qx-send"};
  const std::string content(10'000, 'p');
  write_file(dir / "f.bin", content);
  test::RecordingSender sender;
  sender.piece = 4096;
  ASSERT_EQ(send_file_list(sender, std::vector<std::string>{(dir / "f.bin").string()})->files, 1u);
  ASSERT_EQ(sender.sent.size(), 1u + 1 + 3 + 1);
  const Bytes bytes(content.begin(), content.end());
  EXPECT_EQ(sender.sent[2],
            (net::Message{net::FileChunk{1, Bytes(bytes.begin(), bytes.begin() + 4096)}}));
  EXPECT_EQ(sender.sent[4],
            (net::Message{net::FileChunk{1, Bytes(bytes.begin() + 8192, bytes.end())}}));
  EXPECT_EQ(sender.sent[5], (net::Message{net::FileEnd{1, digest_of(content)}}));

  test::RecordingSender images;
  images.piece = 4096;
  ASSERT_EQ(send_image_blob(images, bytes), ImageSend::Sent);
  ASSERT_EQ(images.sent.size(), 1u + 3 + 1);
  EXPECT_EQ(std::get<net::ImageChunk>(images.sent[3]).data.size(), 10'000u - 8192);
  EXPECT_EQ(images.sent[4], (net::Message{net::ImageEnd{1, digest_of(content)}}));
}

// A file changed by someone else after it was offered: the change is made once its FileStart
// has gone out.
class ChangeAfterStart : public test::RecordingSender {
 public:
  // change runs after the FileStart is recorded, so the file no longer matches the size that was
  // offered.
  explicit ChangeAfterStart(std::function<void()> change) : change_(std::move(change)) {}
  net::IoResult<void> send(const net::Message& message) override {
    auto result = RecordingSender::send(message);
    if (std::holds_alternative<net::FileStart>(message)) change_();
    return result;
  }

 private:
  std::function<void()> change_;
};

// The file grows after its start; only the offered kTransferChunkBytes + 5 bytes are sent. The
// receiver's digest check passes, and the landed file equals the first content.
TEST(SendFileList, AFileThatGrowsIsSentAsFarAsItWasOffered) {
  qx::test::TempDir dir{"qx-send"};
  const std::string first(kTransferChunkBytes + 5, 'a');
  write_file(dir / "log.txt", first);
  write_file(dir / "after.txt", "after");
  ChangeAfterStart sender([&] { std::ofstream(dir / "log.txt", std::ios::app) << "more lines"; });
  const std::vector<std::string> paths = {(dir / "log.txt").string(), (dir / "after.txt").string()};
  auto sent = send_file_list(sender, paths);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->files, 2u);
  EXPECT_TRUE(sent->dropped.empty());

  Receiving r;
  const auto lists = r.feed(sender.sent);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(read_file(lists[0][0]), first) << "the bytes that were offered";
  EXPECT_EQ(read_file(lists[0][1]), "after");
}

// a.txt is cut from 10 to 4 bytes after its start. Its end follows the start with no chunk, it is
// reported in dropped, and b.txt still goes. The receiver places only b.txt and leaves no part
// file.
TEST(SendFileList, AFileThatShrinksIsDroppedAndTheListGoesOn) {
  qx::test::TempDir dir{"qx-send"};
  write_file(dir / "a.txt", "0123456789");
  write_file(dir / "b.txt", "b");
  ChangeAfterStart sender([&] { fs::resize_file(dir / "a.txt", 4); });
  const std::vector<std::string> paths = {(dir / "a.txt").string(), (dir / "b.txt").string()};
  auto sent = send_file_list(sender, paths);
  ASSERT_TRUE(sent) << "the connection is fine";
  EXPECT_EQ(sent->files, 1u);
  ASSERT_EQ(sent->dropped.size(), 1u);
  EXPECT_NE(sent->dropped[0].text.find("became shorter while it was sent (4 of 10 bytes)"),
            std::string::npos)
      << sent->dropped[0].text;
  // The short file still ends, with a digest that nothing sent can match.
  ASSERT_EQ(sender.sent.size(), 6u);
  EXPECT_EQ(sender.sent[1], (net::Message{net::FileStart{1, "a.txt", 10}}));
  const auto& end = std::get<net::FileEnd>(sender.sent[2]);
  EXPECT_EQ(end.id, 1u);
  EXPECT_NE(end.digest, digest_of(""));
  EXPECT_EQ(sender.sent[3], (net::Message{net::FileStart{2, "b.txt", 1}}));

  Receiving r;
  EXPECT_EQ(r.feed(sender.sent), (std::vector<std::vector<fs::path>>{{r.folder / "b.txt"}}));
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"b.txt"}));
}

// Exactly kMaxFileBytes is offered. One byte more, a folder or a missing path is not.
TEST(FileEntryFromPath, OffersFilesUpToTheLimit) {
  qx::test::TempDir dir{"qx-offer"};
  // Sparse files: the sizes are real, the disk is not filled.
  std::ofstream(dir / "limit").close();
  fs::resize_file(dir / "limit", kMaxFileBytes);
  std::ofstream(dir / "over").close();
  fs::resize_file(dir / "over", kMaxFileBytes + 1);
  const auto offer = file_entry_from_path(dir / "limit");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "limit");
  EXPECT_EQ(offer->size, kMaxFileBytes);
  EXPECT_FALSE(file_entry_from_path(dir / "over"));
  EXPECT_FALSE(file_entry_from_path(dir.path()));
  EXPECT_FALSE(file_entry_from_path(dir / "missing"));
}

// Both slash kinds and a drive prefix are stripped, and a stream suffix after a colon is dropped.
// Trailing dots and spaces go, and reserved or control characters become '_'. Device names, in any
// case and with or without an extension, get a leading '_', but longer names such as CONSOLE or
// com10 do not. A leading ".recv-" gets '_', and bytes above ASCII are kept. Names that reduce to
// nothing give nullopt.
TEST(SafeFileName, ReducesPeerNamesToAPlainName) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.txt", "x.txt"},
      {"C:\\temp\\x.txt", "x.txt"},
      {"C:x.txt", "x.txt"},
      {"x.txt:Zone.Identifier", "x.txt"},
      {"notes. . ", "notes"},
      {"a<b>c|d?e*f\"g\x01.txt", "a_b_c_d_e_f_g_.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.log", "_com1.log"},
      {"Lpt9", "_Lpt9"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"com10", "com10"},
      {".recv-4242.part", "_.recv-4242.part"},
      {".recv-", "_.recv-"},
      {"\xe4\xb8\xad.txt", "\xe4\xb8\xad.txt"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"C:", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe_file_name(name), expected);
  }
}

// A fixed seed makes the 20000 names the same on every run. Each accepted name must be non-empty,
// free of separators, colons, '*' and control bytes, and not end in a dot or space. It must also
// be one path component and come back unchanged from another pass.
TEST(SafeFileName, NoNameEverLeavesTheFolderOrNamesADevice) {
  // Names built from the pieces that make paths, streams and device names dangerous.
  const std::string_view pieces[] = {"/",   "\\",   ":", ".",    "..", " ", "C:",          "con",
                                     "NUL", "com1", "a", "\x01", "*",  "~", "\xe4\xb8\xad"};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    // The piece count cycles from 1 to 7 with the round.
    const int parts = 1 + round % 7;
    for (int i = 0; i < parts; ++i) {
      // A linear congruential step; the higher bits pick the piece, since the low bits of such a
      // generator repeat quickly.
      seed = seed * 1664525u + 1013904223u;
      name += pieces[(seed >> 16) % std::size(pieces)];
    }
    const auto safe = safe_file_name(name);
    if (!safe) continue;
    SCOPED_TRACE(name);
    ASSERT_FALSE(safe->empty());
    ASSERT_EQ(safe->find_first_of("/\\:*\x01"), std::string::npos);
    ASSERT_NE(safe->back(), '.');
    ASSERT_NE(safe->back(), ' ');
    ASSERT_EQ(fs::path(*safe).filename().string(), *safe);
    ASSERT_EQ(safe_file_name(*safe), safe) << "a safe name is kept as it is";
  }
}

TEST(FileReceiver, AVerifiedFileLandsUnderItsName) {
  Receiving r;
  const auto lists = r.feed(concat({{net::FileBatch{1}}, Receiving::file(1, "a.txt", "hello")}));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (std::vector<fs::path>{r.folder / "a.txt"}));
  EXPECT_EQ(read_file(r.folder / "a.txt"), "hello");
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"a.txt"}));
}

// A file announced as 0 bytes, with no chunk, is still created.
TEST(FileReceiver, AnEmptyFileIsCreated) {
  Receiving r;
  const auto lists = r.feed({net::FileStart{1, "empty", 0}, net::FileEnd{1, digest_of("")}});
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(r.folder / "empty"));
  EXPECT_EQ(fs::file_size(r.folder / "empty"), 0u);
}

// The number goes before the last extension and counts past taken names: report (3).pdf. A folder
// named a.tar.gz also blocks that name, giving "a.tar (2).gz". A leading dot is no extension, so
// ".profile (2)" results. Existing files keep their content.
TEST(FileReceiver, NeverReplacesAnExistingFile) {
  Receiving r;
  fs::create_directories(r.folder);
  write_file(r.folder / "report.pdf", "one");
  write_file(r.folder / "report (2).pdf", "two");
  fs::create_directory(r.folder / "a.tar.gz");
  write_file(r.folder / ".profile", "p");
  const auto lists = r.feed(concat({{net::FileBatch{3}},
                                    Receiving::file(1, "report.pdf", "three"),
                                    Receiving::file(2, "a.tar.gz", "tar"),
                                    Receiving::file(3, ".profile", "q")}));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (std::vector<fs::path>{r.folder / "report (3).pdf", r.folder / "a.tar (2).gz",
                                             r.folder / ".profile (2)"}));
  EXPECT_EQ(read_file(r.folder / "report.pdf"), "one");
  EXPECT_EQ(read_file(r.folder / "report (2).pdf"), "two");
  EXPECT_EQ(read_file(r.folder / "report (3).pdf"), "three");
  EXPECT_EQ(read_file(r.folder / ".profile"), "p");
}

// Names reduce to their final component and ".." is refused, so only two lists come out, and
// nothing lands beside Quorvex in Downloads.
TEST(FileReceiver, PeerNamesStayInsideTheFolder) {
  Receiving r;
  const auto lists =
      r.feed(concat({Receiving::file(1, "../../x.txt", "1"),
                     Receiving::file(2, "C:\\temp\\y.txt", "2"), Receiving::file(3, "..", "3")}));
  EXPECT_EQ(lists,
            (std::vector<std::vector<fs::path>>{{r.folder / "x.txt"}, {r.folder / "y.txt"}}));
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(entries(r.dir.path() / "Downloads"), (std::vector<std::string>{"Quorvex"}));
}

// The bad file is dropped yet counts toward the batch of 2, so good.txt completes the batch alone.
TEST(FileReceiver, ABadDigestLeavesNothingAndTheBatchStillCompletes) {
  Receiving r;
  const auto lists = r.feed(concat({{net::FileBatch{2}},
                                    Receiving::file(1, "bad.txt", "bytes", digest_of("other")),
                                    Receiving::file(2, "good.txt", "fine")}));
  EXPECT_EQ(lists, (std::vector<std::vector<fs::path>>{{r.folder / "good.txt"}}));
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"good.txt"}));
}

// 4 of the 10 announced bytes arrive; even with a matching digest nothing is placed and no part
// file stays.
TEST(FileReceiver, AFileShorterThanAnnouncedIsNotPlaced) {
  Receiving r;
  const auto lists =
      r.feed({net::FileStart{1, "short.txt", 10}, net::FileChunk{1, bytes_of("0123")},
              net::FileEnd{1, digest_of("0123")}});
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(entries(r.folder).empty());
}

// Without a FileBatch, every verified file is handed out as a list of its own.
TEST(FileReceiver, WithoutABatchEachFileIsHandedOnItsOwn) {
  Receiving r;
  const auto lists = r.feed(concat({Receiving::file(1, "a", "1"), Receiving::file(2, "b", "2")}));
  EXPECT_EQ(lists, (std::vector<std::vector<fs::path>>{{r.folder / "a"}, {r.folder / "b"}}));
}

// A batch of 2 with one file hands nothing out. A new batch drops the waiting list, but "a" is
// already on disk and stays.
TEST(FileReceiver, AnIncompleteBatchWaitsAndANewBatchDropsIt) {
  Receiving r;
  auto lists = r.feed(concat({{net::FileBatch{2}}, Receiving::file(1, "a", "1")}));
  EXPECT_TRUE(lists.empty());
  lists = r.feed(concat({{net::FileBatch{1}}, Receiving::file(1, "b", "2")}));
  EXPECT_EQ(lists, (std::vector<std::vector<fs::path>>{{r.folder / "b"}}));
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"a", "b"}));
}

// The oversized start is refused but counts toward the batch of 2. Id 9 was never started and does
// not count, so one more file completes the batch.
TEST(FileReceiver, OversizedAnnouncementsAndUnknownIdsAreIgnored) {
  Receiving r;
  const auto lists = r.feed({net::FileBatch{2}, net::FileStart{1, "huge", kMaxFileBytes + 1},
                             net::FileChunk{1, bytes_of("x")}, net::FileEnd{1, digest_of("x")},
                             net::FileChunk{9, bytes_of("x")}, net::FileEnd{9, digest_of("x")}});
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(entries(r.folder).empty());
  // The failed file counted toward the batch, the unknown id did not.
  EXPECT_EQ(r.feed(Receiving::file(2, "next", "n")),
            (std::vector<std::vector<fs::path>>{{r.folder / "next"}}));
}

// A second start with the same id drops the first transfer and its bytes, so only "second" lands.
TEST(FileReceiver, ARepeatedStartReplacesTheTransfer) {
  Receiving r;
  const auto lists = r.feed({net::FileStart{1, "first", 5}, net::FileChunk{1, bytes_of("stale")},
                             net::FileStart{1, "second", 3}, net::FileChunk{1, bytes_of("new")},
                             net::FileEnd{1, digest_of("new")}});
  EXPECT_EQ(lists, (std::vector<std::vector<fs::path>>{{r.folder / "second"}}));
  EXPECT_EQ(read_file(r.folder / "second"), "new");
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"second"}));
}

// Both receivers use id 1 and interleave their chunks, yet each file ends with exactly its own
// bytes.
TEST(FileReceiver, ReceiversSharingTheFolderNeverTouchEachOthersBytes) {
  // Two sessions of one process receive into the same folder, both numbering from 1.
  Receiving r;
  FileReceiver other{r.folder};
  const std::string first(100'000, 'a');
  const std::string second(40'000, 'b');
  const std::string_view first_view = first;
  const std::string_view second_view = second;
  ASSERT_TRUE(r.receiver.handle(net::FileStart{1, "first.bin", first.size()}).files.empty());
  r.receiver.handle(net::FileChunk{1, bytes_of(first_view.substr(0, 32'768))});
  other.handle(net::FileStart{1, "second.bin", second.size()});
  other.handle(net::FileChunk{1, bytes_of(second_view.substr(0, 32'768))});
  r.receiver.handle(net::FileChunk{1, bytes_of(first_view.substr(32'768))});
  const auto one = r.receiver.handle(net::FileEnd{1, digest_of(first)});
  other.handle(net::FileChunk{1, bytes_of(second_view.substr(32'768))});
  const auto two = other.handle(net::FileEnd{1, digest_of(second)});
  EXPECT_EQ(one.files, (std::vector<fs::path>{r.folder / "first.bin"}));
  EXPECT_EQ(two.files, (std::vector<fs::path>{r.folder / "second.bin"}));
  EXPECT_EQ(read_file(r.folder / "first.bin"), first);
  EXPECT_EQ(read_file(r.folder / "second.bin"), second);
  EXPECT_EQ(entries(r.folder), (std::vector<std::string>{"first.bin", "second.bin"}));
}

// A transfer with id 4242 does not write into the existing file of that name. A peer name shaped
// like it is prefixed with '_'.
TEST(FileReceiver, AFileNamedLikeAPartFileIsNeverWrittenInto) {
  Receiving r;
  fs::create_directories(r.folder);
  write_file(r.folder / ".recv-4242.part", "keep");
  const auto lists = r.feed(concat(
      {Receiving::file(4242, "x.txt", "x"), Receiving::file(1, ".recv-1.part", "named so")}));
  EXPECT_EQ(read_file(r.folder / ".recv-4242.part"), "keep");
  EXPECT_EQ(lists, (std::vector<std::vector<fs::path>>{{r.folder / "x.txt"},
                                                       {r.folder / "_.recv-1.part"}}));
}

// Every way a transfer can fail or be cut off leaves no part file behind.
TEST(FileReceiver, FailedAndAbandonedTransfersLeaveNoPartFile) {
  // left names the folder entries expected once the receiver is gone.
  struct Case {
    std::string_view name;
    std::vector<net::Message> messages;
    std::vector<std::string> left;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"more bytes than announced",
       {net::FileStart{1, "ten.txt", 10}, net::FileChunk{1, bytes_of(std::string(1000, 'x'))},
        net::FileEnd{1, digest_of(std::string(1000, 'x'))}},
       {}},
      {"announced bytes arriving in pieces",
       {net::FileStart{1, "ten.txt", 10}, net::FileChunk{1, bytes_of("12345")},
        net::FileChunk{1, bytes_of("67890")}, net::FileEnd{1, digest_of("1234567890")}},
       {"ten.txt"}},
      {"a name the file system refuses",
       {net::FileStart{1, long_name, 1}, net::FileChunk{1, bytes_of("x")},
        net::FileEnd{1, digest_of("x")}},
       {}},
      {"no end before the session goes", {net::FileStart{1, "open.txt", 5}}, {}},
      {"a repeated start", {net::FileStart{1, "a", 5}, net::FileStart{1, "b", 5}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qx::test::TempDir dir{"qx-recv"};
    const fs::path folder = dir / "Quorvex";
    {
      FileReceiver receiver(folder);
      for (const auto& m : c.messages)
        receiver.handle(m);
    }
    EXPECT_EQ(entries(folder), c.left);
  }
}

// A batch of 4 with done.txt placed and half.bin open: abandon names half.bin, and the 2 files
// never started are counted. A second abandon has nothing left to report.
TEST(FileReceiver, AbandoningTellsWhatTheBatchLeftUndelivered) {
  Receiving r;
  r.feed(concat({{net::FileBatch{4}},
                 Receiving::file(1, "done.txt", "done"),
                 {net::FileStart{2, "half.bin", 10}, net::FileChunk{2, bytes_of("12345")}}}));
  const PendingFiles pending = r.receiver.abandon();
  EXPECT_EQ(pending.names, std::vector<std::string>{"half.bin"});
  EXPECT_EQ(pending.not_begun, 2u);
  EXPECT_EQ(entries(r.folder), std::vector<std::string>{"done.txt"}) << "no part file is left";
  EXPECT_TRUE(r.receiver.abandon().empty());
}

// Past kMaxOpenFileTransfers, starts are refused and make no part file, so the extra id's chunk
// and end yield nothing. Finishing id 1 frees a slot, and a new start under the extra id then
// succeeds.
TEST(FileReceiver, OpenTransfersAreBoundedAndTheExtraOnesRefused) {
  Receiving r;
  for (std::uint32_t id = 1; id <= kMaxOpenFileTransfers + 5; ++id) {
    r.receiver.handle(net::FileStart{id, "f" + std::to_string(id), 1});
  }
  EXPECT_EQ(entries(r.folder).size(), kMaxOpenFileTransfers) << "one part file per open transfer";
  const auto extra = static_cast<std::uint32_t>(kMaxOpenFileTransfers + 1);
  EXPECT_TRUE(
      r.feed({net::FileChunk{extra, bytes_of("x")}, net::FileEnd{extra, digest_of("x")}}).empty());
  // Finishing one makes room for the next.
  EXPECT_EQ(r.feed({net::FileChunk{1, bytes_of("x")}, net::FileEnd{1, digest_of("x")}}).size(), 1u);
  EXPECT_EQ(r.feed(Receiving::file(extra, "late", "l")).size(), 1u);
}

// Downloads is a regular file, so the receive folder cannot be made and every message yields no
// files.
TEST(FileReceiver, AFolderThatCannotBeMadeIgnoresTheFile) {
  qx::test::TempDir dir{"qx-recv"};
  write_file(dir / "Downloads", "a file where the folder should be");
  FileReceiver receiver(dir / "Downloads" / "Quorvex");
  for (const auto& m : Receiving::file(1, "a", "1"))
    EXPECT_TRUE(receiver.handle(m).files.empty());
}

// The i * 7 byte pattern wraps at 256, so a misplaced chunk changes the result. The count is
// start, kMaxImageBytes / kTransferChunkBytes full chunks and end.
TEST(ImageTransfer, TheLargestImageGoesThroughWhole) {
  Bytes png(kMaxImageBytes);
  for (std::size_t i = 0; i < png.size(); ++i)
    png[i] = static_cast<std::uint8_t>(i * 7);
  test::RecordingSender sender;
  EXPECT_EQ(send_image_blob(sender, png), ImageSend::Sent);
  ASSERT_EQ(sender.sent.size(), 1 + kMaxImageBytes / kTransferChunkBytes + 1);
  EXPECT_EQ(sender.sent.front(), (net::Message{net::ImageStart{1, kMaxImageBytes}}));

  Receiving r;
  Bytes image;
  for (const auto& m : sender.sent) {
    TransferResult got = r.receiver.handle(m);
    if (!got.image.empty()) image = std::move(got.image);
  }
  EXPECT_EQ(image, png);
}

// An empty or oversized image sends nothing. With fail_from 1 the start goes, the chunk fails, and
// the error comes back. The receiver refuses an oversized or zero size, a wrong digest, a chunk
// with no start, and a start with no data.
TEST(ImageTransfer, RefusedImagesSendAndYieldNothing) {
  test::RecordingSender sender;
  EXPECT_EQ(send_image_blob(sender, {}), ImageSend::NotSent);
  EXPECT_EQ(send_image_blob(sender, Bytes(kMaxImageBytes + 1)), ImageSend::NotSent);
  EXPECT_TRUE(sender.sent.empty());
  sender.fail_from = 1;
  EXPECT_EQ(send_image_blob(sender, bytes_of("png")).error().text, "connection broken");

  const Bytes data = bytes_of("png");
  const std::vector<std::vector<net::Message>> refused = {
      {net::ImageStart{1, kMaxImageBytes + 1}, net::ImageChunk{1, data},
       net::ImageEnd{1, core::sha256_digest(data)}},
      {net::ImageStart{1, 0}, net::ImageChunk{1, data},
       net::ImageEnd{1, core::sha256_digest(data)}},
      {net::ImageStart{1, 3}, net::ImageChunk{1, data}, net::ImageEnd{1, digest_of("other")}},
      {net::ImageChunk{1, data}, net::ImageEnd{1, core::sha256_digest(data)}},
      {net::ImageStart{1, 3}, net::ImageEnd{1, digest_of("")}},
  };
  for (const auto& messages : refused) {
    Receiving r;
    for (const auto& m : messages)
      EXPECT_TRUE(r.receiver.handle(m).image.empty());
  }
  // The announced size is not held against what arrives.
  Receiving r;
  r.receiver.handle(net::ImageStart{1, 100});
  r.receiver.handle(net::ImageChunk{1, data});
  EXPECT_EQ(r.receiver.handle(net::ImageEnd{1, core::sha256_digest(data)}).image, data);
}

// The queue holds four jobs. take_for(0) frees a slot at once, and after close_receiving every
// offer is Gone.
TEST(BulkQueue, HoldsFourJobsAndTellsWhenTheThreadIsGone) {
  BulkQueue queue;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(queue.offer(ImageJob{{1}}), OfferResult::Accepted);
  EXPECT_EQ(queue.offer(ImageJob{{1}}), OfferResult::Full);
  EXPECT_TRUE(queue.take_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(queue.offer(ImageJob{{1}}), OfferResult::Accepted);
  queue.close_receiving();
  EXPECT_EQ(queue.offer(ImageJob{{1}}), OfferResult::Gone);
}

// A sender that several threads may use, as the session's write lock makes it.
class LockedSender : public MessageSender {
 public:
  // on_send gets the number of messages already recorded, which is the index of this one.
  // fail_from fails that index and every later one.
  net::IoResult<void> send(const net::Message& message) override {
    std::lock_guard lock(mu);
    if (on_send) on_send(sent.size());
    if (fail_from && sent.size() >= *fail_from) {
      return net::io_fail(net::IoKind::BrokenPipe, "connection broken");
    }
    sent.push_back(message);
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  std::vector<net::Message> sent;
  std::optional<std::size_t> fail_from;
  std::function<void(std::size_t)> on_send;
};

// The start goes and the chunk fails. The loop logs the failure, sets failed and returns, and
// later offers are Gone.
TEST(BulkTransferLoop, AFailedJobIsLoggedAndFlagged) {
  qx::test::TempDir dir{"qx-bulk"};
  LockedSender sender;
  sender.fail_from = 1;
  BulkQueue queue;
  BulkFlags flags;
  queue.offer(ImageJob{bytes_of("png")});
  bulk_transfer_loop(queue, sender, flags, dir.path(), std::chrono::milliseconds(1));
  EXPECT_TRUE(flags.failed.load());
  EXPECT_EQ(queue.offer(ImageJob{{1}}), OfferResult::Gone);
  const std::string log = read_file(core::engine_log_path(dir.path()));
  EXPECT_NE(log.find("] bulk transfer failed: connection broken\n"), std::string::npos) << log;
}

// The image takes start and three chunks. stop is set while the first chunk is sent, so after it
// nothing more goes out, and the run leaves neither a failure nor a log file.
TEST(BulkTransferLoop, AStopEndsAJobWithoutALine) {
  qx::test::TempDir dir{"qx-bulk"};
  LockedSender sender;
  BulkQueue queue;
  BulkFlags flags;
  sender.on_send = [&](std::size_t n) {
    if (n == 1) flags.stop.store(true);  // the session ends while the image is on its way
  };
  queue.offer(ImageJob{Bytes(3 * kTransferChunkBytes)});
  bulk_transfer_loop(queue, sender, flags, dir.path(), std::chrono::milliseconds(1));
  EXPECT_EQ(sender.count(), 2u);
  EXPECT_FALSE(flags.failed.load());
  EXPECT_FALSE(fs::exists(core::engine_log_path(dir.path())));
}

// The session ends (a dropped connection) in the middle of a list, with another list waiting:
// every file that did not reach the peer whole is named, with what to do about it.
TEST(BulkTransferLoop, FilesThatAStopCutOffAreNamed) {
  qx::test::TempDir dir{"qx-bulk"};
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    write_file(dir / name, name);
  LockedSender sender;
  BulkQueue queue;
  BulkFlags flags;
  sender.on_send = [&](std::size_t n) {
    if (n == 4) flags.stop.store(true);  // after a.txt and b.txt's start
  };
  queue.offer(FilesJob{{(dir / "a.txt").string(), (dir / "b.txt").string()}});
  queue.offer(FilesJob{{(dir / "c.txt").string(), (dir / "missing").string()}});
  bulk_transfer_loop(queue, sender, flags, dir.path(), std::chrono::milliseconds(1));
  EXPECT_FALSE(flags.failed.load());
  const std::string log = read_file(core::engine_log_path(dir.path()));
  EXPECT_NE(log.find(fmt::format("] clipboard files not sent to peer: {}, {} (the session ended); "
                                 "copy them again to send them\n",
                                 (dir / "b.txt").string(), (dir / "c.txt").string())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("bulk transfer failed"), std::string::npos) << log;
}

// BulkTransfer runs its own thread. The file makes batch, start, chunk and end, and the image
// makes start, chunk and end, seven in all. The count is checked after the block ends and the
// transfer lets go.
TEST(BulkTransfer, SendsJobsInOrderUntilTheSessionLetsGo) {
  qx::test::TempDir dir{"qx-bulk"};
  write_file(dir / "f", "file");
  LockedSender sender;
  {
    BulkTransfer bulk(sender, dir.path(), std::chrono::milliseconds(1));
    EXPECT_EQ(bulk.offer(FilesJob{{(dir / "f").string()}}), OfferResult::Accepted);
    EXPECT_EQ(bulk.offer(ImageJob{bytes_of("img")}), OfferResult::Accepted);
    // A bounded wait, at most 5000 sleeps of 1 ms.
    for (int i = 0; i < 5000 && sender.count() < 7; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(bulk.failed());
  }
  ASSERT_EQ(sender.count(), 7u);
  EXPECT_EQ(sender.sent[0], (net::Message{net::FileBatch{1}}));
  EXPECT_EQ(sender.sent[4], (net::Message{net::ImageStart{1, 3}}));
}

}  // namespace
}  // namespace qx::engine
