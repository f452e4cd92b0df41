/*
 * Decompresses one embedded file with the Brotli one-shot decoder into a buffer sized to its
 * recorded plain size.
 */
#include <brotli/decode.h>

#include "shell/embedded_pages.h"

namespace qx::shell {

std::optional<std::string> decompress_embedded_file(const EmbeddedFile& file) {
  std::string out(file.plain_size, '\0');
  // The decoder takes the buffer's capacity in size and writes back the number of bytes it
  // produced. A mismatch with plain_size rejects the file even when decoding succeeded.
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) return std::nullopt;
  return out;
}

}  // namespace qx::shell
