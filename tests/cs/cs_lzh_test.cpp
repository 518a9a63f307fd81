// LZH: our streams judged by zlib's raw inflate, zlib's raw deflate judged by our decoder,
// round trips at every feeding granularity, and refusal of damaged streams.
#include <gtest/gtest.h>

#include "cs_test_util.h"

using namespace cstest;

namespace {

class CsLzh : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_internal::CsResetHandleTable();
    cs_internal::cs_lzh_prefix_force = -1;
    cs_trace_level = 0;
    ASSERT_GE(CsReserveHandle(300), 0);
    ASSERT_GE(CsReserveHandle(301), 0);
  }
  void TearDown() override {
    cs_internal::cs_lzh_prefix_force = -1;
    cs_internal::CsResetHandleTable();
  }
};

struct Sample {
  const char* name;
  Bytes data;
};

std::vector<Sample> Samples() {
  return {{"empty", {}},
          {"one byte", {0x41}},
          {"two bytes", {0, 0}},
          {"text 64K", Text(65536, 11)},
          {"binary 64K", Binary(65536, 12)},
          {"runs 64K", Runs(65536, 13)},
          {"random 64K", Random(65536, 14)},
          {"text 300K", Text(300000, 15)},
          {"zeros 100000", Bytes(100000, 0)},
          {"random 300", Random(300, 16)}};
}

TEST_F(CsLzh, ZlibInflatesOurStreamsAtEveryLevel) {
  for (const Sample& s : Samples()) {
    for (int level = 1; level <= 9; level++) {
      Result c = Compress(300, s.data, CS_ALG_LZH | (level << 4));
      ASSERT_EQ(c.rc, CSR_STREAM_DONE) << s.name << " level " << level;
      ASSERT_GE(c.out.size(), 10u);
      EXPECT_EQ(Bytes(c.out.begin(), c.out.begin() + 8), Header(uint32_t(s.data.size()), 0x12, uint8_t(level)));
      Bytes out, rest;
      EXPECT_EQ(ZlibInflateLzh(c.out, -15, out, 1 << 20, rest), Z_STREAM_END) << s.name << " level " << level;
      EXPECT_TRUE(out == s.data) << s.name << " level " << level;
      EXPECT_EQ(rest, Bytes{0}) << "one closing zero byte: " << s.name;
      // A 16 KiB window with small output steps proves that no distance exceeds it.
      EXPECT_EQ(ZlibInflateLzh(c.out, -14, out, 4096, rest), Z_STREAM_END) << s.name << " level " << level;
      EXPECT_TRUE(out == s.data) << s.name << " level " << level;
      Result d = Decompress(301, c.out);
      EXPECT_EQ(d.rc, CSR_STREAM_DONE) << s.name << " level " << level;
      EXPECT_TRUE(d.out == s.data) << s.name << " level " << level;
    }
  }
}

TEST_F(CsLzh, EveryPrefixCountDecodes) {
  Bytes text = Text(20000, 21);
  for (int n = 0; n < 4; n++) {
    cs_internal::cs_lzh_prefix_force = n;
    Result c = Compress(300, text, 0x23);
    ASSERT_EQ(c.rc, CSR_STREAM_DONE);
    EXPECT_EQ(c.out[8] & 3, n);
    Result d = Decompress(301, c.out);
    EXPECT_EQ(d.rc, CSR_STREAM_DONE);
    EXPECT_TRUE(d.out == text) << n;
  }
}

