// LZC: our streams read by ncompress's `compress -d`, `compress -b N` output read by our
// decoder, round trips at 1-byte granularity, and refusal of invalid codes.
#include <gtest/gtest.h>

#include "cs_test_util.h"

using namespace cstest;

namespace {

// Slot 300 compresses and slot 301 decompresses, so a stream is read back by a slot that did not
// produce it. Files exchanged with the compress program go into a temporary directory held by the
// fixture.
class CsLzc : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_internal::CsResetHandleTable();
    cs_trace_level = 0;
    ASSERT_GE(CsReserveHandle(300), 0);
    ASSERT_GE(CsReserveHandle(301), 0);
    dir_ = tmp_.Path();
    // A fatal failure in SetUp keeps the test body from running, so no command is built on a
    // missing directory.
    ASSERT_TRUE(tmp_.ok());
  }
  void TearDown() override { cs_internal::CsResetHandleTable(); }
  // Runs a shell command; the exit status of compress is 0, or 2 when its output grew.
  int Run(const std::string& cmd) {
    // std::system returns a wait status, from which the exit code has to be extracted. A command
    // that did not exit normally gives -1, which no caller accepts.
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  qovtest::TempDir tmp_{"cs_"};
  std::string dir_;
};

std::vector<std::pair<const char*, Bytes>> Inputs() {
  // The mixed input is 40000 bytes of text, 30000 random and 60000 of text, so strings learned
  // from the first part stop matching in the middle.
  Bytes mixed = Text(40000, 51);
  Bytes r = Random(30000, 52);
  mixed.insert(mixed.end(), r.begin(), r.end());
  Bytes t2 = Text(60000, 53);
  mixed.insert(mixed.end(), t2.begin(), t2.end());
  return {{"one byte", {'a'}},
          {"text 64K", Text(65536, 54)},
          {"binary 64K", Binary(65536, 55)},
          {"random 64K", Random(65536, 56)},
          {"zeros 300K", Bytes(300000, 0)},
          {"runs 200K", Runs(200000, 57)},
          {"text, random, text", mixed}};
}

TEST_F(CsLzc, CompressDecodesOurStreams) {
  for (auto& [name, data] : Inputs()) {
    Result c = Compress(300, data, CS_ALG_LZC);
    ASSERT_EQ(c.rc, CSR_STREAM_DONE) << name;
    // 0x8D is the flag byte of the compress format: block mode (0x80) with codes of up to 13 bits.
    EXPECT_EQ(Bytes(c.out.begin(), c.out.begin() + 8), Header(uint32_t(data.size()), 0x11, 0x8D));
    // Dropping the length and algorithm bytes leaves 0x1F 0x9D 0x8D followed by the codes, which
    // is just how a .Z file begins.
    ASSERT_TRUE(WriteFile(dir_ + "/s.Z", Bytes(c.out.begin() + 5, c.out.end())));
    ASSERT_EQ(Run("compress -d -c < '" + dir_ + "/s.Z' > '" + dir_ + "/s.out'"), 0) << name;
    EXPECT_TRUE(ReadFile(dir_ + "/s.out") == data) << name;
    Result d = Decompress(301, c.out);
    EXPECT_EQ(d.rc, CSR_STREAM_DONE) << name;
    EXPECT_TRUE(d.out == data) << name;
  }
}

TEST_F(CsLzc, OurDecoderReadsCompressOutput) {
  for (auto& [name, data] : Inputs()) {
    ASSERT_TRUE(WriteFile(dir_ + "/in", data));
    for (int bits = 10; bits <= 13; bits++) {
      int st = Run("compress -b " + std::to_string(bits) + " -c < '" + dir_ + "/in' > '" + dir_ + "/x.Z'");
      ASSERT_TRUE(st == 0 || st == 2) << name << " -b " << bits;
      Bytes z = ReadFile(dir_ + "/x.Z");
      ASSERT_GE(z.size(), 3u);
      // Only the length and algorithm bytes of this header are kept. The .Z file supplies the two
      // magic bytes and the flag byte itself, including the width chosen with -b.
      Bytes s = Header(uint32_t(data.size()), 0x11, 0);
      s.resize(5);
      s.insert(s.end(), z.begin(), z.end());
      Result d = Decompress(301, s);
      EXPECT_EQ(d.rc, CSR_STREAM_DONE) << name << " -b " << bits;
      EXPECT_TRUE(d.out == data) << name << " -b " << bits;
      // One byte in and seven out per call splits codes and decoded strings across calls, so the
      // decoder has to carry both over.
      Result d1 = Decompress(301, s, 1, 7);
      EXPECT_TRUE(d1.rc == CSR_STREAM_DONE && d1.out == data) << name << " -b " << bits << " 1-byte";
    }
  }
}

TEST_F(CsLzc, OneByteFeedingRoundTrips) {
  Bytes data = Text(30000, 58);
  Bytes z(20000, 0);
  data.insert(data.end(), z.begin(), z.end());
  Result whole = Compress(300, data, CS_ALG_LZC);
  ASSERT_EQ(whole.rc, CSR_STREAM_DONE);
  // Feeding single bytes must give identical output, so the coder may not end a string or pad a
  // group of codes just because a call ran out of input.
  Result bytewise = Compress(300, data, CS_ALG_LZC, 1);
  ASSERT_EQ(bytewise.rc, CSR_STREAM_DONE);
  EXPECT_TRUE(whole.out == bytewise.out);
  // Here the output is the narrow side, 13 bytes a call, and finished codes have to wait for room.
  Result smallOut = Compress(300, data, CS_ALG_LZC, 100, 13);
  ASSERT_EQ(smallOut.rc, CSR_STREAM_DONE);
  EXPECT_TRUE(whole.out == smallOut.out);
  // The pairs limit the input alone, the output alone, and then both with steps that do not divide
  // each other.
  for (auto [inStep, outStep] : {std::pair<size_t, size_t>{1, 1 << 20}, {SIZE_MAX, 1}, {3, 5}}) {
    Result d = Decompress(301, whole.out, inStep, outStep);
    EXPECT_EQ(d.rc, CSR_STREAM_DONE) << inStep << "/" << outStep;
    EXPECT_TRUE(d.out == data) << inStep << "/" << outStep;
  }
}

