// hashani.cpp: SHA-1 and SHA-256 block functions on the x86 SHA extensions.
//
// Compiled with per-function target attributes, and only called after a
// run-time check of the processor, so the library still runs everywhere.
#include "hacore_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

// The lambda runs once, on the first call, and later calls return the cached result. The SHA bit
// alone is not enough, because the block functions also use SSSE3 byte shuffles and SSE4.1 blends
// and extracts.
bool haShaNiAvailable() {
  static const bool available = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & (1u << 19)) != 0;
    const bool ssse3 = (c & (1u << 9)) != 0;
    // Fails when the processor has no leaf 7, which counts as no SHA support.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return sse41 && ssse3 && sha;
  }();
  return available;
}

// Updates the eight words of h over nblocks consecutive 64-byte blocks. Padding is up to the
// caller, neither pointer needs alignment, and zero blocks leave h as it was.
__attribute__((target("sha,sse4.1,ssse3"))) void haSha256BlocksShaNi(uint32_t* h, const unsigned char* p,
                                                                     size_t nblocks) {
  // Reverses the bytes within each 32-bit word, as the message words are big-endian, and keeps the
  // word order.
  const __m128i kShuffle = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));     // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));  // HGFE
  // The round instruction wants the state split as ABEF and CDGH, not in the order of h, so it is
  // regrouped here once and put back after the last block.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                         // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                   // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                           // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                // CDGH

  for (; nblocks > 0; --nblocks, p += 64) {
    const __m128i abefSave = state0;
    const __m128i cdghSave = state1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), kShuffle);
      __m128i msg = _mm_add_epi32(m[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&haSha256K[4 * i])));
      // Each call does two rounds from the low two words of msg. The old ABEF then serves as the
      // new CDGH, so the two variables swap roles instead of being copied.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // m is a ring of the last 16 schedule words. At i = 3, m[0] becomes W16..W19: t supplies
      // W9..W12 and m[3] supplies W14 and W15.
      if (i >= 3 && i <= 14) {
        __m128i t = _mm_alignr_epi8(m[i & 3], m[(i - 1) & 3], 4);
        m[(i + 1) & 3] = _mm_add_epi32(m[(i + 1) & 3], t);
        m[(i + 1) & 3] = _mm_sha256msg2_epu32(m[(i + 1) & 3], m[i & 3]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Must follow the step above, which still needs m[(i - 1) & 3] unmodified for its W[t-7]
      // terms.
      if (i >= 1 && i <= 12) m[(i - 1) & 3] = _mm_sha256msg1_epu32(m[(i - 1) & 3], m[i & 3]);
    }
    state0 = _mm_add_epi32(state0, abefSave);
    state1 = _mm_add_epi32(state1, cdghSave);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

__attribute__((target("sha,sse4.1,ssse3"))) void haSha1BlocksShaNi(uint32_t* h, const unsigned char* p,
                                                                   size_t nblocks) {
  // Reverses all 16 bytes, so the first message word lands in the highest lane, where the SHA-1
  // instructions expect it.
  const __m128i kShuffle = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  // E sits in the top lane, with zeros below so that adding the message leaves the other words
  // intact.
  __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);

  for (; nblocks > 0; --nblocks, p += 64) {
    const __m128i abcdSave = abcd;
    const __m128i e0Save = e0;
    __m128i m[4];
    __m128i e1;
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i) {
      if (i < 4) m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), kShuffle);
      if (i == 0) {
        // The first group adds E directly. Later groups derive E by rotating the A saved four
        // rounds earlier, which sha1nexte does while adding the message.
        e0 = _mm_add_epi32(e0, m[0]);
        e1 = abcd;
      } else if (i & 1) {
        e1 = _mm_sha1nexte_epu32(e1, m[i & 3]);
        e0 = abcd;
      } else {
        e0 = _mm_sha1nexte_epu32(e0, m[i & 3]);
        e1 = abcd;
      }
      if (i >= 3 && i <= 18) m[(i + 1) & 3] = _mm_sha1msg2_epu32(m[(i + 1) & 3], m[i & 3]);
      // Each round function covers 20 rounds, or five groups: i = 7 (rounds 28 to 31) gives 1. The
      // switch is there because the instruction takes the function number only as a constant.
      const int func = i / 5;
      if (i & 1) {
        switch (func) {
          case 0:
            abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
            break;
          case 1:
            abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
            break;
          case 2:
            abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
            break;
          default:
            abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
            break;
        }
      } else {
        switch (func) {
          case 0:
            abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
            break;
          case 1:
            abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
            break;
          case 2:
            abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
            break;
          default:
            abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
            break;
        }
      }
      // A schedule vector is finished over three passes: m[0] gets msg1 at i = 1, the xor at i = 2
      // and msg2 at i = 3, giving W16..W19.
      if (i >= 1 && i <= 16) m[(i - 1) & 3] = _mm_sha1msg1_epu32(m[(i - 1) & 3], m[i & 3]);
      if (i >= 2 && i <= 17) m[(i - 2) & 3] = _mm_xor_si128(m[(i - 2) & 3], m[i & 3]);
    }
    // e0 holds the state from before the last four rounds; rotating its A gives the final E, to
    // which the saved E is added.
    e0 = _mm_sha1nexte_epu32(e0, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

#else

bool haShaNiAvailable() {
  return false;
}
// These stubs leave the state untouched, so callers must heed haShaNiAvailable, which is false
// here.
void haSha1BlocksShaNi(uint32_t*, const unsigned char*, size_t) {}
void haSha256BlocksShaNi(uint32_t*, const unsigned char*, size_t) {}

#endif
