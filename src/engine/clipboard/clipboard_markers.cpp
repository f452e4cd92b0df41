/*
 * Keeps the latest received text, image digest and sorted file names under one mutex. Each is
 * tagged with a reception number drawn from one counter that only grows. Writers take a number
 * before the clipboard write and report it through written(), which advances the finished count
 * and clears the marker on failure. Each observer holds an EchoView: a marker is an echo only when
 * its number is past the view's consumed value and its content matches, and a match moves the view
 * forward.
 */
#include "engine/clipboard/clipboard_markers.h"

#include <algorithm>

#include "core/path_text.h"

namespace qx::engine {
namespace {

// A path ending in a separator, such as "a/", has an empty file name and yields nothing.
std::optional<std::string> file_name_text(const std::string& path) {
  const std::filesystem::path name = core::path_from_text(path).filename();
  if (name.empty()) return std::nullopt;
  return core::path_text(name);
}

}  // namespace

std::uint64_t ClipboardMarkers::expect_received_text(std::string text) {
  std::lock_guard lock(mu_);
  // All kinds share one counter, so numbers are unique across them: text then image get 1 and 2.
  text_ = {std::move(text), ++expected_};
  return text_.reception;
}

std::uint64_t ClipboardMarkers::expect_received_image(const core::Sha256Digest& digest) {
  std::lock_guard lock(mu_);
  image_ = {digest, ++expected_};
  return image_.reception;
}

std::uint64_t ClipboardMarkers::expect_received_files(std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    if (auto name = file_name_text(path)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu_);
  // The marker is reset even when no names remain, so an empty list removes any earlier file
  // marker and returns 0.
  files_ = {std::move(names), 0};
  if (!files_.value.empty()) files_.reception = ++expected_;
  return files_.reception;
}

void ClipboardMarkers::written(std::uint64_t reception, bool ok) {
  if (reception == 0) return;
  std::lock_guard lock(mu_);
  // Writes may finish out of order; max keeps the count from going back. For example, written(3)
  // then written(2) leaves 3.
  receptions_ = std::max(receptions_, reception);
  if (ok) return;
  // Only a marker still carrying this reception is cleared; one replaced by a later expect keeps
  // its newer number.
  for (std::uint64_t* marked : {&text_.reception, &image_.reception, &files_.reception}) {
    if (*marked == reception) *marked = 0;
  }
}

EchoView ClipboardMarkers::new_view() const {
  return EchoView{};
}

std::uint64_t ClipboardMarkers::receptions() const {
  std::lock_guard lock(mu_);
  return receptions_;
}

void ClipboardMarkers::looked(EchoView& view, std::uint64_t before) {
  // Every reception up to `before` counts as passed for this view, matched or not.
  view.consumed = std::max(view.consumed, before);
}

template <class T>
bool ClipboardMarkers::consume(EchoView& view, const Marker<T>& marker, const T& seen) {
  // Reception 0 can never exceed consumed, so an empty marker is never an echo. Example: consumed
  // 2, marker 3 with equal content gives true and sets consumed to 3; a repeat check returns
  // false.
  if (marker.reception <= view.consumed || marker.value != seen) return false;
  view.consumed = marker.reception;
  return true;
}

bool ClipboardMarkers::text_is_echo(EchoView& view, std::string_view text) {
  std::lock_guard lock(mu_);
  return consume(view, text_, std::string(text));
}

bool ClipboardMarkers::image_is_echo(EchoView& view, const core::Sha256Digest& digest) {
  std::lock_guard lock(mu_);
  return consume(view, image_, digest);
}

bool ClipboardMarkers::files_are_echo(EchoView& view, std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths)
    names.push_back(file_name_text(path).value_or(path));
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu_);
  return consume(view, files_, names);
}

bool ClipboardMarkers::claim_change(std::string_view peer, std::uint32_t sequence) {
  std::lock_guard lock(mu_);
  auto it = claimed_.find(peer);
  if (it == claimed_.end()) {
    claimed_.emplace(std::string(peer), sequence);
    return true;
  }
  // Example: claim("k",5) returns true, a second claim("k",5) returns false, and claim("k",6)
  // replaces the entry and returns true.
  if (it->second == sequence) return false;
  it->second = sequence;
  return true;
}

}  // namespace qx::engine
