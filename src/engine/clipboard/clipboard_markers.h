#pragma once

// What this process last received from a peer, so that a clipboard watcher or poll does not
// send it straight back. Every session of an engine shares one set: a process is controlling
// and controlled side at once, and content received on one side shows up on the clipboard
// that the other side watches. A marker is consumed by the first pickup that matches it.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"

namespace qx::engine {

class ClipboardMarkers {
 public:
  void remember_received_text(std::string text);
  void remember_received_image(const core::Sha256Digest& digest);
  // Keeps the sorted file names of the paths; paths without a file name are left out.
  void remember_received_files(std::span<const std::string> paths);

  // True, consuming the marker, when the text equals the one last received.
  bool text_is_echo(std::string_view text);
  bool image_is_echo(const core::Sha256Digest& digest);
  // Compares the sorted file names of the paths (a path without one counts whole) with the
  // names last received.
  bool files_are_echo(std::span<const std::string> paths);

 private:
  std::mutex text_mu_;
  std::optional<std::string> text_;
  std::mutex image_mu_;
  std::optional<core::Sha256Digest> image_;
  std::mutex files_mu_;
  std::vector<std::string> files_;
};

}  // namespace qx::engine
