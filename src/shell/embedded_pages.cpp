/*
 * Looks up an embedded page file by its request path, names its content type from the extension,
 * and wraps both in the asset source that the shell serves from. A file that is missing or fails
 * to decompress yields no asset.
 */
#include "shell/embedded_pages.h"

#include <algorithm>

namespace qx::shell {

const EmbeddedFile* find_embedded_file(std::string_view path) {
  const std::span<const EmbeddedFile> files = embedded_files();
  // The binary search depends on embedded_files being sorted by path. The equality check then
  // rejects the nearest greater path when the requested one is absent.
  const auto it = std::ranges::lower_bound(files, path, {}, &EmbeddedFile::path);
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view mime_type_of(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  // The first extension that ends the path wins. Any unlisted extension is served as
  // application/octet-stream.
  for (const Kind& kind : kKinds) {
    if (path.ends_with(kind.extension)) return kind.mime;
  }
  return "application/octet-stream";
}

platform::AssetSource embedded_asset_source() {
  return [](std::string_view path) -> std::optional<platform::PageAsset> {
    const EmbeddedFile* file = find_embedded_file(path);
    if (!file) return std::nullopt;
    auto bytes = decompress_embedded_file(*file);
    if (!bytes) return std::nullopt;
    return platform::PageAsset{std::move(*bytes), mime_type_of(path)};
  };
}

}  // namespace qx::shell
