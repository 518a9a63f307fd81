// qovcrc.cpp: CRC-32 register, by carry-less multiplication folding or by slice-by-8.
//
// Folding keeps four 128-bit lanes over 64-byte steps: each lane is multiplied by x^(512+32) and
// x^512 modulo the polynomial (bit-reflected constants) and the next input is added; at the end the
// lanes are folded into one, that into 64 bits, and a Barrett reduction yields the 32-bit register.
// Inputs shorter than a fold, and the tail after the last whole 16 bytes, go through the tables.
#include "qovcrc.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QOVCRC_HAVE_CLMUL 1
#endif

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

struct SliceTables {
  uint32_t t[8][256]{};
  constexpr SliceTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kPoly ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = t[0][n];
      for (int k = 1; k < 8; ++k) {
        c = t[0][c & 0xFF] ^ (c >> 8);
        t[k][n] = c;
      }
    }
  }
};
constexpr SliceTables kTables;

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

#ifdef QOVCRC_HAVE_CLMUL

// One lane folded over 128 bits and the next 16 bytes added.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold16(__m128i acc, __m128i next, __m128i k) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds at least 64 bytes (a multiple of 16); the caller feeds the rest through the tables.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldClmul(uint32_t crc, const uint8_t* in, size_t length) {
  // x^(4*128+32), x^(4*128-32) / x^(128+32), x^(128-32) / x^64 / Barrett mu and P, all reflected.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  in += 64;
  length -= 64;

  while (length >= 64) {
    __m128i h1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
    __m128i h2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
    __m128i h3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
    __m128i h4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
    x1 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    x2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    x3 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    x4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, h1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x00)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, h2), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x10)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, h3), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x20)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, h4), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 0x30)));
    in += 64;
    length -= 64;
  }

  x1 = Fold16(x1, x2, k3k4);
  x1 = Fold16(x1, x3, k3k4);
  x1 = Fold16(x1, x4, k3k4);
  while (length >= 16) {
    x1 = Fold16(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k3k4);
    in += 16;
    length -= 16;
  }

  // 128 bits to 64.
  __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
  x1 = _mm_xor_si128(x1, t);

  // Barrett reduction to 32 bits.
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool ProcessorHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#else

bool ProcessorHasClmul() {
  return false;
}

#endif

uint32_t UpdatePortable(uint32_t crc, const void* data, size_t length) {
  return qovcrc_internal::Slice8(crc, static_cast<const uint8_t*>(data), length);
}

#ifdef QOVCRC_HAVE_CLMUL
uint32_t UpdateFolding(uint32_t crc, const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  if (length >= 64) {
    size_t whole = length & ~size_t(15);
    crc = FoldClmul(crc, in, whole);
    in += whole;
    length -= whole;
  }
  return qovcrc_internal::Slice8(crc, in, length);
}
#endif

using UpdateFn = uint32_t (*)(uint32_t, const void*, size_t);

UpdateFn Choose(int fast) {
#ifdef QOVCRC_HAVE_CLMUL
  if (fast != 0 && ProcessorHasClmul()) return UpdateFolding;
#endif
  (void)fast;
  return UpdatePortable;
}

uint32_t UpdateFirst(uint32_t crc, const void* data, size_t length);

// Chosen on the first call: plain loads and stores of a function pointer, so any thread may make
// the choice; they all make the same one.
std::atomic<UpdateFn> g_update{UpdateFirst};

uint32_t UpdateFirst(uint32_t crc, const void* data, size_t length) {
  UpdateFn fn = Choose(1);
  g_update.store(fn, std::memory_order_relaxed);
  return fn(crc, data, length);
}

// Product of two polynomials modulo P, both in reflected form (bit 31 is x^0).
uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo P.
uint32_t XPowBytes(uint64_t bytes) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8
  while (bytes != 0) {
    if (bytes & 1) result = MultModP(result, square);
    square = MultModP(square, square);
    bytes >>= 1;
  }
  return result;
}

}  // namespace

namespace qovcrc_internal {

uint32_t Bytewise(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = kTables.t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Slice8(uint32_t crc, const uint8_t* data, size_t length) {
  while (length >= 8) {
    uint32_t lo = LoadLe32(data) ^ crc;
    uint32_t hi = LoadLe32(data + 4);
    crc = kTables.t[7][lo & 0xFF] ^ kTables.t[6][(lo >> 8) & 0xFF] ^ kTables.t[5][(lo >> 16) & 0xFF] ^
          kTables.t[4][lo >> 24] ^ kTables.t[3][hi & 0xFF] ^ kTables.t[2][(hi >> 8) & 0xFF] ^
          kTables.t[1][(hi >> 16) & 0xFF] ^ kTables.t[0][hi >> 24];
    data += 8;
    length -= 8;
  }
  return Bytewise(crc, data, length);
}

}  // namespace qovcrc_internal

uint32_t QovCrc32Update(uint32_t crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return g_update.load(std::memory_order_relaxed)(crc, data, length);
}

uint32_t QovCrc32Combine(uint32_t crcFirst, uint32_t crcSecondFromZero, uint64_t secondLength) {
  return MultModP(XPowBytes(secondLength), crcFirst) ^ crcSecondFromZero;
}

int QovCrc32FastPath() {
  UpdateFn fn = g_update.load(std::memory_order_relaxed);
  if (fn == UpdateFirst) fn = Choose(1);
#ifdef QOVCRC_HAVE_CLMUL
  return fn == UpdateFolding ? 1 : 0;
#else
  return 0;
#endif
}

void QovCrc32SelectPath(int fast) {
  g_update.store(Choose(fast), std::memory_order_relaxed);
}
