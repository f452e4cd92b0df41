#include "engine/clipboard/bulk_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/sha256.h"
#include "engine/clipboard/stream_digest.h"
#include "engine/clipboard/transfer_limits.h"
#include "net/message.h"

namespace qx::engine {
namespace {

// The transfer's own identifier for an image; files count from 1 in each batch.
constexpr std::uint32_t kImageId = 1;
// Files named in a line about files not sent; the rest are counted.
constexpr std::size_t kNamedFiles = 10;

// The send step of the bulk-transfer thread: once the session asked it to stop, nothing more
// goes out, so a job in the middle of a file ends at its next message.
class StoppableSender : public MessageSender {
 public:
  StoppableSender(MessageSender& inner, const std::atomic<bool>& stop)
      : inner_(inner), stop_(stop) {}
  net::IoResult<void> send(const net::Message& message) override {
    if (stop_.load()) return net::io_fail(net::IoKind::Other, "bulk transfer stopped");
    return inner_.send(message);
  }
  std::size_t chunk_limit() const override { return inner_.chunk_limit(); }

 private:
  MessageSender& inner_;
  const std::atomic<bool>& stop_;
};

// The data of the next chunk: the chunk size, or less where the sender asks for smaller pieces.
std::size_t chunk_bytes(const MessageSender& send) {
  const std::size_t limit = send.chunk_limit();
  return limit == 0 ? kTransferChunkBytes : std::min(limit, kTransferChunkBytes);
}

net::IoError file_error(const std::filesystem::path& path, std::string_view what) {
  const int code = errno;
  return {net::IoKind::Other,
          fmt::format("{} {}: {}", what, core::path_text(path),
                      code != 0 ? std::generic_category().message(code) : "I/O error")};
}

// The result's error is the connection's; its value, when set, tells why the file could not
// be sent as it was offered.
using FileSent = net::IoResult<std::optional<net::IoError>>;

FileSent file_failed(net::IoError error) {
  return std::optional<net::IoError>(std::move(error));
}

// Sends exactly the offered bytes of the file as chunks, however the file changes meanwhile:
// the peer fails a file for any byte past its announced size. Each chunk is hashed while the
// next one is read and sent.
FileSent send_chunks(MessageSender& send, std::uint32_t id, const FileOffer& offer,
                     StreamDigest& digest) {
  errno = 0;
  std::ifstream in(offer.path, std::ios::binary);
  if (!in) return file_failed(file_error(offer.path, "cannot open"));
  net::FileChunk chunk{id, {}};
  for (std::uint64_t left = offer.size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_bytes(send)));
    chunk.data = digest.spare();
    chunk.data.resize(want);
    in.read(reinterpret_cast<char*>(chunk.data.data()), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return file_failed(file_error(offer.path, "cannot read"));
    if (got < want) {
      return file_failed(net::IoError{
          net::IoKind::UnexpectedEof,
          fmt::format("{} became shorter while it was sent ({} of {} bytes)",
                      core::path_text(offer.path), offer.size - left + got, offer.size)});
    }
    if (auto sent = send.send(chunk); !sent) return std::unexpected(sent.error());
    digest.add(std::move(chunk.data));
    left -= got;
  }
  return std::nullopt;
}

// A digest that the bytes sent cannot have: every bit of theirs turned over. A file that could
// not be sent whole still gets its FileEnd, with this digest, so that the peer deletes what it
// received of it, as it does for any file that fails its check, and counts it towards the batch.
core::Sha256Digest unmatchable(core::Sha256Digest digest) {
  for (std::uint8_t& byte : digest)
    byte = static_cast<std::uint8_t>(~byte);
  return digest;
}

FileSent send_file(MessageSender& send, std::uint32_t id, const FileOffer& offer) {
  if (auto sent = send.send(net::FileStart{id, offer.name, offer.size}); !sent) {
    return std::unexpected(sent.error());
  }
  StreamDigest digest;
  FileSent streamed = send_chunks(send, id, offer, digest);
  if (!streamed) return streamed;
  const core::Sha256Digest end = *streamed ? unmatchable(digest.finish()) : digest.finish();
  if (auto sent = send.send(net::FileEnd{id, end}); !sent) return std::unexpected(sent.error());
  return streamed;
}

}  // namespace

std::optional<FileOffer> file_entry_from_path(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || std::filesystem::is_directory(status)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxFileBytes) return std::nullopt;
  const std::filesystem::path name = path.filename();
  if (name.empty()) return std::nullopt;
  return FileOffer{path, core::path_text(name), size};
}

net::IoResult<ImageSend> send_image_blob(MessageSender& send, std::span<const std::uint8_t> png) {
  if (png.empty() || png.size() > kMaxImageBytes) return ImageSend::NotSent;
  if (auto sent = send.send(net::ImageStart{kImageId, png.size()}); !sent) {
    return std::unexpected(sent.error());
  }
  for (std::size_t at = 0; at < png.size();) {
    const auto piece = png.subspan(at, std::min(chunk_bytes(send), png.size() - at));
    at += piece.size();
    if (auto sent = send.send(net::ImageChunk{kImageId, core::Bytes(piece.begin(), piece.end())});
        !sent) {
      return std::unexpected(sent.error());
    }
  }
  if (auto sent = send.send(net::ImageEnd{kImageId, core::sha256_digest(png)}); !sent) {
    return std::unexpected(sent.error());
  }
  return ImageSend::Sent;
}