// Feeding one byte per call changes nothing in the block data, at any level; the decoder takes
// the stream one input byte or one output byte at a time.
TEST_F(CsLzh, OneByteFeedingRoundTripsAtEveryLevel) {
  cs_internal::cs_lzh_prefix_force = 2;
  Bytes data = Text(12000, 22);
  data.insert(data.end(), 3000, 'x');
  Bytes rnd = Random(2000, 23);
  data.insert(data.end(), rnd.begin(), rnd.end());
  for (int level = 1; level <= 9; level++) {
    int option = CS_ALG_LZH | (level << 4);
    Result whole = Compress(300, data, option);
    ASSERT_EQ(whole.rc, CSR_STREAM_DONE);
    Result bytewise = Compress(300, data, option, 1);
    ASSERT_EQ(bytewise.rc, CSR_STREAM_DONE);
    EXPECT_TRUE(whole.out == bytewise.out) << "level " << level;
    Result d1 = Decompress(301, whole.out, 1);
    EXPECT_EQ(d1.rc, CSR_STREAM_DONE);
    EXPECT_TRUE(d1.out == data) << "1-byte input, level " << level;
    Result d2 = Decompress(301, whole.out, SIZE_MAX, 1);
    EXPECT_EQ(d2.rc, CSR_STREAM_DONE);
    EXPECT_TRUE(d2.out == data) << "1-byte output, level " << level;
    EXPECT_EQ(size_t(d2.calls), data.size()) << "each call hands out one byte";
  }
}

TEST_F(CsLzh, SmallOutputBuffersStillMakeAValidStream) {
  Bytes data = Text(50000, 24);
  for (size_t room : {size_t(9), size_t(100), size_t(4096)}) {
    Result c = Compress(300, data, 0x23, SIZE_MAX, room);
    ASSERT_EQ(c.rc, CSR_STREAM_DONE) << room;
    Bytes out, rest;
    EXPECT_EQ(ZlibInflateLzh(c.out, -15, out, 1 << 20, rest), Z_STREAM_END) << room;
    EXPECT_TRUE(out == data) << room;
  }
}

TEST_F(CsLzh, IncompressibleBlockDoesNotFitItsOwnSize) {
  Bytes data = Random(65536, 25);
  Bytes out(65536);
  unsigned rd, wr;
  EXPECT_EQ(CsRCompress(300, 65536, data.data(), 65536, out.data(), 65536, 0x23, &rd, &wr), CSR_OUTPUT_FULL);
}

TEST_F(CsLzh, HeaderAloneThenTheRest) {
  Bytes data = Text(3000, 26);
  Bytes s = Compress(300, data, 0x23).out;
  Bytes out(4000);
  unsigned rd, wr;
  ASSERT_EQ(CsRDecompress(301, s.data(), 8, out.data(), 4000, 1, &rd, &wr), CSR_INPUT_USED);
  EXPECT_EQ(rd, 8u);
  EXPECT_EQ(wr, 0u);
  ASSERT_EQ(CsRDecompress(301, s.data() + 8, int(s.size() - 8), out.data(), 4000, 0, &rd, &wr), CSR_STREAM_DONE);
  EXPECT_EQ(rd, s.size() - 8);
  EXPECT_TRUE(Bytes(out.begin(), out.begin() + wr) == data);
}

// zlib's raw deflate output with a 16 KiB window, behind our header and any prefix count.
TEST_F(CsLzh, OurDecoderReadsZlibStreams) {
  std::vector<Sample> inputs = {{"text", Text(100000, 31)},
                                {"binary", Binary(70000, 32)},
                                {"runs", Runs(50000, 33)},
                                {"short", {'a', 'b', 'a', 'b', 'a'}}};
  int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  int n = 0;
  for (const Sample& s : inputs) {
    for (int level = 1; level <= 9; level++) {
      for (int strategy : strategies) {
        Bytes raw = ZlibDeflateRaw(s.data, level, -14, strategy);
        Bytes stream = WrapDeflate(raw, uint32_t(s.data.size()), n++ % 4);
        Result d = Decompress(301, stream);
        ASSERT_EQ(d.rc, CSR_STREAM_DONE) << s.name << " level " << level << " strategy " << strategy;
        EXPECT_TRUE(d.out == s.data) << s.name << " level " << level << " strategy " << strategy;
      }
    }
    Bytes raw = ZlibDeflateRaw(s.data, 6, -14, Z_DEFAULT_STRATEGY);
    Bytes stream = WrapDeflate(raw, uint32_t(s.data.size()), 3);
    Result d1 = Decompress(301, stream, 1);
    EXPECT_TRUE(d1.rc == CSR_STREAM_DONE && d1.out == s.data) << s.name << " 1-byte input";
    Result d2 = Decompress(301, stream, 7, 3);
    EXPECT_TRUE(d2.rc == CSR_STREAM_DONE && d2.out == s.data) << s.name << " 7/3 pieces";
  }
}

