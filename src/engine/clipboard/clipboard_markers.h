#pragma once

// What this process last received from a peer, so that no observer of the clipboard sends it
// straight back. Every session of an engine shares one set: a process is controlling and
// controlled side at once, and content received on one side shows up on the clipboard that
// the other side watches too. Each observer (a controlling session's poll, a controlled
// session's watcher) lets every reception pass once, on its own: a marker consumed by one
// observer is still an echo for the others.
//
// The set also keeps which local change was already sent to which peer: two sessions with the
// same machine (each driving the other) both see a local copy, and only the first sends it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"

namespace qx::engine {

// One observer's progress through the receptions: those up to `consumed` are behind it.
struct EchoView {
  std::uint64_t consumed = 0;
};

class ClipboardMarkers {
 public:
  // What is about to be written to the clipboard as received from a peer, marked before the
  // write: an observer that reads the clipboard between the write and the marker would take
  // the content for a local copy and send it straight back. Each returns the reception to hand
  // to written() once the write is done; receptions() counts it from then on.
  std::uint64_t expect_received_text(std::string text);
  std::uint64_t expect_received_image(const core::Sha256Digest& digest);
  // Keeps the sorted file names of the paths; paths without a file name are left out (no
  // names: no marker, reception 0).
  std::uint64_t expect_received_files(std::span<const std::string> paths);
  // After the write: a failed write leaves no marker behind.
  void written(std::uint64_t reception, bool ok);

  // Marks content that is on the clipboard already.
  void remember_received_text(std::string text) {
    written(expect_received_text(std::move(text)), true);
  }
  void remember_received_image(const core::Sha256Digest& digest) {
    written(expect_received_image(digest), true);
  }
  void remember_received_files(std::span<const std::string> paths) {
    written(expect_received_files(paths), true);
  }

  // A view for an observer that starts now. Content received earlier and not yet let pass by
  // anyone stays an echo for its first look, as it would for an observer that ran all along.
  EchoView new_view() const;
  // How many receptions there were; taken before an observer reads the clipboard.
  std::uint64_t receptions() const;
  // After an observer read the clipboard, having taken receptions() as `before` first: what
  // was received up to then has been overwritten or seen.
  static void looked(EchoView& view, std::uint64_t before);

  // True, consuming the marker for this view, when the text equals the one last received and
  // the view has not let that reception pass yet.
  bool text_is_echo(EchoView& view, std::string_view text);
  bool image_is_echo(EchoView& view, const core::Sha256Digest& digest);
  // Compares the sorted file names of the paths (a path without one counts whole) with the
  // names last received.
  bool files_are_echo(EchoView& view, std::span<const std::string> paths);

  // True for the first observer that claims local clipboard change `sequence` for `peer`
  // (a session key); false when another observer of this process already sends it there.
  bool claim_change(std::string_view peer, std::uint32_t sequence);

 private:
  template <class T>
  struct Marker {
    T value{};
    std::uint64_t reception = 0;  // 0: none
  };
  template <class T>
  static bool consume(EchoView& view, const Marker<T>& marker, const T& seen);

  mutable std::mutex mu_;
  std::uint64_t expected_ = 0;    // receptions handed out
  std::uint64_t receptions_ = 0;  // the latest whose write is done
  Marker<std::string> text_;
  Marker<core::Sha256Digest> image_;
  Marker<std::vector<std::string>> files_;
  std::map<std::string, std::uint32_t, std::less<>> claimed_;
};

}  // namespace qx::engine
