// Block-CRC mode (block heads, trailer, checks), the traced path and the trace file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include "cs_test_util.h"

using namespace cstest;

namespace {

uint32_t RawCrc(const uint8_t* p, size_t n) {
  return uint32_t(crc32(0, p, uInt(n))) ^ 0xFFFFFFFFu;
}
uint32_t U32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

class CsBlockCrc : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_internal::CsResetHandleTable();
    cs_internal::cs_lzh_prefix_force = -1;
    cs_trace_level = 0;
    cs_trace_func = nullptr;
    g_trace.clear();
    ASSERT_GE(CsReserveHandle(300), 0);
    ASSERT_GE(CsReserveHandle(301), 0);
  }
  void TearDown() override {
    cs_trace_level = 0;
    cs_trace_func = nullptr;
    cs_internal::CsResetHandleTable();
  }

  // A block-CRC stream: the header alone first, then `step` input bytes per call.
  Bytes MakeStream(const Bytes& data, int option, size_t step, size_t room, int* maxWritten = nullptr) {
    Bytes out;
    Bytes buf(room);
    unsigned rd, wr;
    CsRc rc = CsRCompress(300, int(data.size()), data.data(), 0, buf.data(), int(room),
                          option | CS_OPT_BLOCK_CRC | CS_OPT_NEW_STREAM, &rd, &wr);
    EXPECT_GE(rc, 0);
    EXPECT_EQ(wr, 8u);
    out.insert(out.end(), buf.begin(), buf.begin() + wr);
    size_t pos = 0;
    int maxW = 0;
    for (int guard = 0; guard < 1000000; guard++) {
      size_t piece = std::min(step, data.size() - pos);
      rc = CsRCompress(300, 0, data.data() + pos, int(piece), buf.data(), int(room),
                       (option | CS_OPT_BLOCK_CRC) & ~CS_OPT_NEW_STREAM, &rd, &wr);
      EXPECT_GE(rc, 0);
      if (rc < 0) return {};
      maxW = std::max(maxW, int(wr));
      out.insert(out.end(), buf.begin(), buf.begin() + wr);
      pos += rd;
      if (rc == CSR_STREAM_DONE) break;
    }
    if (maxWritten) *maxWritten = maxW;
    return out;
  }
};

// Walks the blocks: every head's CRC is the register over the header and all coder output up
// to the end of its block; the trailer holds the length and the register of the original data.
// Returns the plain stream (heads and trailer removed).
Bytes CheckLayout(const Bytes& s, const Bytes& data) {
  Bytes plain(s.begin(), s.begin() + 8);
  size_t at = 8;
  int blocks = 0;
  while (at + 8 < s.size()) {
    uint32_t len = U32(s, at);
    uint32_t crc = U32(s, at + 4);
    EXPECT_LE(at + 8 + len, s.size() - 8);
    plain.insert(plain.end(), s.begin() + long(at + 8), s.begin() + long(at + 8 + len));
    EXPECT_EQ(crc, RawCrc(plain.data(), plain.size())) << "block " << blocks;
    at += 8 + len;
    blocks++;
  }
  EXPECT_EQ(at + 8, s.size());
  EXPECT_EQ(U32(s, at), data.size());
  EXPECT_EQ(U32(s, at + 4), RawCrc(data.data(), data.size()));
  EXPECT_GT(blocks, 0);
  return plain;
}

TEST_F(CsBlockCrc, LayoutAndRoundTripBothAlgorithms) {
  Bytes data = Text(70000, 71);
  for (int option : {0x22, 0x00}) {
    for (size_t room : {size_t(70000), size_t(1000), size_t(1024)}) {
      int maxW = 0;
      Bytes s = MakeStream(data, option, 5000, room, &maxW);
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(s[4], option == 0x22 ? 0x1A : 0x19);
      EXPECT_LE(maxW, int(room));
      Bytes plain = CheckLayout(s, data);
      if (option == 0x22) {
        Bytes out, rest;
        EXPECT_EQ(ZlibInflateLzh(plain, -15, out, 1 << 20, rest), Z_STREAM_END);
        EXPECT_TRUE(out == data);
      }
      for (auto [inStep, outStep] : {std::pair<size_t, size_t>{SIZE_MAX, 1 << 20}, {1, 1 << 20}, {333, 777}}) {
        Result d = Decompress(301, s, inStep, outStep);
        EXPECT_EQ(d.rc, CSR_STREAM_DONE) << option << " room " << room << " in " << inStep;
        EXPECT_TRUE(d.out == data) << option << " room " << room << " in " << inStep;
      }
    }
  }
}

