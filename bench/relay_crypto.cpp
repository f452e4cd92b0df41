// Relay record sealing and opening against bare ChaCha20-Poly1305 through OpenSSL on the same
// sizes in the same run: the record layer should add only its header copy and counter checks.

#include "net/relay_crypto.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <array>
#include <random>

#include "run_report.h"

namespace {

using qx::core::Bytes;
using qx::net::RelayKey;

// The three record sizes, from 64 bytes to 16 KiB; both registrations and the summary loop in main
// read this one array, so a size added here is run by both benchmarks and reported.
constexpr std::array<std::int64_t, 3> kSizes = {64, 1024, 16'384};

// The fixed seed 7 gives the same bytes for the same n on every call, so both benchmarks seal
// identical input.
Bytes payload(std::size_t n) {
  std::mt19937_64 rng(7);
  Bytes b(n);
  for (auto& x : b)
    x = static_cast<std::uint8_t>(rng());
  return b;
}

// Sealer, opener and the bare OpenSSL contexts all take this same key, which is what lets each
// side open the other's output.
RelayKey bench_key() {
  RelayKey key;
  key.fill(0x5a);
  return key;
}

// One record sealed by one side and opened by the other, as a relay session moves it.
void BM_RelayRecordSealOpen(benchmark::State& state) {
  const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
  qx::net::RelaySealer sealer(bench_key(), {1, 2, 3, 4});
  // Both sides use the same four-byte nonce prefix; the opener has to accept each record in the
  // order the sealer numbers them.
  qx::net::RelayOpener opener(bench_key(), qx::net::NoncePrefix{1, 2, 3, 4});
  Bytes record, opened;
  for (auto _ : state) {
    sealer.seal_into(plain, record);
    // An error marks the run, and RunReport drops runs with errors, so main then prints no line
    // for this size.
    if (!opener.open_into(record, opened)) state.SkipWithError("record did not open");
    benchmark::DoNotOptimize(opened.data());
  }
  // Only plaintext bytes are counted, not header or tag, so both benchmarks report throughput on
  // the same basis.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// One benchmark per size, named like BM_RelayRecordSealOpen/64, three repetitions each; RunReport
// keeps the fastest under that name.
BENCHMARK(BM_RelayRecordSealOpen)->ArgsProduct({{kSizes.begin(), kSizes.end()}})->Repetitions(3);

// The same work with two OpenSSL contexts and nothing around them.
void BM_EvpChaChaSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes plain = payload(n);
  const RelayKey key = bench_key();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once here; the nonce stays null until each iteration supplies it.
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  // The first four bytes match the relay prefix; bytes 4 to 11 take the counter, big-endian.
  std::array<std::uint8_t, 12> nonce{1, 2, 3, 4};
  Bytes sealed(n + 16), opened(n);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Shift 56 puts the counter's top byte in nonce[4]; for counter 1 only nonce[11] is 1.
    for (int i = 0; i < 8; ++i)
      nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    // Each iteration gets a new nonce, so no key and nonce pair repeats.
    ++counter;
    int len = 0;
    // Passing only the nonce restarts the context for a new message and keeps the key.
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    // The 16-byte tag goes right after the ciphertext, which is why sealed holds n + 16 bytes.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    // The expected tag must be set before DecryptFinal_ex, which checks against it.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
    // DecryptFinal_ex returns 1 only when the tag matches.
    if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) state.SkipWithError("tag failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvpChaChaSealOpen)->ArgsProduct({{kSizes.begin(), kSizes.end()}})->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  for (std::int64_t size : kSizes) {
    const std::string ours = fmt::format("BM_RelayRecordSealOpen/{}", size);
    const std::string reference = fmt::format("BM_EvpChaChaSealOpen/{}", size);
    // A size is skipped when either side is missing, for example after a run errored.
    if (!report.has(ours) || !report.has(reference)) continue;
    const double ours_s = report.seconds_per_iteration(ours);
    const double ref_s = report.seconds_per_iteration(reference);
    // One iteration's size in MiB, so dividing by seconds per iteration gives MiB/s; 1024 bytes at
    // 1 µs is about 977 MiB/s.
    const double mib = static_cast<double>(size) / (1 << 20);
    fmt::print(
        "relay records of {} bytes: {:.0f} MiB/s sealed and opened, {:.2f}x bare OpenSSL "
        "ChaCha20-Poly1305 ({:.0f} MiB/s)\n",
        size, mib / ours_s, ref_s / ours_s, mib / ref_s);
  }
  return 0;
}