// ---- damaged and hand-made streams ----------------------------------------------------------

Bytes FixedBlock(std::function<void(BitWriter&)> body, bool final = true) {
  BitWriter w;
  w.Put(final ? 1 : 0, 1);
  w.Put(1, 2);
  body(w);
  return w.Finish();
}

// A dynamic block head with the given code-length code lengths (19, in symbol order) and
// code lengths sent as plain symbols 0..15 with a 4-bit code-length code.
Bytes DynamicHead(int hlit, int hdist, const std::vector<int>& lengths,
                  std::function<void(BitWriter&)> rest = nullptr) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(uint32_t(hlit - 257), 5);
  w.Put(uint32_t(hdist - 1), 5);
  w.Put(15, 4);  // all 19 code-length lengths
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 19; i++) w.Put(order[i] < 16 ? 4 : 0, 3);  // symbols 0..15, 4 bits each
  for (int len : lengths) w.PutCode(uint32_t(len), 4);
  if (rest) rest(w);
  return w.Finish();
}

TEST_F(CsLzh, DamagedStreamsAreRefused) {
  struct Row {
    const char* what;
    Bytes raw;
    uint32_t length;
    CsRc want;
  };
  std::vector<int> twoLit(259 + 2, 0);  // literal 'a' and end of block, one distance code
  std::vector<Row> rows;
  rows.push_back({"stored block", Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, CSE_BAD_BLOCK_TYPE});
  rows.push_back({"block type 3", Bytes{0x07, 0x00}, 0, CSE_BAD_BLOCK_TYPE});
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(30, 5);  // 287 literal/length codes
    w.Put(0, 5);
    w.Put(0, 4);
    rows.push_back({"HLIT 30", w.Finish(), 0, CSE_BAD_BLOCK});
  }
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(0, 5);
    w.Put(30, 5);  // 31 distance codes
    w.Put(0, 4);
    rows.push_back({"HDIST 30", w.Finish(), 0, CSE_BAD_BLOCK});
  }
  {
    BitWriter w;  // code-length code: three codes of length 1
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(0, 5);
    w.Put(0, 5);
    w.Put(0, 4);
    w.Put(1, 3);
    w.Put(1, 3);
    w.Put(1, 3);
    w.Put(0, 3);
    rows.push_back({"over-subscribed", w.Finish(), 0, CSE_BAD_CODE_TABLE});
  }
  {
    BitWriter w;  // code-length code all zero
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(0, 5);
    w.Put(0, 5);
    w.Put(0, 4);
    for (int i = 0; i < 4; i++) w.Put(0, 3);
    rows.push_back({"all zero", w.Finish(), 0, CSE_BAD_CODE_TABLE});
  }
  {
    // Literal/length code with 'a' and end of block at length 2: incomplete.
    std::vector<int> lens(257 + 1, 0);
    lens['a'] = 2;
    lens[256] = 2;
    lens[257] = 1;  // one distance code, length 1
    rows.push_back({"incomplete literal code", DynamicHead(257, 1, lens), 1, CSE_BAD_CODE_TABLE});
  }
  {
    // Complete codes, one distance code of length 1 (accepted): 'a', end of block.
    std::vector<int> lens(257 + 1, 0);
    lens['a'] = 1;
    lens[256] = 1;
    lens[257] = 1;
    Bytes raw = DynamicHead(257, 1, lens, [](BitWriter& w) {
      w.PutCode(0, 1);  // 'a' (code 0)
      w.PutCode(1, 1);  // end of block
    });
    rows.push_back({"single distance code", raw, 1, CSR_STREAM_DONE});
  }
  {
    BitWriter w;  // code-length code: 17 symbols of 4 bits each, more than 4 bits can hold
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(0, 5);
    w.Put(0, 5);
    w.Put(15, 4);
    for (int i = 0; i < 19; i++) w.Put(i < 17 ? 4 : 0, 3);
    rows.push_back({"over-subscribed lengths", w.Finish(), 0, CSE_BAD_CODE_TABLE});
  }
  rows.push_back({"distance before the first byte", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedSymbol(w, 257);  // length 3
                    w.PutCode(1, 5);      // distance 2
                    FixedSymbol(w, 256);
                  }),
                  4, CSE_BAD_CODE});
  rows.push_back({"distance code 30", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedSymbol(w, 257);
                    w.PutCode(30, 5);
                    FixedSymbol(w, 256);
                  }),
                  4, CSE_BAD_CODE});
  rows.push_back({"literal/length code 286", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedSymbol(w, 286);
                    FixedSymbol(w, 256);
                  }),
                  4, CSE_BAD_CODE});
  rows.push_back({"more bytes than the header", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedLiteral(w, 'b');
                    FixedSymbol(w, 256);
                  }),
                  1, CSE_BAD_CODE});
  rows.push_back({"final block ends short", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedSymbol(w, 256);
                  }),
                  2, CSE_BAD_CODE});
  rows.push_back({"well-formed fixed block", FixedBlock([](BitWriter& w) {
                    FixedLiteral(w, 'a');
                    FixedLiteral(w, 'b');
                    FixedSymbol(w, 258);  // length 4
                    w.PutCode(1, 5);      // distance 2
                    FixedSymbol(w, 256);
                  }),
                  6, CSR_STREAM_DONE});
  for (const Row& r : rows) {
    Bytes stream = WrapDeflate(r.raw, r.length, 1);
    EXPECT_EQ(Decompress(301, stream).rc, r.want) << r.what;
    EXPECT_EQ(Decompress(301, stream, 1).rc, r.want) << r.what << " (1-byte input)";
    if (r.want < 0) {
      // The failed stream keeps giving the same error, whatever comes next.
      uint8_t out[16];
      unsigned rd, wr;
      EXPECT_EQ(CsRDecompress(301, stream.data(), int(stream.size()), out, sizeof out, 0, &rd, &wr), r.want)
          << r.what << " (call after the error)";
    }
  }
}