// Any output room gives the bytes of the whole-buffer run. The decoder may finish its last block
// while it still holds output for later calls; the bytes after that block are then the trailer,
// never a block head, whether the input comes whole or in pieces.
TEST_F(CsBlockCrc, EveryOutputSizeGivesTheWholeBufferResult) {
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; n++) sizes.push_back(n);
  for (size_t n : {65, 100, 255, 333, 512, 1000, 1023, 1024, 1025, 4095, 4096, 8191, 16384, 20000, 32768, 40000,
                   65535, 65536})
    sizes.push_back(n);
  struct Case {
    int option;
    Bytes data;
    size_t step;  // input bytes per compressing call
  };
  const Case cases[] = {
      {0x22, Text(9000, 74), 2500},   // LZH, several blocks
      {0x00, Text(9000, 75), 4000},   // LZC
      {0x22, Random(3000, 76), 5000}, // LZH, one block
  };
  for (const Case& c : cases) {
    Bytes s = MakeStream(c.data, c.option, c.step, 70000);
    ASSERT_FALSE(s.empty());
    Result whole = Decompress(301, s);
    ASSERT_EQ(whole.rc, CSR_STREAM_DONE) << c.option;
    ASSERT_TRUE(whole.out == c.data) << c.option;
    for (size_t inStep : {SIZE_MAX, size_t(997)}) {
      for (size_t outStep : sizes) {
        Result d = Decompress(301, s, inStep, outStep);
        EXPECT_EQ(d.rc, CSR_STREAM_DONE) << "option " << c.option << " in " << inStep << " out " << outStep;
        EXPECT_TRUE(d.out == whole.out) << "option " << c.option << " in " << inStep << " out " << outStep;
      }
    }
  }
}

// The length of the last block of a block-CRC stream.
size_t LastBlockLength(const Bytes& s) {
  size_t at = 8, last = 0;
  while (at + 8 < s.size()) {
    last = U32(s, at);
    at += 8 + last;
  }
  return last;
}

// Our encoder ends an LZH stream with its padding and one zero byte that the decoder never needs.
// When the room of a compressing call ends just before that byte, the byte goes out in a block of
// its own behind the one where the decoder ends; such a stream is as valid as any other. Every
// length gives a stream that decodes, judged against zlib too: all lengths of random data up to
// where the compressed size has crossed the 1016-byte coder room of small output buffers twice
// (each length adds about a byte), and streams near the 64 KiB mark compressed with exactly the
// room that leaves the zero byte alone.
TEST_F(CsBlockCrc, EveryLengthOfOurEncoderDecodes) {
  const auto check = [&](const Bytes& data, const Bytes& s) {
    Bytes plain = CheckLayout(s, data);
    Bytes out, rest;
    EXPECT_EQ(ZlibInflateLzh(plain, -15, out, 4096, rest), Z_STREAM_END) << data.size();
    EXPECT_TRUE(out == data) << data.size();
    for (auto [inStep, outStep] : {std::pair<size_t, size_t>{SIZE_MAX, data.size() + 1}, {SIZE_MAX, 4096}, {997, 333}}) {
      Result d = Decompress(301, s, inStep, outStep);
      EXPECT_EQ(d.rc, CSR_STREAM_DONE) << "length " << data.size() << " in " << inStep << " out " << outStep;
      EXPECT_TRUE(d.out == data) << "length " << data.size() << " in " << inStep << " out " << outStep;
    }
  };
  const Bytes random = Random(2600, 80);
  int zeroByteAlone = 0;
  for (size_t n = 0; n <= random.size(); n++) {
    Bytes data(random.begin(), random.begin() + long(n));
    Bytes s = MakeStream(data, 0x12, SIZE_MAX, 1000);
    ASSERT_FALSE(s.empty()) << n;
    zeroByteAlone += LastBlockLength(s) == 1;
    check(data, s);
    if (HasFailure()) return;
  }
  EXPECT_GE(zeroByteAlone, 2);
  for (int prefix = 0; prefix <= 3; prefix++) {
    cs_internal::cs_lzh_prefix_force = prefix;
    for (const Bytes& data : {Text(70000, 81), Random(65537, 82)}) {
      Bytes whole = MakeStream(data, 0x22, SIZE_MAX, 1 << 17);
      size_t coded = whole.size() - 8 - 8 - 8;  // less the stream header, the block head, the trailer
      Bytes s = MakeStream(data, 0x22, SIZE_MAX, coded - 1 + 8);
      ASSERT_EQ(LastBlockLength(s), 1u) << data.size();
      check(data, s);
    }
  }
}

