// Relay record sealing and opening against bare ChaCha20-Poly1305 through libgcrypt on the same
// sizes in the same run (the Windows build, where Google Benchmark is not built): the record
// layer should add only its header copy and counter checks. Prints one ratio per size.
#include "net/relay_crypto.h"

#include <fmt/core.h>
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

namespace {

using qx::core::Bytes;
using Clock = std::chrono::steady_clock;

Bytes payload(std::size_t n) {
  std::mt19937_64 rng(7);
  Bytes b(n);
  for (auto& x : b)
    x = static_cast<std::uint8_t>(rng());
  return b;
}

// The fastest of three runs of `rounds` iterations, in nanoseconds per iteration.
template <class F>
double best_ns(std::size_t rounds, F&& once) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i)
      once();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(rounds));
  }
  return best;
}

}  // namespace

int main() {
  qx::net::RelayKey key;
  key.fill(0x5a);
  for (const std::size_t n : {64u, 1024u, 16384u}) {
    const Bytes plain = payload(n);
    const std::size_t rounds = std::max<std::size_t>(2000, (64u << 20) / n / 8);

    qx::net::RelaySealer sealer(key, {1, 2, 3, 4});
    qx::net::RelayOpener opener(key, qx::net::NoncePrefix{1, 2, 3, 4});
    Bytes record, opened;
    bool failed = false;
    const double records = best_ns(rounds, [&] {
      sealer.seal_into(plain, record);
      failed |= !opener.open_into(record, opened);
    });

    gcry_cipher_hd_t enc = nullptr, dec = nullptr;
    gcry_cipher_open(&enc, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    gcry_cipher_open(&dec, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    gcry_cipher_setkey(enc, key.data(), key.size());
    gcry_cipher_setkey(dec, key.data(), key.size());
    std::array<std::uint8_t, 12> nonce{1, 2, 3, 4};
    Bytes sealed(n + 16), out(n);
    std::uint64_t counter = 0;
    const double bare = best_ns(rounds, [&] {
      for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
      ++counter;
      gcry_cipher_setiv(enc, nonce.data(), nonce.size());
      gcry_cipher_final(enc);
      gcry_cipher_encrypt(enc, sealed.data(), n, plain.data(), n);
      gcry_cipher_gettag(enc, sealed.data() + n, 16);
      gcry_cipher_setiv(dec, nonce.data(), nonce.size());
      gcry_cipher_final(dec);
      gcry_cipher_decrypt(dec, out.data(), n, sealed.data(), n);
      failed |= gcry_cipher_checktag(dec, sealed.data() + n, 16) != 0;
    });
    gcry_cipher_close(enc);
    gcry_cipher_close(dec);
    if (failed) {
      fmt::print("{} bytes: a record did not open\n", n);
      return 1;
    }
    fmt::print("{:>6} bytes: records {:.0f} ns, bare libgcrypt {:.0f} ns, ratio {:.2f}\n", n,
               records, bare, records / bare);
  }
  return 0;
}
