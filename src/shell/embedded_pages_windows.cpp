#include "shell/embedded_pages.h"

namespace qx::shell {

// The Windows build embeds the files as they are (there is no Brotli decoder for it here).
std::optional<std::string> decompress_embedded_file(const EmbeddedFile& file) {
  if (file.size != file.plain_size) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(file.data), file.size);
}

}  // namespace qx::shell