// A stream's first call yields the header alone also when the coder could end the stream in it
// (the whole input offered at once, or an LZH stream of length 0); the coder output follows in
// blocks, so the stream keeps the layout and decodes.
TEST_F(CsBlockCrc, FirstCallGivesTheHeaderAloneWhenItCouldEndTheStream) {
  struct Case {
    int option;
    size_t length;
  };
  for (const Case& c : {Case{0x22, 0}, Case{0x22, 10}, Case{0x22, 3000}, Case{0x00, 10}, Case{0x00, 3000}}) {
    Bytes data = Text(c.length, 83);
    Bytes buf(70000);
    unsigned rd, wr;
    CsRc rc = CsRCompress(300, int(data.size()), data.data(), int(data.size()), buf.data(), int(buf.size()),
                          c.option | CS_OPT_BLOCK_CRC | CS_OPT_NEW_STREAM, &rd, &wr);
    ASSERT_GE(rc, 0) << c.option << " " << c.length;
    ASSERT_NE(rc, CSR_STREAM_DONE) << c.option << " " << c.length;
    ASSERT_EQ(wr, 8u) << c.option << " " << c.length;
    Bytes s(buf.begin(), buf.begin() + 8);
    size_t pos = rd;
    for (int guard = 0; guard < 100 && rc != CSR_STREAM_DONE; guard++) {
      rc = CsRCompress(300, 0, data.data() + pos, int(data.size() - pos), buf.data(), int(buf.size()),
                       c.option | CS_OPT_BLOCK_CRC, &rd, &wr);
      ASSERT_GE(rc, 0);
      s.insert(s.end(), buf.begin(), buf.begin() + wr);
      pos += rd;
    }
    ASSERT_EQ(rc, CSR_STREAM_DONE) << c.option << " " << c.length;
    CheckLayout(s, data);
    Result d = Decompress(301, s);
    EXPECT_EQ(d.rc, CSR_STREAM_DONE) << c.option << " " << c.length;
    EXPECT_TRUE(d.out == data) << c.option << " " << c.length;
  }
}

