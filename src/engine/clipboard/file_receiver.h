#pragma once

// The receiving side of file and image transfers. Files are written as they arrive into a
// part file of the receive folder, hashed on the way and moved to their final name once the
// digest matches; images are assembled in memory. Finished files and verified images are then
// handed to the clipboard. Every failure is silent: a transfer that cannot be completed leaves
// nothing behind but is never reported to the peer.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"
#include "engine/clipboard/stream_digest.h"
#include "net/message.h"

namespace qx::engine {

// The user's Downloads folder with a "Quorvex" folder inside: HOME, or USERPROFILE when HOME
// is unset or not text; the empty path when neither is set.
std::filesystem::path default_receive_folder();

// The name a received file may be given in the receive folder: the part after the last '/'
// or '\', without a drive prefix or stream suffix (':' onwards), characters that Windows refuses
// in names replaced by '_', trailing dots and blanks removed, and a reserved device name
// (CON, NUL, COM1...) prefixed with '_', and a name that starts like a part file (".recv-")
// prefixed with '_' too, so that no received file can take a part file's name. None when
// nothing usable is left (".." included).
std::optional<std::string> safe_file_name(std::string_view name);

// What a transfer message completed.
struct TransferResult {
  std::vector<std::filesystem::path> files;  // a finished batch, for the clipboard
  core::Bytes image;                         // a verified image, for the clipboard; or empty
};

// What a receiver still waits for: the files begun and not finished, by the names they would
// get, and how many more files the announced batch holds that have not begun.
struct PendingFiles {
  std::vector<std::string> names;
  std::uint32_t not_begun = 0;
  bool empty() const { return names.empty() && not_begun == 0; }
};

// Part files are named ".recv-<receiver>-<serial>.part", created exclusively: receivers of the
// same process share the folder, and none of them may write into another's file. A transfer
// that fails, and every transfer still open when the receiver goes, leaves no part file.
class FileReceiver {
 public:
  explicit FileReceiver(std::filesystem::path folder);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Taken whole: a file chunk's data goes to the file and then on to the digest as it is.
  TransferResult handle(net::Message message);

  void recv_file_batch(std::uint32_t count);
  void recv_file_start(std::uint32_t id, std::string_view name, std::uint64_t size);
  void recv_file_chunk(std::uint32_t id, core::Bytes data);
  // The finished files of the batch when this end completes it (or, without a batch, when
  // this file was verified).
  std::optional<std::vector<std::filesystem::path>> recv_file_end(std::uint32_t id,
                                                                  const core::Sha256Digest& digest);

  // Gives up every file still open, as a receiver that goes does (their part files are
  // deleted), and tells what was left undelivered.
  PendingFiles abandon();

  void recv_image_start(std::uint64_t size);
  void recv_image_chunk(std::span<const std::uint8_t> data);
  std::optional<core::Bytes> recv_image_end(const core::Sha256Digest& digest);

 private:
  struct Transfer {
    std::ofstream file;               // not open for a file refused at its start
    std::filesystem::path part_path;  // empty when no part file was made
    std::string name;
    // Hashes the written chunks beside the session's reads; none when no part file was made.
    std::unique_ptr<StreamDigest> digest;
    std::uint64_t size = 0;  // as announced: more bytes than this fail the transfer
    std::uint64_t received = 0;
    bool failed = false;
  };

  // Creates a part file of this receiver's own; false when none could be made.
  bool create_part_file(Transfer& transfer);
  // Closes the transfer's file, drops its digest and deletes its part file.
  static void discard(Transfer& transfer);
  // Moves a verified part file to a free name; none when it cannot be moved.
  std::optional<std::filesystem::path> place(const Transfer& transfer);

  std::filesystem::path folder_;
  std::string tag_;  // this receiver's mark in its part files' names
  std::uint64_t serial_ = 0;
  std::map<std::uint32_t, Transfer> transfers_;
  std::vector<std::filesystem::path> finished_;
  std::uint32_t expected_ = 0;
  std::uint32_t ends_ = 0;
  std::uint32_t starts_ = 0;  // of the announced batch
  std::optional<core::Bytes> image_;
};

}  // namespace qx::engine