std::expected<FileListSent, FileListCut> send_file_list(MessageSender& send,
                                                        std::span<const std::string> paths) {
  std::vector<FileOffer> offers;
  for (const std::string& path : paths) {
    if (auto offer = file_entry_from_path(core::path_from_text(path))) {
      offers.push_back(std::move(*offer));
    }
  }
  FileListSent out;
  if (offers.empty()) return out;
  // The files from the one in flight on, which a failed send leaves undelivered.
  const auto cut = [&](std::size_t from, net::IoError error) {
    FileListCut c{std::move(error), {}};
    for (std::size_t i = from; i < offers.size(); ++i)
      c.unsent.push_back(offers[i].path);
    return std::unexpected(std::move(c));
  };
  if (auto sent = send.send(net::FileBatch{static_cast<std::uint32_t>(offers.size())}); !sent) {
    return cut(0, sent.error());
  }
  for (std::size_t i = 0; i < offers.size(); ++i) {
    auto sent = send_file(send, static_cast<std::uint32_t>(i + 1), offers[i]);
    if (!sent) return cut(i, sent.error());
    if (*sent) {
      out.dropped.push_back(std::move(**sent));
    } else {
      ++out.files;
    }
  }
  return out;
}

std::string files_not_sent_line(std::string_view to, std::span<const std::filesystem::path> files,
                                std::string_view why) {
  std::string names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A long list is named in part: the line must stay readable, the count tells the rest.
    if (i == kNamedFiles) {
      names += fmt::format(" and {} more", files.size() - i);
      break;
    }
    if (i > 0) names += ", ";
    names += core::path_text(files[i]);
  }
  return fmt::format("clipboard files not sent to {}: {} ({}); copy them again to send them", to,
                     names, why);
}

OfferResult BulkQueue::offer(BulkJob job) {
  {
    std::lock_guard lock(mu_);
    if (receiving_closed_) return OfferResult::Gone;
    if (jobs_.size() >= capacity_) return OfferResult::Full;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return OfferResult::Accepted;
}

std::optional<BulkJob> BulkQueue::take_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, wait, [&] { return !jobs_.empty() || sending_closed_; });
  std::optional<BulkJob> job;
  if (!jobs_.empty()) {
    job.emplace(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  return job;
}

void BulkQueue::close_sending() {
  {
    std::lock_guard lock(mu_);
    sending_closed_ = true;
  }
  ready_.notify_all();
}

std::vector<BulkJob> BulkQueue::close_receiving() {
  std::lock_guard lock(mu_);
  receiving_closed_ = true;
  std::vector<BulkJob> left(std::make_move_iterator(jobs_.begin()),
                            std::make_move_iterator(jobs_.end()));
  jobs_.clear();
  return left;
}

bool BulkQueue::sending_closed() const {
  std::lock_guard lock(mu_);
  return sending_closed_;
}

void bulk_transfer_loop(BulkQueue& queue, MessageSender& send, BulkFlags& flags,
                        const std::filesystem::path& config_dir, std::chrono::milliseconds wait) {
  StoppableSender step(send, flags.stop);
  const auto log = [&](std::string_view text) { core::append_engine_log(config_dir, text); };
  std::optional<net::IoError> error;
  std::vector<std::filesystem::path> unsent;
  while (!flags.stop.load()) {
    if (auto job = queue.take_for(wait)) {
      net::IoResult<void> done = std::visit(
          [&](const auto& j) -> net::IoResult<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(j)>, FilesJob>) {
              auto sent = send_file_list(step, j.paths);
              if (!sent) {
                unsent = std::move(sent.error().unsent);
                return std::unexpected(std::move(sent.error().error));
              }
              // The connection stands and the rest of the list went: only these files are lost.
              for (const net::IoError& dropped : sent->dropped) {
                log(fmt::format("bulk transfer dropped a file: {}", dropped.text));
              }
            } else {
              auto sent = send_image_blob(step, j.png);
              if (!sent) return std::unexpected(sent.error());
            }
            return {};
          },
          *job);
      if (!done) {
        error = std::move(done.error());
        break;
      }
    } else if (queue.sending_closed()) {
      break;
    }
  }
  // Lists that were waiting their turn are lost with the session as well.
  for (BulkJob& left : queue.close_receiving()) {
    if (auto* files = std::get_if<FilesJob>(&left)) {
      for (const std::string& path : files->paths) {
        if (file_entry_from_path(core::path_from_text(path))) {
          unsent.push_back(core::path_from_text(path));
        }
      }
    }
  }
  const bool stopped = flags.stop.load();
  if (error && !stopped) log(fmt::format("bulk transfer failed: {}", error->text));
  if (!unsent.empty()) {
    log(files_not_sent_line("peer", unsent, stopped || !error ? "the session ended" : error->text));
  }
  if (error && !stopped) flags.failed.store(true);
}

BulkTransfer::BulkTransfer(MessageSender& send, std::filesystem::path config_dir,
                           std::chrono::milliseconds wait)
    : queue_(std::make_shared<BulkQueue>()), flags_(std::make_shared<BulkFlags>()) {
  thread_ = std::jthread([queue = queue_, flags = flags_, &send, dir = std::move(config_dir),
                          wait] { bulk_transfer_loop(*queue, send, *flags, dir, wait); });
}

void BulkTransfer::request_stop() {
  flags_->stop.store(true);
  queue_->close_sending();
}

void BulkTransfer::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qx::engine
