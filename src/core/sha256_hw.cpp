/*
 * Provides the SHA-256 block function for x86 processors with the SHA extensions, and reports
 * through hardware_compress whether it can be used. The processor is probed through CPUID once per
 * process. The function converts the eight chaining words into the ABEF and CDGH register layout,
 * runs sixteen groups of four rounds per block, and converts the words back. On other
 * architectures hardware_compress gives null, so callers fall back to the portable path.
 */
#include "core/sha256_backend.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qx::core::sha256_detail {

#if defined(__x86_64__) || defined(__i386__)
namespace {

bool processor_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 1, ECX bits 9 and 19, report SSSE3 and SSE4.1. The function also uses those instructions,
  // so all three features must be present.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  // Leaf 7, subleaf 0, EBX bit 29, reports the SHA extensions. __get_cpuid_count fails when the
  // processor offers no leaf 7.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The chaining words live in two registers in the order the SHA instructions want (ABEF and
// CDGH); each group of four rounds takes four message words plus their round constants.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_extensions(std::uint32_t* words,
                                                                         const std::uint8_t* blocks,
                                                                         std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const std::uint32_t* constants = round_constants();

  // Rearranges the caller's eight words into the ABEF and CDGH halves; the stores at the end undo
  // this exactly.
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), 0xb1);
  __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)), 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i message[4];
#pragma GCC unroll 16
    // message keeps a rolling window of sixteen schedule words in four vectors; slot group % 4 is
    // overwritten with the next four words.
    for (int group = 0; group < 16; ++group) {
      __m128i& current = message[group % 4];
      if (group < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byte_swap);
      } else {
        // W[t..t+3] from W[t-16..t-13] (current), W[t-12..], W[t-7..t-4] and W[t-4..t-1].
        const __m128i& previous = message[(group + 3) % 4];
        __m128i next = _mm_sha256msg1_epu32(current, message[(group + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(previous, message[(group + 2) % 4], 4));
        current = _mm_sha256msg2_epu32(next, previous);
      }
      __m128i scheduled = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(constants + 4 * group)));
      // Each sha256rnds2 runs two rounds using the low two scheduled words; the shuffle after it
      // brings the upper two down for the next pair of rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, scheduled);
      scheduled = _mm_shuffle_epi32(scheduled, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, scheduled);
    }
    // As in the portable path, the block's result is added to the chaining values it started from.
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

// The probe runs once; a null result makes active_compress choose compress_portable.
CompressFn hardware_compress() {
  static const bool available = processor_has_sha_extensions();
  return available ? &compress_sha_extensions : nullptr;
}

#else

CompressFn hardware_compress() {
  return nullptr;
}

#endif

}  // namespace qx::core::sha256_detail
