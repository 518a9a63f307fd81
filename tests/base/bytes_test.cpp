// Tests of the byte-order helpers: each width and order against the bytes written out by hand, at
// unaligned addresses, at run time and in constant expressions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "qovbytes.h"

namespace {

// Checks the 16, 32 and 64-bit loads and stores in both byte orders against values spelled out by
// hand. The static_asserts make the compiler evaluate the loads and one store, so a wrong result
// stops the build. The tests then repeat the work at run time: loads at eight offsets, stores with
// guard bytes around them, and stores read back by the matching load. The leading 0xFF keeps the
// eight test bytes away from the start of the array, and a load that began one byte early would
// show it.
constexpr uint8_t kBytes[9] = {0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The helpers work in constant expressions.
static_assert(QovLoadLE16(kBytes + 1) == 0x2301);
static_assert(QovLoadBE16(kBytes + 1) == 0x0123);
static_assert(QovLoadLE32(kBytes + 1) == 0x67452301u);
static_assert(QovLoadBE32(kBytes + 1) == 0x01234567u);
static_assert(QovLoadLE64(kBytes + 1) == 0xEFCDAB8967452301ull);
static_assert(QovLoadBE64(kBytes + 1) == 0x0123456789ABCDEFull);

// Wraps the store so that its result can be compared inside a static_assert. The array is zeroed
// first because reading a byte left unset would not be a constant expression.
constexpr std::array<uint8_t, 8> StoredBE64(uint64_t v) {
  std::array<uint8_t, 8> a{};
  QovStoreBE64(a.data(), v);
  return a;
}
static_assert(StoredBE64(0x0102030405060708ull) == std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});

TEST(QovBytes, LoadsAtEveryAlignment) {
  uint8_t buf[24] = {0};
  // Eight neighbouring offsets cover each remainder modulo 8, wherever the compiler puts buf. The
  // last copy ends at byte 15, inside the 24.
  for (size_t offset = 0; offset < 8; offset++) {
    std::memcpy(buf + offset, kBytes + 1, 8);
    const uint8_t* p = buf + offset;
    EXPECT_EQ(QovLoadLE16(p), 0x2301) << offset;
    EXPECT_EQ(QovLoadBE16(p), 0x0123) << offset;
    EXPECT_EQ(QovLoadLE32(p), 0x67452301u) << offset;
    EXPECT_EQ(QovLoadBE32(p), 0x01234567u) << offset;
    EXPECT_EQ(QovLoadLE64(p), 0xEFCDAB8967452301ull) << offset;
    EXPECT_EQ(QovLoadBE64(p), 0x0123456789ABCDEFull) << offset;
  }
}

TEST(QovBytes, StoresTouchOnlyTheirBytes) {
  struct Case {
    int width;
    bool bigEndian;
    // Narrow cases fill just the first width entries; the rest are zero and are not compared.
    uint8_t expect[8];
  } cases[] = {
      {2, false, {0xCD, 0xAB}},
      {2, true, {0xAB, 0xCD}},
      {4, false, {0x78, 0x56, 0x34, 0x12}},
      {4, true, {0x12, 0x34, 0x56, 0x78}},
      {8, false, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {8, true, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const Case& c : cases) {
    uint8_t buf[16];
    std::memset(buf, 0x5A, sizeof buf);
    uint8_t* p = buf + 3;  // unaligned
    // Folds width and order into one key: width 4 gives 4 for little endian and -4 for big endian.
    switch (c.width * (c.bigEndian ? -1 : 1)) {
      case 2:
        QovStoreLE16(p, 0xABCD);
        break;
      case -2:
        QovStoreBE16(p, 0xABCD);
        break;
      case 4:
        QovStoreLE32(p, 0x12345678u);
        break;
      case -4:
        QovStoreBE32(p, 0x12345678u);
        break;
      case 8:
        QovStoreLE64(p, 0x0102030405060708ull);
        break;
      case -8:
        QovStoreBE64(p, 0x0102030405060708ull);
        break;
    }
    for (int i = 0; i < 16; i++) {
      // With width 4, bytes 3 to 6 must hold the stored value, while 0 to 2 and 7 to 15 must still
      // be 0x5A, a value that occurs in none of the expected bytes.
      const bool inside = i >= 3 && i < 3 + c.width;
      EXPECT_EQ(buf[i], inside ? c.expect[i - 3] : 0x5A)
          << "width " << c.width << (c.bigEndian ? " BE" : " LE") << " byte " << i;
    }
  }
}

TEST(QovBytes, StoreThenLoadRoundTrips) {
  uint8_t buf[8];
  // The narrower widths get the low bits of the same values, so 0x8000000000000001 becomes 1 for
  // 32 and 16 bits.
  for (uint64_t v : {0ull, 1ull, 0x80ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull, 0x00FF00FF00FF00FFull}) {
    QovStoreLE64(buf, v);
    EXPECT_EQ(QovLoadLE64(buf), v);
    QovStoreBE64(buf, v);
    EXPECT_EQ(QovLoadBE64(buf), v);
    QovStoreLE32(buf, uint32_t(v));
    EXPECT_EQ(QovLoadLE32(buf), uint32_t(v));
    QovStoreBE32(buf, uint32_t(v));
    EXPECT_EQ(QovLoadBE32(buf), uint32_t(v));
    QovStoreLE16(buf, uint16_t(v));
    EXPECT_EQ(QovLoadLE16(buf), uint16_t(v));
    QovStoreBE16(buf, uint16_t(v));
    EXPECT_EQ(QovLoadBE16(buf), uint16_t(v));
  }
}

}  // namespace