TEST_F(CsLzh, RepeatPastTheDeclaredLengths) {
  // Code-length code: symbols 0 and 16 with one bit each; 257 + 1 lengths declared, then a
  // run of zeros and a repeat 16 that runs beyond them.
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(0, 5);
  w.Put(0, 5);
  w.Put(0, 4);  // HCLEN 4: lengths of 16, 17, 18, 0
  w.Put(1, 3);  // 16
  w.Put(0, 3);  // 17
  w.Put(0, 3);  // 18
  w.Put(1, 3);  // 0
  // canonical: symbol 0 -> code 0, symbol 16 -> code 1
  for (int i = 0; i < 256; i++) w.PutCode(0, 1);
  w.PutCode(1, 1);
  w.Put(3, 2);  // repeat 6 times with 2 lengths left
  Bytes stream = WrapDeflate(w.Finish(), 1, 0);
  EXPECT_EQ(Decompress(301, stream).rc, CSE_BAD_CODE);
}

TEST_F(CsLzh, ZlibStoredBlocksAreRefused) {
  Bytes data = Text(1000, 41);
  Bytes raw = ZlibDeflateRaw(data, 0, -14, Z_DEFAULT_STRATEGY);
  EXPECT_EQ(Decompress(301, WrapDeflate(raw, 1000, 0)).rc, CSE_BAD_BLOCK_TYPE);
}

TEST_F(CsLzh, ZlibWideWindowDistancesAreRefused) {
  // 20000 random bytes repeated: distances of 20000 need a 32 KiB window.
  Bytes part = Random(20000, 42);
  Bytes data = part;
  data.insert(data.end(), part.begin(), part.end());
  Bytes raw = ZlibDeflateRaw(data, 9, -15, Z_DEFAULT_STRATEGY);
  Result d = Decompress(301, WrapDeflate(raw, uint32_t(data.size()), 0));
  EXPECT_TRUE(d.rc == CSE_BAD_CODE || d.rc == CSE_BAD_BLOCK_TYPE) << d.rc;
}