TEST_F(CsBlockCrc, TrailerWithoutRoomWaitsForTheNextCall) {
  Bytes data = Random(3000, 72);
  Bytes buf(70000);
  unsigned rd, wr;
  ASSERT_GE(CsRCompress(300, 3000, data.data(), 0, buf.data(), 2000, 0x2B, &rd, &wr), 0);
  Bytes s(buf.begin(), buf.begin() + wr);
  // Learn the size of the one block, then offer exactly that much room.
  Bytes probe;
  {
    ASSERT_GE(CsReserveHandle(302), 0);
    Bytes b2(70000);
    CsRCompress(302, 3000, data.data(), 0, b2.data(), 2000, 0x2B, &rd, &wr);
    ASSERT_EQ(CsRCompress(302, 3000, data.data(), 3000, b2.data(), 70000, 0x2A, &rd, &wr), CSR_STREAM_DONE);
    probe.assign(b2.begin(), b2.begin() + wr);
  }
  int room = int(probe.size() - 8);  // block head and data, no room for the trailer
  ASSERT_GE(room, 1024);
  EXPECT_EQ(CsRCompress(300, 0, data.data(), 3000, buf.data(), room, 0x2A, &rd, &wr), CSR_OUTPUT_FULL);
  s.insert(s.end(), buf.begin(), buf.begin() + wr);
  EXPECT_EQ(CsRCompress(300, 0, data.data(), 0, buf.data(), 100, 0x2A, &rd, &wr), CSR_STREAM_DONE);
  EXPECT_EQ(wr, 8u);
  s.insert(s.end(), buf.begin(), buf.begin() + wr);
  CheckLayout(s, data);
  EXPECT_TRUE(Decompress(301, s).out == data);
}

TEST_F(CsBlockCrc, DamageIsRefused) {
  Bytes data = Text(20000, 73);
  Bytes s = MakeStream(data, 0x22, 4000, 70000);
  ASSERT_FALSE(s.empty());
  Bytes inBlock = s;
  inBlock[8 + 8 + 5] ^= 0x10;
  EXPECT_EQ(Decompress(301, inBlock).rc, CSE_CRC);
  Bytes inTrailer = s;
  inTrailer[s.size() - 2] ^= 0x01;
  EXPECT_EQ(Decompress(301, inTrailer).rc, CSE_CRC);
  Bytes inHead = s;
  inHead[8 + 5] ^= 0x01;
  EXPECT_EQ(Decompress(301, inHead).rc, CSE_CRC);
  Bytes zeroLength = s;
  zeroLength[8] = zeroLength[9] = zeroLength[10] = zeroLength[11] = 0;
  EXPECT_LT(Decompress(301, zeroLength).rc, 0);
}

TEST_F(CsBlockCrc, FlagOnAPlainStreamIsRefused) {
  for (int option : {0x23, 0x01}) {
    Bytes s = Compress(300, Text(20000, 74), option).out;
    s[4] |= 8;
    Result d = Decompress(301, s);
    EXPECT_LT(d.rc, 0) << option;
    Result d1 = Decompress(301, s, 1);
    EXPECT_LT(d1.rc, 0) << option;
  }
}

TEST_F(CsBlockCrc, ContinuedCallWithoutStreamGivesNoBuffer) {
  Bytes data = Text(100, 75);
  Bytes s = MakeStream(data, 0x22, 100, 5000);
  ASSERT_FALSE(s.empty());
  uint8_t out[5000];
  unsigned rd, wr;
  EXPECT_EQ(CsRCompress(300, 0, data.data(), 10, out, 5000, 0x2A, &rd, &wr), CSE_NO_BUFFER);
  Result d = Decompress(301, s);
  ASSERT_EQ(d.rc, CSR_STREAM_DONE);
  EXPECT_EQ(CsRDecompress(301, s.data(), 10, out, 5000, 0, &rd, &wr), CSE_NO_BUFFER);
}

TEST_F(CsBlockCrc, ContinueCodeWhileInputIsLeft) {
  Bytes data = Text(20000, 76);
  Bytes s = MakeStream(data, 0x22, 4000, 70000);
  Bytes out(70000);
  unsigned rd, wr;
  ASSERT_EQ(CsRDecompress(301, s.data(), int(s.size()), out.data(), 70000, 1, &rd, &wr), CSR_CONTINUE);
  EXPECT_EQ(rd, 8u);
}

TEST_F(CsBlockCrc, TraceLevel16RunsTracedPathSilently) {
  cs_trace_func = CaptureTrace;
  cs_trace_level = 16;
  Bytes data = Text(30000, 77);
  Result c = Compress(300, data, 0x23);
  ASSERT_EQ(c.rc, CSR_STREAM_DONE);
  EXPECT_EQ(c.out[8] & 3, 0) << "no prefix filler while tracing";
  Result d = Decompress(301, c.out);
  EXPECT_TRUE(d.rc == CSR_STREAM_DONE && d.out == data);
  EXPECT_EQ(g_trace, "");
}

