#include "engine/clipboard/clipboard_markers.h"

#include <algorithm>

#include "core/path_text.h"

namespace qx::engine {
namespace {

std::optional<std::string> file_name_text(const std::string& path) {
  const std::filesystem::path name = core::path_from_text(path).filename();
  if (name.empty()) return std::nullopt;
  return core::path_text(name);
}

}  // namespace

void ClipboardMarkers::remember_received_text(std::string text) {
  std::lock_guard lock(text_mu_);
  text_ = std::move(text);
}

void ClipboardMarkers::remember_received_image(const core::Sha256Digest& digest) {
  std::lock_guard lock(image_mu_);
  image_ = digest;
}

void ClipboardMarkers::remember_received_files(std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    if (auto name = file_name_text(path)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  std::lock_guard lock(files_mu_);
  files_ = std::move(names);
}

bool ClipboardMarkers::text_is_echo(std::string_view text) {
  std::lock_guard lock(text_mu_);
  if (!text_ || *text_ != text) return false;
  text_.reset();
  return true;
}

bool ClipboardMarkers::image_is_echo(const core::Sha256Digest& digest) {
  std::lock_guard lock(image_mu_);
  if (!image_ || *image_ != digest) return false;
  image_.reset();
  return true;
}

bool ClipboardMarkers::files_are_echo(std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths)
    names.push_back(file_name_text(path).value_or(path));
  std::sort(names.begin(), names.end());
  std::lock_guard lock(files_mu_);
  if (files_.empty() || files_ != names) return false;
  files_.clear();
  return true;
}

}  // namespace qx::engine
