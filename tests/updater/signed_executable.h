#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/sha256.h"

namespace qx::updater::testing {

// A minimal 64-bit Mach-O file with an embedded signature: a header, one code-signature load
// command, code up to byte 64 in four pages of 16 bytes, and the signature block at byte 64
// holding one code directory with the pages' SHA-256 hashes.
struct SignedExecutable {
  static constexpr std::size_t kCodeLimit = 64;
  static constexpr std::size_t kBlock = 64;  // where the signature block starts
  static constexpr std::size_t kDirectory = kBlock + 20;
  static constexpr std::size_t kDirectoryHeader = 44;
  static constexpr std::uint32_t kSlots = 4;

  SignedExecutable() {
    const std::size_t block_size = 20 + kDirectoryHeader + kSlots * 32;
    file.assign(kBlock + block_size, '\0');
    put_le32(0, 0xFEEDFACF);
    put_le32(16, 1);           // one load command
    put_le32(32, 0x1D);        // code signature
    put_le32(36, 16);          // command size
    put_le32(40, kBlock);      // data offset
    put_le32(44, block_size);  // data size
    for (std::size_t i = 48; i < kCodeLimit; ++i)
      file[i] = static_cast<char>(i);

    put_be32(kBlock, 0xFADE0CC0);
    put_be32(kBlock + 4, block_size);
    put_be32(kBlock + 8, 1);   // one index entry
    put_be32(kBlock + 12, 0);  // type 0: the code directory
    put_be32(kBlock + 16, kDirectory - kBlock);

    put_be32(kDirectory, 0xFADE0C02);
    put_be32(kDirectory + 16, kDirectoryHeader);  // hash offset
    put_be32(kDirectory + 28, kSlots);
    put_be32(kDirectory + 32, kCodeLimit);
    file[kDirectory + 36] = 32;  // hash size
    file[kDirectory + 37] = 2;   // SHA-256
    file[kDirectory + 39] = 4;   // pages of 2^4 bytes
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      const auto digest = core::sha256_digest(std::string_view(file).substr(i * 16, 16));
      std::memcpy(&file[kDirectory + kDirectoryHeader + i * 32], digest.data(), 32);
    }
  }

  void put_le32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      file[at + i] = static_cast<char>(value >> (8 * i));
  }
  void put_be32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      file[at + i] = static_cast<char>(value >> (8 * (3 - i)));
  }
  std::string_view bytes() const { return file; }

  std::string file;
};

}  // namespace qx::updater::testing