TEST_F(CsBlockCrc, TraceLevel1WritesCallLines) {
  cs_trace_func = CaptureTrace;
  cs_trace_level = 1;
  Bytes data = Text(3000, 78);
  Result c = Compress(300, data, 0x23);
  ASSERT_EQ(c.rc, CSR_STREAM_DONE);
  EXPECT_NE(g_trace.find("\n>>CsRCompress: handle = 300   options = 23\n"), std::string::npos);
  EXPECT_NE(g_trace.find("    stream length = 3000\n"), std::string::npos);
  EXPECT_NE(g_trace.find("<<CsRCompress: end of stream: original CRC = "), std::string::npos);
  char crcText[32];
  snprintf(crcText, sizeof crcText, "%8x", RawCrc(data.data(), data.size()));
  EXPECT_NE(g_trace.find(crcText), std::string::npos);
  Result d = Decompress(301, c.out);
  EXPECT_TRUE(d.rc == CSR_STREAM_DONE && d.out == data);
  EXPECT_NE(g_trace.find(">>CsRDecompress: handle =  301"), std::string::npos);
}

TEST_F(CsBlockCrc, EarlyDecompressCheckRuns) {
  cs_trace_func = CaptureTrace;
  cs_trace_level = 2;
  Bytes data = Text(20000, 79);
  Result c = Compress(300, data, 0x23, 5000);
  EXPECT_EQ(c.rc, CSR_STREAM_DONE);
  cs_trace_level = 0;
  EXPECT_TRUE(Decompress(301, c.out).out == data);
}

TEST_F(CsBlockCrc, HexDumpLayout) {
  cs_trace_func = CaptureTrace;
  Bytes b;
  for (int i = 0; i < 25; i++) b.push_back(uint8_t(i < 5 ? i : 'A' + i));
  CsTraceHexDump(b.data(), 25, 25);
  std::string want = "         0 | 0001020304 464748494a 4b4c4d4e4f 5051525354 | .....FGHIJKLMNOPQRST\n";
  EXPECT_EQ(g_trace.substr(0, want.size()), want);
  EXPECT_NE(g_trace.find("        20 | 5556575859"), std::string::npos) << g_trace;
}

class CsTraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    dir_ = tmp_.Path();
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    cs_internal::CsTraceReset();
  }
  void TearDown() override {
    cs_internal::CsTraceReset();
    (void)chdir(old_.c_str());
  }
  qovtest::TempDir tmp_{"cs_"};
  std::string old_, dir_;
};

TEST_F(CsTraceFile, MessagesGoToCstraceTrc) {
  CsTraceToFile("\nERROR: CsRDecompress(init): inlen = %d\n", 5);
  CsTraceToFile("%s", "more");
  const std::string want = "\nERROR: CsRDecompress(init): inlen = 5\nmore";
  EXPECT_TRUE(ReadFile(dir_ + "/cstrace.trc") == Bytes(want.begin(), want.end()));
}

// A run starts its trace afresh: an older file's text is gone after the first message.
TEST_F(CsTraceFile, FirstMessageEmptiesAnOlderTrace) {
  ASSERT_TRUE(WriteFile(dir_ + "/cstrace.trc", Bytes(100, 'o')));
  CsTraceToFile("%s", "new");
  CsTraceToFile("%s", " run");
  const std::string want = "new run";
  EXPECT_TRUE(ReadFile(dir_ + "/cstrace.trc") == Bytes(want.begin(), want.end()));
}

TEST_F(CsTraceFile, NeverWritesThroughASymlink) {
  ASSERT_TRUE(WriteFile(dir_ + "/victim", Bytes{'k', 'e', 'e', 'p'}));
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), "cstrace.trc"), 0);
  testing::internal::CaptureStdout();
  CsTraceToFile("%s", "x");
  CsTraceToFile("%s", "y");
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, "\nError:trace file could not be opened\n\nError:trace file could not be opened\n");
  EXPECT_TRUE(ReadFile(dir_ + "/victim") == (Bytes{'k', 'e', 'e', 'p'}));
}

