#include "engine/clipboard/file_receiver.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/file_move.h"
#include "core/new_private_file.h"
#include "core/nonce.h"
#include "core/path_text.h"
#include "core/utf8.h"
#include "engine/clipboard/transfer_limits.h"

namespace qx::engine {
namespace {

// Past this many same-named files the numbering goes on, but a name is always found before
// an existing file would be touched.
constexpr int kLastNumber = 1'000'000;

// How every part file's name starts; no received file is given a name that starts so.
constexpr std::string_view kPartPrefix = ".recv-";

std::optional<std::filesystem::path> home_from(const char* variable) {
  const char* value = ::getenv(variable);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return core::path_from_text(value);
}

bool is_device_name(std::string_view name) {
  // Windows reserves these names with any extension, and ignores blanks before the dot.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  for (char& c : stem)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      std::isdigit(static_cast<unsigned char>(stem[3]))) {
    return true;
  }
  // COM¹, COM², COM³ and the LPT ones count as well.
  if (stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      (stem.substr(3) == "\xc2\xb9" || stem.substr(3) == "\xc2\xb2" ||
       stem.substr(3) == "\xc2\xb3")) {
    return true;
  }
  return false;
}

}  // namespace

std::filesystem::path default_receive_folder() {
  auto home = home_from("HOME");
  if (!home) home = home_from("USERPROFILE");
  return home.value_or(std::filesystem::path()) / "Downloads" / "Quorvex";
}

std::optional<std::string> safe_file_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.remove_prefix(2);  // a drive-relative name such as C:x.txt
  }
  name = name.substr(0, name.find(':'));  // an alternate data stream
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool refused =
        u < 0x20 || u == 0x7f || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
    out.push_back(refused ? '_' : c);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) return std::nullopt;
  if (is_device_name(out) || out.starts_with(kPartPrefix)) out = "_" + out;
  return out;
}

FileReceiver::FileReceiver(std::filesystem::path folder)
    : folder_(std::move(folder)), tag_(fmt::format("{:016x}", core::make_nonce())) {}

FileReceiver::~FileReceiver() {
  (void)abandon();
}

bool FileReceiver::create_part_file(Transfer& transfer) {
  // Another receiver never has this tag, but a file left by anything else may have the name:
  // try the next serial rather than write into it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = folder_ / fmt::format("{}{}-{}.part", kPartPrefix, tag_, ++serial_);
    if (!core::create_new_file(path)) {
      // The file was just made empty, so it is opened without truncating it: truncating a
      // file, even an empty one, makes some file systems (ext4) write all of it out when it is
      // closed, which would stall the session's reads at the end of every transfer.
      transfer.file.open(path, std::ios::binary | std::ios::in | std::ios::out);
      if (transfer.file) {
        transfer.part_path = path;
        transfer.digest = std::make_unique<StreamDigest>();
        return true;
      }
      transfer.file.clear();
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return false;
    }
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
  }
  return false;
}