// Decodes `s` on handle 301 offering `room` bytes per call, each time in a buffer of exactly that
// size between guard bytes; fails the test when a byte outside the buffer changes.
Result DecodeBetweenGuards(const Bytes& s, size_t room) {
  constexpr size_t kGuard = 64;
  Result r;
  Bytes buf(room + 2 * kGuard);
  size_t pos = 0;
  int opt = CS_OPT_NEW_STREAM;
  for (int calls = 0; calls < 200000; calls++) {
    std::fill(buf.begin(), buf.end(), 0xA5);
    unsigned rd = 0, wr = 0;
    r.rc = CsRDecompress(301, s.data() + pos, int(s.size() - pos), buf.data() + kGuard, int(room), opt, &rd, &wr);
    r.calls++;
    if (r.rc < 0) return r;
    EXPECT_LE(wr, room);
    const auto untouched = [](auto from, auto to) { return std::all_of(from, to, [](uint8_t b) { return b == 0xA5; }); };
    const bool before = untouched(buf.begin(), buf.begin() + kGuard);
    const bool behind = untouched(buf.end() - kGuard, buf.end());
    EXPECT_TRUE(before) << "room " << room << ", before the buffer";
    EXPECT_TRUE(behind) << "room " << room << ", behind the buffer, call " << r.calls;
    if (!before || !behind) return r;
    r.out.insert(r.out.end(), buf.begin() + kGuard, buf.begin() + long(kGuard + wr));
    pos += rd;
    opt = 0;
    if (r.rc == CSR_STREAM_DONE) return r;
  }
  return r;
}

// Output buffers around the fast loop's room (the longest match plus its over-copy): each call
// gets a buffer of exactly that size between guard bytes, and no byte outside it changes.
TEST_F(CsLzh, OutputBuffersAroundTheFastLoopRoomStayInBounds) {
  Bytes data = Runs(40000, 44);
  Bytes text = Text(40000, 45);
  data.insert(data.end(), text.begin(), text.end());
  data.insert(data.end(), 3000, 'z');  // matches of 258 at distance 1
  Bytes s = Compress(300, data, 0x23).out;
  for (size_t room : {size_t(1), size_t(257), size_t(258), size_t(271), size_t(272), size_t(273), size_t(274),
                      size_t(275), size_t(290), size_t(530)}) {
    Result d = DecodeBetweenGuards(s, room);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(d.rc, CSR_STREAM_DONE) << room;
    EXPECT_TRUE(d.out == data) << room;
  }
}

// A match copied in whole 16-byte units (a distance of 16 or more) runs past its end; the fast
// loop may take it only where the room holds that over-copy. Every match length, with the output
// buffer ending right behind the match and literals after it, so the input would let the fast
// loop go on: no byte behind the buffer changes.
TEST_F(CsLzh, MatchesOfEveryLengthEndingAtTheBufferEnd) {
  const Bytes period = Random(16, 46);
  const Bytes tail = Random(64, 47);
  for (size_t length = 3; length <= 2 * 258 + 16; length++) {
    Bytes data = period;
    for (size_t i = 0; i < length; i++) data.push_back(period[i % 16]);
    data.insert(data.end(), tail.begin(), tail.end());
    Bytes s = Compress(300, data, 0x23, SIZE_MAX, 4096).out;
    Result d = DecodeBetweenGuards(s, 16 + length);
    ASSERT_FALSE(HasFailure()) << "match length " << length;
    EXPECT_EQ(d.rc, CSR_STREAM_DONE) << length;
    EXPECT_TRUE(d.out == data) << length;
  }
}

TEST_F(CsLzh, TruncatedStreamAsksForMoreInput) {
  Bytes data = Text(30000, 43);
  Bytes s = Compress(300, data, 0x23).out;
  for (size_t cut : {size_t(9), s.size() / 2, s.size() - 3}) {
    Bytes part(s.begin(), s.begin() + long(cut));
    Bytes out(40000);
    unsigned rd, wr;
    CsRc rc = CsRDecompress(301, part.data(), int(part.size()), out.data(), 40000, 1, &rd, &wr);
    EXPECT_EQ(rc, CSR_INPUT_USED) << cut;
    EXPECT_EQ(CsRDecompress(301, part.data(), 0, out.data(), 40000, 0, &rd, &wr), CSE_NO_INPUT);
  }
}

}  // namespace
