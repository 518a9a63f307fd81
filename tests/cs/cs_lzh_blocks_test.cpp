// What zlib cannot show about our LZH streams: the block types used, the distances and lengths
// of the matches. A small block reader written for the tests walks the deflate layout after the
// header and prefix bits and records them.
#include <gtest/gtest.h>

#include "cs_test_util.h"

using namespace cstest;

namespace {

// Result of one walk. The vectors keep what was read before a failure, so ok must be checked
// before they are taken as a whole stream.
struct Walk {
  bool ok = false;
  std::vector<int> blockTypes;
  std::vector<std::pair<int, int>> matches;  // length, distance
  Bytes out;
};

class BitReader {
 public:
  // Starts at an absolute bit position. The bytes are held by reference, so the buffer must
  // outlive the reader.
  BitReader(const Bytes& b, size_t byte, int bit) : b_(b), pos_(byte * 8 + size_t(bit)) {}
  int Bit() {
    if (pos_ >= b_.size() * 8) throw std::runtime_error("past the end");
    int v = (b_[pos_ >> 3] >> (pos_ & 7)) & 1;
    pos_++;
    return v;
  }
  // The first bit read becomes the lowest. With n = 0 nothing is consumed, which codes without
  // extra bits rely on.
  int Bits(int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v |= Bit() << i;
    return v;
  }
  // Rounds up to a whole byte: bit position 72 gives 9, 73 gives 10.
  size_t BytePos() const { return (pos_ + 7) / 8; }

 private:
  const Bytes& b_;
  size_t pos_;
};

// A canonical code from its lengths, decoded one bit at a time.
struct Code {
  int count[16] = {0};
  std::vector<int> symbols;
  explicit Code(const std::vector<int>& lens) {
    for (int l : lens) count[l]++;
    // Length 0 marks an unused symbol, which gets no code.
    count[0] = 0;
    // Sorting by length, then by symbol, gives the canonical order that Decode indexes into.
    for (int len = 1; len < 16; len++)
      for (size_t s = 0; s < lens.size(); s++)
        if (lens[s] == len) symbols.push_back(int(s));
  }
  // first is the lowest code of the current length and index the number of shorter codes. With
  // lengths {1, 2, 2} and bits 1, 0: at length 1, code 1 is out of range, so index becomes 1 and
  // first 2; at length 2, code 2 is offset 0, giving symbols[1], symbol 1.
  int Decode(BitReader& r) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; len++) {
      code |= r.Bit();
      if (code - first < count[len]) return symbols[size_t(index + code - first)];
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    throw std::runtime_error("bad code");
  }
};

// Indexed by symbol minus 257. Symbol 265 is index 8: base 11 plus one extra bit, so length 11 or
// 12.
const int kLenBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const int kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kDistBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

Walk WalkStream(const Bytes& s) {
  Walk w;
  try {
    int n = s[8] & 3;
    // The low two bits of byte 8 count the prefix bits to skip; with n = 3 the first block starts
    // at bit 5 of that byte.
    BitReader r(s, 8, 2 + n);
    bool last = false;
    while (!last) {
      last = r.Bit() != 0;
      int type = r.Bits(2);
      w.blockTypes.push_back(type);
      std::vector<int> lit(288), dist(30);
      if (type == 1) {
        for (int i = 0; i < 288; i++) lit[size_t(i)] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        // Only 30 distance symbols get a code, so the 5-bit patterns 30 and 31 match nothing and
        // Decode throws.
        for (int& d : dist) d = 5;
      } else if (type == 2) {
        int hlit = r.Bits(5) + 257, hdist = r.Bits(5) + 1, hclen = r.Bits(4) + 4;
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<int> cl(19);
        // Lengths that were not sent stay 0; hclen = 4 sets only symbols 16, 17, 18 and 0.
        for (int i = 0; i < hclen; i++) cl[size_t(order[i])] = r.Bits(3);
        Code clc(cl);
        std::vector<int> lens;
        // Literal and distance lengths form one sequence, and a repeat may cross from one to the
        // other, so they are split only after the loop.
        while (int(lens.size()) < hlit + hdist) {
          int sym = clc.Decode(r);
          if (sym < 16)
            lens.push_back(sym);
          else if (sym == 16) {
            int prev = lens.back();
            for (int k = 3 + r.Bits(2); k > 0; k--) lens.push_back(prev);
          } else if (sym == 17) {
            for (int k = 3 + r.Bits(3); k > 0; k--) lens.push_back(0);
          } else {
            for (int k = 11 + r.Bits(7); k > 0; k--) lens.push_back(0);
          }
        }
        lit.assign(lens.begin(), lens.begin() + hlit);
        dist.assign(lens.begin() + hlit, lens.end());
      } else {
        // Types 0 and 3 end the walk with ok still false, but the type is already recorded.
        return w;
      }
      Code lc(lit), dc(dist);
      for (;;) {
        int sym = lc.Decode(r);
        if (sym < 256) {
          w.out.push_back(uint8_t(sym));
          continue;
        }
        if (sym == 256) break;
        int len = kLenBase[sym - 257] + r.Bits(kLenExtra[sym - 257]);
        int d = dc.Decode(r);
        int distance = kDistBase[d] + r.Bits(kDistExtra[d]);
        // Recorded before the range check, so a distance reaching before the output start still
        // shows up in matches.
        w.matches.push_back({len, distance});
        if (distance > int(w.out.size())) return w;
        // The copy goes byte by byte because source and target may overlap: distance 1 repeats the
        // last byte len times.
        for (int k = 0; k < len; k++) w.out.push_back(w.out[w.out.size() - size_t(distance)]);
      }
    }
    // Zero padding to the byte, then the one closing zero byte.
    w.ok = r.BytePos() + 1 == s.size() && s.back() == 0;
  } catch (const std::exception&) {
    w.ok = false;
  }
  return w;
}

class CsLzhBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_internal::CsResetHandleTable();
    // This setting is global and other tests change it. The walk reads the count from the stream
    // itself, so it copes with whichever is used.
    cs_internal::cs_lzh_prefix_force = -1;
    ASSERT_GE(CsReserveHandle(300), 0);
  }
  void TearDown() override { cs_internal::CsResetHandleTable(); }
};

TEST_F(CsLzhBlocks, NoStoredBlocksAndNoDistanceBeyond16122) {
  std::vector<std::pair<const char*, Bytes>> inputs = {{"text", Text(200000, 81)},
                                                       {"random", Random(100000, 82)},
                                                       {"binary", Binary(100000, 83)},
                                                       {"runs", Runs(100000, 84)}};
  for (auto& [name, data] : inputs) {
    for (int level : {1, 2, 5, 9}) {
      Bytes s = Compress(300, data, CS_ALG_LZH | (level << 4)).out;
      Walk w = WalkStream(s);
      // A stored block already fails here, since the walk stops at it.
      ASSERT_TRUE(w.ok) << name << " level " << level;
      EXPECT_TRUE(w.out == data) << name << " level " << level;
      for (int t : w.blockTypes) EXPECT_TRUE(t == 1 || t == 2) << name << " level " << level;
      int maxDist = 0;
      for (auto [len, d] : w.matches) maxDist = std::max(maxDist, d);
      EXPECT_LE(maxDist, 16122) << name << " level " << level;
    }
  }
}

TEST_F(CsLzhBlocks, EqualBytesGiveLongestMatchesAtDistanceOne) {
  Bytes data(100000, 'a');
  Walk w = WalkStream(Compress(300, data, 0x23).out);
  ASSERT_TRUE(w.ok);
  // Keeps the checks below from passing on an empty list, where size() - 1 would also wrap around.
  ASSERT_GT(w.matches.size(), 300u);
  size_t longest = 0;
  for (auto [len, d] : w.matches) {
    EXPECT_EQ(d, 1);
    if (len == 258) longest++;
  }
  // After one literal, 99999 bytes remain: 387 matches of 258 and a last one of 153, the single
  // shorter match allowed.
  EXPECT_GE(longest, w.matches.size() - 1);
}

// A match of exactly three bytes is used at distance 4096 and dropped at 4097.
TEST_F(CsLzhBlocks, ThreeByteMatchFartherThan4096IsDropped) {
  for (int distance : {4096, 4097}) {
    // The same seed for both distances keeps the filler before the second XYZ identical up to its
    // length.
    std::mt19937 g(85);
    Bytes data;
    for (int i = 0; i < 10; i++) data.push_back(uint8_t('a' + g() % 20));
    // Capitals never occur in the filler, so XYZ has one earlier copy, exactly distance bytes
    // back. The differing digits after it, 1 and 2, stop the match at three bytes.
    data.push_back('X');
    data.push_back('Y');
    data.push_back('Z');
    data.push_back('1');
    while (int(data.size()) < 10 + distance) data.push_back(uint8_t('a' + g() % 20));
    data.push_back('X');
    data.push_back('Y');
    data.push_back('Z');
    data.push_back('2');
    for (int i = 0; i < 50; i++) data.push_back(uint8_t('a' + g() % 20));
    Walk w = WalkStream(Compress(300, data, 0x23).out);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.out == data);
    bool found = false;
    for (auto [len, d] : w.matches) found |= (len == 3 && d == distance);
    EXPECT_EQ(found, distance == 4096) << distance;
  }
}

TEST_F(CsLzhBlocks, IncompressibleInputStillUsesHuffmanBlocks) {
  Bytes data = Random(70000, 86);
  Bytes out(200000);
  unsigned rd, wr;
  ASSERT_EQ(CsRCompress(300, 70000, data.data(), 70000, out.data(), 200000, 0x23, &rd, &wr), CSR_STREAM_DONE);
  // Cut to the bytes written, because the walk expects the closing zero byte to be the last one in
  // its input.
  Walk w = WalkStream(Bytes(out.begin(), out.begin() + wr));
  ASSERT_TRUE(w.ok);
  for (int t : w.blockTypes) EXPECT_NE(t, 0);
}

}  // namespace