void FileReceiver::discard(Transfer& transfer) {
  transfer.digest.reset();
  transfer.file.close();
  if (transfer.part_path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(transfer.part_path, ignored);
  transfer.part_path.clear();
}

TransferResult FileReceiver::handle(net::Message message) {
  TransferResult result;
  if (const auto* batch = std::get_if<net::FileBatch>(&message)) {
    recv_file_batch(batch->count);
  } else if (const auto* start = std::get_if<net::FileStart>(&message)) {
    recv_file_start(start->id, start->name, start->size);
  } else if (auto* chunk = std::get_if<net::FileChunk>(&message)) {
    recv_file_chunk(chunk->id, std::move(chunk->data));
  } else if (const auto* end = std::get_if<net::FileEnd>(&message)) {
    if (auto files = recv_file_end(end->id, end->digest)) result.files = std::move(*files);
  } else if (const auto* image_start = std::get_if<net::ImageStart>(&message)) {
    recv_image_start(image_start->size);
  } else if (const auto* image_chunk = std::get_if<net::ImageChunk>(&message)) {
    recv_image_chunk(image_chunk->data);
  } else if (const auto* image_end = std::get_if<net::ImageEnd>(&message)) {
    // Images are 1 byte at least: an empty one is no image.
    if (auto image = recv_image_end(image_end->digest)) result.image = std::move(*image);
  }
  return result;
}

void FileReceiver::recv_file_batch(std::uint32_t count) {
  expected_ = count;
  ends_ = 0;
  starts_ = 0;
  finished_.clear();
}

PendingFiles FileReceiver::abandon() {
  PendingFiles out;
  for (auto& [id, transfer] : transfers_) {
    out.names.push_back(transfer.name);
    discard(transfer);
  }
  transfers_.clear();
  if (expected_ > starts_) out.not_begun = expected_ - starts_;
  expected_ = 0;
  ends_ = 0;
  starts_ = 0;
  finished_.clear();
  return out;
}

void FileReceiver::recv_file_start(std::uint32_t id, std::string_view name, std::uint64_t size) {
  ++starts_;
  const auto safe = safe_file_name(name);
  if (!safe) return;
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return;
  // A transfer still open under this id is replaced, and its part file goes.
  if (auto open = transfers_.find(id); open != transfers_.end()) {
    discard(open->second);
    transfers_.erase(open);
  }
  // Past the bound a start is refused like any other that cannot be served.
  if (transfers_.size() >= kMaxOpenFileTransfers) return;
  Transfer transfer;
  transfer.name = *safe;
  transfer.size = size;
  if (size <= kMaxFileBytes) {
    if (!create_part_file(transfer)) return;
  } else {
    transfer.failed = true;
  }
  transfers_.emplace(id, std::move(transfer));
}

void FileReceiver::recv_file_chunk(std::uint32_t id, core::Bytes data) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second.failed) return;
  Transfer& t = it->second;
  // The announced size is at most the file limit, so this bounds both.
  if (data.size() <= t.size - t.received && t.file.is_open()) {
    t.file.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
    if (t.file) {
      t.received += data.size();
      t.digest->add(std::move(data));
      return;
    }
  }
  discard(t);
  t.failed = true;
}

std::optional<std::filesystem::path> FileReceiver::place(const Transfer& t) {
  const std::filesystem::path name = core::path_from_text(t.name);
  const std::string stem = core::path_text(name.stem());
  const std::string extension = core::path_text(name.extension());
  for (int n = 1; n <= kLastNumber; ++n) {
    const std::filesystem::path target =
        n == 1 ? folder_ / name
               : folder_ / core::path_from_text(fmt::format("{} ({}){}", stem, n, extension));
    const std::error_code error = core::rename_no_replace(t.part_path, target);
    if (!error) return target;
    if (error != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::filesystem::path>> FileReceiver::recv_file_end(
    std::uint32_t id, const core::Sha256Digest& digest) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return std::nullopt;
  Transfer t = std::move(it->second);
  transfers_.erase(it);

  bool verified = false;
  if (!t.failed) {
    // Written bytes that did not reach the disk would make a verified file that is not whole.
    t.file.close();
    // A file shorter than announced is not the file that was offered, whatever its digest.
    verified = t.file && t.received == t.size && t.digest->finish() == digest;
    if (verified) {
      if (auto placed = place(t)) {
        finished_.push_back(std::move(*placed));
        t.part_path.clear();
      }
    }
  }
  // Whatever was not moved to its name goes: a part file that cannot be placed is no use.
  discard(t);

  ++ends_;
  if (expected_ > 0) {
    if (ends_ < expected_) return std::nullopt;
    expected_ = 0;
    ends_ = 0;
    starts_ = 0;
  } else if (!verified) {
    return std::nullopt;
  }
  if (finished_.empty()) return std::nullopt;
  return std::exchange(finished_, {});
}

void FileReceiver::recv_image_start(std::uint64_t size) {
  image_.reset();
  if (size >= 1 && size <= kMaxImageBytes) {
    image_.emplace();
    image_->reserve(static_cast<std::size_t>(size));
  }
}

void FileReceiver::recv_image_chunk(std::span<const std::uint8_t> data) {
  if (!image_) return;
  if (data.size() > kMaxImageBytes - image_->size()) {
    image_.reset();
    return;
  }
  image_->insert(image_->end(), data.begin(), data.end());
}

std::optional<core::Bytes> FileReceiver::recv_image_end(const core::Sha256Digest& digest) {
  auto image = std::exchange(image_, std::nullopt);
  if (!image || core::sha256_digest(*image) != digest) return std::nullopt;
  return image;
}

}  // namespace qx::engine
