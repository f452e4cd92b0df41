#pragma once

// The pages of the user interface, carried inside the executable: each file of the web folder
// compressed with Brotli when the program is built, looked up by its request path and
// decompressed when a page asks for it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell_api.h"

namespace qx::shell {

struct EmbeddedFile {
  std::string_view path;  // "/shell.html"
  const unsigned char* data;
  std::size_t size;        // compressed bytes
  std::size_t plain_size;  // bytes of the file itself
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

// One script file's content-security source expression: "'sha256-" and the Base64 form of the
// SHA-256 of the file's bytes, then "'". Computed when the program is built.
struct ScriptHash {
  std::string_view path;  // "/bridge.js"
  std::string_view source;
};

// One for each embedded script, sorted by path.
std::span<const ScriptHash> embedded_script_hashes();

const EmbeddedFile* find_embedded_file(std::string_view path);

// The file's bytes; none when the data does not decompress to exactly its plain size.
std::optional<std::string> decompress_embedded_file(const EmbeddedFile& file);

// The content type the page is served with, by the file's extension.
std::string_view mime_type_of(std::string_view path);

// The embedded files as the shell serves them ("/" and "" mean nothing: there is no index).
platform::AssetSource embedded_asset_source();

}  // namespace qx::shell
