#pragma once

// Sending images and files, which are too big for one message: the senders cut them into
// chunks with a digest at the end, and on the controlling side a bulk-transfer thread takes
// the session's jobs from a small queue and sends them beside the session's own messages.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "engine/session/session_action.h"
#include "net/io_error.h"

namespace qx::engine {

struct ImageJob {
  core::Bytes png;
};
struct FilesJob {
  std::vector<std::string> paths;  // as the clipboard gave them
};
using BulkJob = std::variant<ImageJob, FilesJob>;

// A file as it is offered to the peer: its name and the size the file system reported.
struct FileOffer {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
};

// An offer for a regular file of at most the file limit; none for folders, larger files, paths
// without a last component and paths that cannot be read.
std::optional<FileOffer> file_entry_from_path(const std::filesystem::path& path);

enum class ImageSend { Sent, NotSent };

// ImageStart, the chunks and ImageEnd with the digest; NotSent (nothing sent) for an empty
// image or one over the image limit. A failed send stops at once with its error.
net::IoResult<ImageSend> send_image_blob(MessageSender& send, std::span<const std::uint8_t> png);

// What became of a file list: the number of files that went whole, and why each of the others
// was dropped.
struct FileListSent {
  std::size_t files = 0;
  std::vector<net::IoError> dropped;
};

// A file list that a failed send cut short: the send's error, and the files that did not
// reach the peer whole (the one in flight and those after it).
struct FileListCut {
  net::IoError error;
  std::vector<std::filesystem::path> unsent;
};

// FileBatch, then for each file that can be offered FileStart, exactly the announced number of
// bytes in chunks and FileEnd with the digest of those bytes: a file that grows meanwhile is
// sent as far as it was offered. A file that cannot be opened or read, or has become shorter,
// is dropped: its FileEnd carries a digest that no bytes sent match, so the peer discards what
// it received of it and still counts it towards the batch, and the list goes on. A failed send
// stops at once and cuts the list. Nothing is sent for a list with no file to offer.
std::expected<FileListSent, FileListCut> send_file_list(MessageSender& send,
                                                        std::span<const std::string> paths);

// The log line for files that never reached the peer (`to`: "controller", "peer"), naming
// them and what stopped them, and telling the user to copy them again.
std::string files_not_sent_line(std::string_view to, std::span<const std::filesystem::path> files,
                                std::string_view why);

enum class OfferResult { Accepted, Full, Gone };

// The job queue between a controlling session and its bulk-transfer thread: at most
// `capacity` jobs wait, and the session offers without waiting.
class BulkQueue {
 public:
  explicit BulkQueue(std::size_t capacity = 4) : capacity_(capacity) {}

  // Gone once the thread has let go of the queue.
  OfferResult offer(BulkJob job);
  // The next job; nullopt after the wait, or at once when the session has let go of the queue
  // (closed() then tells).
  std::optional<BulkJob> take_for(std::chrono::milliseconds wait);

  void close_sending();
  // The jobs that were still waiting, which nobody takes any more.
  std::vector<BulkJob> close_receiving();
  bool sending_closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BulkJob> jobs_;
  std::size_t capacity_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// What the thread and its session share.
struct BulkFlags {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
};

// The thread's body: sends the queued jobs through send until the stop flag is set or the
// session lets go of the queue. A file dropped from a list is logged ("bulk transfer dropped a
// file: ...") and the job goes on. A failed send ends the thread: unless it was stopped, the
// error goes to the engine log ("bulk transfer failed: ...") and the failed flag is raised.
// Either way the files that a cut list and the jobs left waiting did not deliver are logged
// ("clipboard files not sent to peer: ...").
void bulk_transfer_loop(BulkQueue& queue, MessageSender& send, BulkFlags& flags,
                        const std::filesystem::path& config_dir,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(100));

// The bulk-transfer thread of one controlling session, with its queue and flags. Dropping it
// stops the thread and waits for it.
class BulkTransfer {
 public:
  // send must outlive this object; it is used from the thread.
  BulkTransfer(MessageSender& send, std::filesystem::path config_dir,
               std::chrono::milliseconds wait = std::chrono::milliseconds(100));
  BulkTransfer(const BulkTransfer&) = delete;
  BulkTransfer& operator=(const BulkTransfer&) = delete;
  ~BulkTransfer() { stop(); }

  OfferResult offer(BulkJob job) { return queue_->offer(std::move(job)); }
  bool failed() const { return flags_->failed.load(); }
  // Sends from now on fail with "bulk transfer stopped", and one cut off in flight ends the
  // thread without a line; does not wait.
  void request_stop();
  // request_stop, then waits until the thread ended.
  void stop();

 private:
  std::shared_ptr<BulkQueue> queue_;
  std::shared_ptr<BulkFlags> flags_;
  std::jthread thread_;
};

}  // namespace qx::engine
