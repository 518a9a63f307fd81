// The shared CRC-32 register against zlib's crc32 and a bit-at-a-time oracle, on both paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "qovcrc.h"

namespace {

// One bit per step, straight from the polynomial.
uint32_t BitOracle(uint32_t crc, const uint8_t* p, size_t n) {
  // The register shifts right, so a byte enters at the low end and its lowest bit is handled
  // first. There is no preset and no final inversion: the result can be passed in again as crc to
  // continue.
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Maps the raw register to zlib's convention and back. For reg 0 it passes 0xFFFFFFFF, which zlib
// inverts to a register of 0, and the outer inversion undoes the one zlib applies at the end.
uint32_t Zlib(uint32_t reg, const uint8_t* p, size_t n) {
  // zlib's crc32 presets and inverts around the same register.
  return ~uint32_t(crc32(~reg & 0xFFFFFFFFu, p, uInt(n)));
}

class CrcPath : public ::testing::TestWithParam<int> {
 protected:
  // The chosen path is a setting outside the fixture, so TearDown puts it back to 1 for the tests
  // that run later.
  void SetUp() override { QovCrc32SelectPath(GetParam()); }
  void TearDown() override { QovCrc32SelectPath(1); }
};

TEST_P(CrcPath, KnownValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(QovCrc32Update(0, abc, 3), 0xCA6598D0u);
  EXPECT_EQ(QovCrc32Update(0, abc, 0), 0u);
  // A length of 0 must return the register unchanged without reading through the null pointer.
  EXPECT_EQ(QovCrc32Update(0x12345678u, nullptr, 0), 0x12345678u);
  const char* check = "123456789";
  // Preset and final inversion are the caller's work; with both, the result is the standard CRC-32
  // check value.
  EXPECT_EQ(~QovCrc32Update(0xFFFFFFFFu, check, 9), 0xCBF43926u);
}

TEST_P(CrcPath, RandomLengthsAlignmentsAndSplitsMatchZlib) {
  std::mt19937 rng(1234 + GetParam());
  // The 64 extra bytes leave room for an offset of up to 63 in front of the longest length.
  std::vector<uint8_t> buffer(300000 + 64);
  for (auto& b : buffer) b = uint8_t(rng());
  std::vector<size_t> lengths = {0,   1,   7,   8,   15,  16,   17,   31,   63,    64,    65,    79,     80,
                                 127, 128, 129, 255, 256, 1000, 4095, 4096, 65535, 65536, 65537, 131072, 300000};
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 70000);
  for (size_t length : lengths) {
    size_t offset = rng() % 64;
    const uint8_t* p = buffer.data() + offset;
    uint32_t start = (rng() & 1) ? 0 : uint32_t(rng());
    uint32_t whole = QovCrc32Update(start, p, length);
    ASSERT_EQ(whole, Zlib(start, p, length)) << "length " << length << " offset " << offset;
    // The bitwise loop takes eight steps per byte, so it judges just the shorter inputs.
    if (length < 5000) {
      ASSERT_EQ(whole, BitOracle(start, p, length)) << length;
    }
    // The same bytes in up to four pieces of random sizes.
    size_t cut1 = length == 0 ? 0 : rng() % (length + 1);
    // Keeps cut1 <= cut2 <= length, so a piece may be empty. With length 10 and cut1 4, cut2 falls
    // in 4 to 10.
    size_t cut2 = cut1 + (length == cut1 ? 0 : rng() % (length - cut1 + 1));
    uint32_t split = QovCrc32Update(start, p, cut1);
    split = QovCrc32Update(split, p + cut1, cut2 - cut1);
    split = QovCrc32Update(split, p + cut2, length - cut2);
    ASSERT_EQ(split, whole) << "cuts " << cut1 << " " << cut2 << " of " << length;
    // Joining registers of pieces computed apart gives the whole.
    uint32_t first = QovCrc32Update(start, p, cut1);
    // The second piece starts from 0, not from start, because the start value is already carried
    // in first.
    uint32_t second = QovCrc32Update(0, p + cut1, length - cut1);
    ASSERT_EQ(QovCrc32Combine(first, second, length - cut1), whole) << length;
  }
}

TEST_P(CrcPath, ZerosAndOnes) {
  for (uint8_t fill : {uint8_t(0), uint8_t(0xFF)}) {
    std::vector<uint8_t> data(65536 + 3, fill);
    // data.size() is 65539, which leaves a tail of three bytes after the round 65536.
    for (size_t n : {size_t(64), size_t(65536), data.size()})
      EXPECT_EQ(QovCrc32Update(0, data.data(), n), Zlib(0, data.data(), n)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcPath, ::testing::Values(0, 1));

TEST(Crc, PortablePiecesAgree) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = uint8_t(rng());
  // Steps of 37 run from 0 to 999 and pass through all remainders modulo 8, so tails of 0 to 7
  // bytes are met.
  for (size_t n = 0; n < data.size(); n += 37)
    EXPECT_EQ(qovcrc_internal::Slice8(5, data.data(), n), qovcrc_internal::Bytewise(5, data.data(), n));
}

}  // namespace
