/*
 * Builds the clipboard setup that the file benchmarks share. install_pair_clipboards puts a
 * clipboard context on each engine of an EnginePair and returns both fake clipboards plus the
 * folder where B places received files. A benchmark can then put a file list on A's clipboard and
 * watch that folder. write_random_file creates the source file.
 */
#pragma once

// What the file benchmarks share: both engines of a pair with clipboard services on fake
// clipboards, and a source file of pseudo-random bytes (which no link can compress).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/clipboard/clipboard_services.h"
#include "engine_pair.h"
#include "platform/fake/fake_clipboard.h"

namespace qx::bench {

struct PairClipboards {
  std::shared_ptr<platform::fake::FakeClipboard> a;
  std::shared_ptr<platform::fake::FakeClipboard> b;
  std::filesystem::path received;  // B's received folder
};

// A's context gets folder_a and folder_a/Downloads. B's gets folder_b and the received path, which
// is also stored in the result, so the caller watches exactly the folder B was given.
inline PairClipboards install_pair_clipboards(EnginePair& pair) {
  PairClipboards clipboards{std::make_shared<platform::fake::FakeClipboard>(),
                            std::make_shared<platform::fake::FakeClipboard>(),
                            pair.folder_b / "Downloads" / "Quorvex"};
  engine::install_clipboard_services(
      pair.a, std::make_shared<engine::ClipboardContext>(clipboards.a, pair.folder_a,
                                                         pair.folder_a / "Downloads"));
  engine::install_clipboard_services(pair.b, std::make_shared<engine::ClipboardContext>(
                                                 clipboards.b, pair.folder_b, clipboards.received));
  return clipboards;
}

// A xorshift generator with a fixed seed, so every call writes the same byte sequence. Each pass
// refills a 1 MiB block, and the last write is cut to what remains. For 2.5 MiB there are three
// passes and the third writes 0.5 MiB. For zero bytes the loop never runs and the file is left
// empty.
inline void write_random_file(const std::filesystem::path& path, std::size_t bytes) {
  std::vector<char> block(1u << 20);
  std::uint32_t x = 0x9e3779b9;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Only the low 8 bits of the state go into each byte.
      b = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

}  // namespace qx::bench