TEST_F(CsLzc, CoderStopsAtTheStreamLength) {
  Bytes data = Text(5000, 59);
  Bytes out(10000);
  unsigned rd, wr;
  // The stream is declared as 3000 bytes but 5000 are offered. The coder stops at the declared
  // length, and rd tells the caller where the unused input starts.
  ASSERT_EQ(CsRCompress(300, 3000, data.data(), 5000, out.data(), 10000, CS_OPT_NEW_STREAM, &rd, &wr), CSR_STREAM_DONE);
  EXPECT_EQ(rd, 3000u);
  Result d = Decompress(301, Bytes(out.begin(), out.begin() + wr));
  EXPECT_EQ(d.rc, CSR_STREAM_DONE);
  EXPECT_TRUE(d.out == Bytes(data.begin(), data.begin() + 3000));
}

TEST_F(CsLzc, LastGroupCutAtTheEndOfTheInput) {
  Bytes data = Text(2000, 60);
  Bytes s = Compress(300, data, CS_ALG_LZC).out;
  Bytes out(4000);
  unsigned rd, wr;
  // Holding back the last byte leaves the final code incomplete, so the decoder must ask for more
  // input and not report the end.
  ASSERT_EQ(CsRDecompress(301, s.data(), int(s.size() - 1), out.data(), 4000, 1, &rd, &wr), CSR_INPUT_USED);
  // The next call overwrites wr, so the count so far is saved to place the rest of the output and
  // to add up the total.
  size_t got = wr;
  ASSERT_EQ(CsRDecompress(301, s.data() + rd, int(s.size() - rd), out.data() + got, int(4000 - got), 0, &rd, &wr),
            CSR_STREAM_DONE);
  EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(got + wr)) == data);
}

// Invalid codes: a first code of 256 or more, a code above the next free code, a 14-bit stream
// that uses codes above 9000.
TEST_F(CsLzc, InvalidCodesAreRefused) {
  // Codes are written at one fixed width, which fits because these streams are too short to
  // outgrow 9 bits. The length must match what the codes decode to: 'a', 'b', 257, 'c' gives a, b,
  // ab, c, which is 5 bytes.
  auto stream = [](uint8_t flags, std::vector<int> codes, int width, uint32_t length) {
    BitWriter w;
    for (int c : codes) w.Put(uint32_t(c), width);
    Bytes body = w.Finish();
    Bytes s = Header(length, 0x11, flags);
    s.insert(s.end(), body.begin(), body.end());
    return s;
  };
  EXPECT_EQ(Decompress(301, stream(0x8D, {300, 'a'}, 9, 4)).rc, CSE_BAD_LZC_CODE);
  EXPECT_EQ(Decompress(301, stream(0x8D, {256, 'a'}, 9, 4)).rc, CSE_BAD_LZC_CODE);
  // After 'a' and 'b' only 257 is defined and 258 is the next free code, so 259 is one too high.
  EXPECT_EQ(Decompress(301, stream(0x8D, {'a', 'b', 259}, 9, 10)).rc, CSE_BAD_LZC_CODE);
  EXPECT_EQ(Decompress(301, stream(0x8D, {'a', 'b', 257, 'c'}, 9, 5)).rc, CSR_STREAM_DONE);
  // Code 257 is used just as it becomes free, so it stands for the previous string plus its own
  // first character: "aa", 3 bytes in total.
  EXPECT_EQ(Decompress(301, stream(0x8D, {'a', 257}, 9, 3)).rc, CSR_STREAM_DONE);  // KwKwK
  // compress -b 14 on data rich enough to go past code 9000.
  Bytes data = Text(200000, 61);
  Bytes r = Random(60000, 62);
  data.insert(data.end(), r.begin(), r.end());
  ASSERT_TRUE(WriteFile(dir_ + "/in", data));
  int st = Run("compress -b 14 -c < '" + dir_ + "/in' > '" + dir_ + "/x.Z'");
  ASSERT_TRUE(st == 0 || st == 2);
  Bytes z = ReadFile(dir_ + "/x.Z");
  Bytes s = Header(uint32_t(data.size()), 0x11, 0);
  s.resize(5);
  s.insert(s.end(), z.begin(), z.end());
  // The 14-bit width itself passes the header check; the refusal comes from a code met later in
  // the data.
  EXPECT_EQ(Decompress(301, s).rc, CSE_BAD_LZC_CODE);
}

TEST_F(CsLzc, ErrorStaysAnError) {
  BitWriter w;
  w.Put('a', 9);
  // After one literal the next free code is 257, so 400 is invalid.
  w.Put(400, 9);
  Bytes body = w.Finish();
  Bytes s = Header(10, 0x11, 0x8D);
  s.insert(s.end(), body.begin(), body.end());
  Bytes out(64);
  unsigned rd, wr;
  EXPECT_EQ(CsRDecompress(301, s.data(), int(s.size()), out.data(), 64, 1, &rd, &wr), CSE_BAD_LZC_CODE);
  // Without the new-stream bit the call does not start over, even though the input begins with a
  // valid header, and it returns the same error.
  EXPECT_EQ(CsRDecompress(301, s.data(), int(s.size()), out.data(), 64, 0, &rd, &wr), CSE_BAD_LZC_CODE);
}

}  // namespace