// A FIFO planted as the trace file neither holds the process up (no reader) nor takes its lines
// (a reader waiting); a second name of another file is not written either.
TEST_F(CsTraceFile, NeverWaitsOnAFifoNorWritesIntoOneOrASecondName) {
  ASSERT_EQ(mkfifo("cstrace.trc", 0600), 0);
  const std::string refused = "\nError:trace file could not be opened\n";
  testing::internal::CaptureStdout();
  CsTraceToFile("%s", "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refused);
  int reader = open("cstrace.trc", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStdout();
  CsTraceToFile("%s", "y");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refused);
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
  ASSERT_EQ(unlink("cstrace.trc"), 0);
  ASSERT_TRUE(WriteFile(dir_ + "/victim", Bytes{'k', 'e', 'e', 'p'}));
  ASSERT_EQ(link((dir_ + "/victim").c_str(), "cstrace.trc"), 0);
  testing::internal::CaptureStdout();
  CsTraceToFile("%s", "z");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), refused);
  EXPECT_TRUE(ReadFile(dir_ + "/victim") == (Bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace

// The whole transcript of a short traced run in both directions, with hex dumps, in block-CRC
// mode and without, and with a refusal: the two traced calls share their trace lines, and
// these are the lines the library has always written.
TEST_F(CsBlockCrc, TraceTranscriptOfBothDirections) {
  cs_trace_func = CaptureTrace;
  Bytes data = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'd'};
  std::string transcript;
  for (int option : {0x23, 0x2B, 0x09}) {
    for (int level : {1, 5}) {
      g_trace.clear();
      cs_trace_level = level;
      Result c = Compress(300, data, option, 4);
      ASSERT_EQ(c.rc, CSR_STREAM_DONE) << option;
      Result d = Decompress(301, c.out, 6);
      ASSERT_EQ(d.rc, CSR_STREAM_DONE) << option;
      EXPECT_EQ(d.out, data) << option;
      transcript += g_trace;
    }
  }
  // A compression call without input after one that asked for input, and a decompression call
  // without room after one that asked for room.
  g_trace.clear();
  cs_trace_level = 1;
  uint8_t out[64];
  unsigned rd = 0, wr = 0;
  ASSERT_EQ(CsRCompress(300, 10, data.data(), 4, out, sizeof out, 0x23, &rd, &wr), CSR_INPUT_USED);
  EXPECT_EQ(CsRCompress(300, 10, data.data(), 0, out, sizeof out, 0x22, &rd, &wr), CSE_NO_INPUT);
  Result c = Compress(300, data, 0x23);
  ASSERT_EQ(c.rc, CSR_STREAM_DONE);
  ASSERT_EQ(CsRDecompress(301, c.out.data(), int(c.out.size()), out, 3, CS_OPT_NEW_STREAM, &rd, &wr), CSR_OUTPUT_FULL);
  EXPECT_EQ(CsRDecompress(301, c.out.data() + c.out.size() - 1, 1, out, 0, 0, &rd, &wr), CSE_NO_OUTPUT);
  transcript += g_trace;
  uint64_t h = 0xcbf29ce484222325ull;
  for (char ch : transcript) {
    h ^= uint8_t(ch);
    h *= 0x100000001b3ull;
  }
  // Taken from the library while each traced call still wrote its own lines.
  EXPECT_EQ(h, 0xfd3cd1726beec318ull) << transcript;
  EXPECT_EQ(transcript.size(), 16340u);
  EXPECT_NE(transcript.find("\n>>CsRDecompress: handle =  301   options = 1\n"), std::string::npos);
  EXPECT_NE(transcript.find("    decompress: read =     3     written =     6\n"), std::string::npos);
  EXPECT_NE(transcript.find("    compress: read =      2     written =      9\n"), std::string::npos);
}
