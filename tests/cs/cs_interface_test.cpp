// Stream interface: handle table, stream header, option word and the return codes of the calls.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cs_test_util.h"
#include "qovthr.h"

using namespace cstest;
using cs_internal::CsResetHandleTable;

namespace {

// The handle table, the trace settings and the prefix setting are shared by the whole process, so
// each test starts by putting them in a known state. No handle is reserved at that point: a test
// has to reserve or allocate the ones it uses, by habit 300 for compressing and 301 for
// decompressing.
class CsInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    CsResetHandleTable();
    cs_internal::cs_lzh_prefix_force = 0;
    cs_trace_level = 0;
    cs_trace_func = nullptr;
  }
  void TearDown() override {
    // Fixtures that run later in the same process must not inherit the 0 set for these tests.
    cs_internal::cs_lzh_prefix_force = -1;
    CsResetHandleTable();
  }
};

TEST_F(CsInterface, ReserveTwiceCountsOnce) {
  // A first reservation returns 1 and a repeated one 0. Both count as success, which is why other
  // tests only ask for a result of at least 0.
  EXPECT_EQ(CsReserveHandle(300), 1);
  EXPECT_EQ(CsReserveHandle(300), 0);
  // The use count is looked up by slot index, which is the handle minus 300, so index 0 belongs to
  // handle 300.
  EXPECT_EQ(cs_internal::CsSlotUseCount(0), 1);
  EXPECT_EQ(cs_internal::CsTotalUses(), 1);
}

TEST_F(CsInterface, ReserveRefusesHandlesOutOfRange) {
  // 299 and 1300 lie just outside the valid range of 300 to 1299, which gives 1000 slots.
  for (int h : {-1, 0, 299, 1300, 100000}) EXPECT_EQ(CsReserveHandle(h), CSE_BAD_HANDLE) << h;
  EXPECT_EQ(CsReserveHandle(1299), 1);
}

TEST_F(CsInterface, CallsRefuseBadHandles) {
  uint8_t in[16] = {0}, out[64];
  unsigned rd, wr;
  // 299 and 1300 fail on range, the others because no slot was reserved since the reset. The
  // zeroed input has no valid header either, so the expected code also shows that the handle is
  // checked before the data.
  for (int h : {299, 1300, 300, 301, 777}) {  // 300.. never reserved
    EXPECT_EQ(CsRDecompress(h, in, 16, out, 64, 1, &rd, &wr), CSE_BAD_HANDLE) << h;
    EXPECT_EQ(CsRCompress(h, 16, in, 16, out, 64, 0x23, &rd, &wr), CSE_BAD_HANDLE) << h;
  }
}

TEST_F(CsInterface, AllocHandsOutLowestFreeUntilFull) {
  // Handles 300 and 301 are free here but are not handed out; they are obtained by reserving them
  // explicitly.
  EXPECT_EQ(CsAllocHandle(), 302);
  EXPECT_EQ(CsAllocHandle(), 303);
  // Freeing takes the slot index, not the handle: 302 becomes index 2.
  CsFreeHandle(302 - 300);
  EXPECT_EQ(CsAllocHandle(), 302);
  // With 302 and 303 in use, the loop takes 304 (i = 2) up to 1299 (i = 997). That makes 998
  // dynamic handles, and the next request finds none.
  for (int i = 2; i < 998; i++) ASSERT_EQ(CsAllocHandle(), 302 + i);
  EXPECT_EQ(CsAllocHandle(), CSE_NO_FREE_HANDLE);
}

// A slot carries only the coders its streams have used; their work areas go with the slot's
// state block (the leak check of the sanitized build sees one that is not freed).
TEST_F(CsInterface, CoderWorkAreasAreMadeOnFirstUse) {
  ASSERT_GE(CsReserveHandle(300), 0);
  ASSERT_GE(CsReserveHandle(301), 0);
  // Both pointers are fetched once and read again after each stream, so the test relies on a
  // reserved slot keeping the same state block.
  const cs_internal::CsHandleState* comp = cs_internal::CsSlotState(300);
  const cs_internal::CsHandleState* dec = cs_internal::CsSlotState(301);
  // Each position stands for one coder: LZH encoder, LZH decoder, LZC encoder, LZC decoder. A slot
  // that has compressed with both algorithms reads "E-e-".
  auto coders = [](const cs_internal::CsHandleState* st) {
    return std::string(st->lzhEnc ? "E" : "-") + (st->lzhDec ? "D" : "-") + (st->lzcEnc ? "e" : "-") +
           (st->lzcDec ? "d" : "-");
  };
  EXPECT_EQ(coders(comp), "----");
  // The coders hang off the block by pointer, so a slot that has not been used yet stays small.
  EXPECT_LT(sizeof(cs_internal::CsHandleState), 2048u);

  Bytes data = Text(5000, 3);
  Result lzh = Compress(300, data, 0x23);
  ASSERT_EQ(lzh.rc, CSR_STREAM_DONE);
  EXPECT_EQ(coders(comp), "E---");
  const cs_internal::CsLzhEncoder* encoder = comp->lzhEnc.get();
  ASSERT_EQ(Decompress(301, lzh.out).out, data);
  EXPECT_EQ(coders(dec), "-D--");

  Result lzc = Compress(300, data, CS_ALG_LZC);
  ASSERT_EQ(lzc.rc, CSR_STREAM_DONE);
  EXPECT_EQ(coders(comp), "E-e-");
  EXPECT_EQ(comp->lzhEnc.get(), encoder);  // kept for the slot's later streams
  ASSERT_EQ(Decompress(301, lzc.out).out, data);
  EXPECT_EQ(coders(dec), "-D-d");

  // A refused option makes nothing.
  int h = CsAllocHandle();
  ASSERT_GE(h, 302);
  uint8_t out[64];
  unsigned rd, wr;
  // Option 0x05 is the new-stream bit plus algorithm 4, which is refused before a coder is made.
  EXPECT_EQ(CsRCompress(h, 10, data.data(), 10, out, sizeof out, 0x05, &rd, &wr), CSE_ALGORITHM);
  EXPECT_EQ(coders(cs_internal::CsSlotState(h)), "----");
  EXPECT_EQ(Compress(h, data, 0x23).rc, CSR_STREAM_DONE);
  CsFreeHandle(h - 300);  // a slot used fewer than 10 times drops its state block and coders
  EXPECT_EQ(cs_internal::CsSlotState(h), nullptr);
}

TEST_F(CsInterface, GetStreamLength) {
  Bytes h = Header(1234, 0x12, 2);
  EXPECT_EQ(CsGetStreamLength(h.data()), 1234);
  // Bytes 5 and 6 of a header are 0x1F 0x9D, and changing one of them is enough for a refusal.
  h[6] = 0x9E;
  EXPECT_EQ(CsGetStreamLength(h.data()), CSE_NOT_CS_STREAM);
  // The length is returned as an int whose negative values are errors, so a length with bit 31 set
  // cannot be reported and is refused.
  Bytes big = Header(0x80000000u, 0x12, 2);
  EXPECT_EQ(CsGetStreamLength(big.data()), CSE_NOT_CS_STREAM);
}

TEST_F(CsInterface, CompressOutputOfSevenAndEight) {
  ASSERT_GE(CsReserveHandle(300), 0);
  Bytes in = Text(100, 1);
  uint8_t out[16];
  // Starting at 99 shows that the 0 and 8 checked below were stored by a call and are not left
  // over.
  unsigned rd = 99, wr = 99;
  EXPECT_EQ(CsRCompress(300, 100, in.data(), 100, out, 7, 0x23, &rd, &wr), CSE_OUTPUT_SHORT);
  // Eight bytes hold exactly the header. The call therefore succeeds with the output full and no
  // input taken, while seven bytes are refused outright.
  EXPECT_EQ(CsRCompress(300, 100, in.data(), 100, out, 8, 0x23, &rd, &wr), CSR_OUTPUT_FULL);
  EXPECT_EQ(rd, 0u);
  EXPECT_EQ(wr, 8u);
  EXPECT_EQ(Bytes(out, out + 8), Header(100, 0x12, 2));
}

// Header byte 4 is 0x11 for LZC and 0x12 for LZH, and option bit 0x08 adds 8 to it, so 0x9 gives
// 0x19. For LZH, byte 7 is 1 with option bit 0x10 and otherwise 2; bit 0x80 adds 8 in the first
// case only, so 0x93 gives 9 but 0xA3 stays at 2.
TEST_F(CsInterface, HeaderBytesPerOption) {
  ASSERT_GE(CsReserveHandle(300), 0);
  struct Row {
    int option;
    uint8_t alg;
    uint8_t flags;
  } rows[] = {{0x23, 0x12, 2}, {3, 0x12, 2},      {0x13, 0x12, 1},   {0x93, 0x12, 9},
              {0xA3, 0x12, 2}, {0x1, 0x11, 0x8D}, {0x9, 0x19, 0x8D}, {0xB, 0x1A, 2}};
  Bytes in = Text(50, 2);
  for (const Row& r : rows) {
    uint8_t out[4096];
    unsigned rd, wr;
    // No input is passed because the header is written before data is needed. Every option in the
    // table has the new-stream bit, so each row drops the unfinished stream of the row before.
    CsRc rc = CsRCompress(300, 50, in.data(), 0, out, sizeof out, r.option, &rd, &wr);
    ASSERT_GE(rc, 0) << r.option;
    EXPECT_EQ(Bytes(out, out + 8), Header(50, r.alg, r.flags)) << std::hex << r.option;
  }
}

TEST_F(CsInterface, EmptyLzhStreamIsElevenBytes) {
  ASSERT_GE(CsReserveHandle(300), 0);
  uint8_t out[64];
  unsigned rd, wr;
  // A null input is accepted here since there is nothing to read. The result is the eight header
  // bytes and three bytes that close the stream.
  EXPECT_EQ(CsRCompress(300, 0, nullptr, 0, out, sizeof out, 0x23, &rd, &wr), CSR_STREAM_DONE);
  EXPECT_EQ(Bytes(out, out + wr), (Bytes{0, 0, 0, 0, 0x12, 0x1F, 0x9D, 2, 0x0C, 0x00, 0x00}));
  ASSERT_GE(CsReserveHandle(301), 0);
  Result d = Decompress(301, Bytes(out, out + wr));
  EXPECT_EQ(d.rc, CSR_STREAM_DONE);
  EXPECT_TRUE(d.out.empty());
}

TEST_F(CsInterface, OneByteLzcStream) {
  ASSERT_GE(CsReserveHandle(300), 0);
  uint8_t in[1] = {'a'};
  uint8_t out[64];
  unsigned rd, wr;
  EXPECT_EQ(CsRCompress(300, 1, in, 1, out, sizeof out, CS_OPT_NEW_STREAM | CS_ALG_LZC, &rd, &wr), CSR_STREAM_DONE);
  // The single byte becomes one 9-bit code, 0x061, stored low bits first. It needs two bytes, 0x61
  // and 0x00, after the header.
  EXPECT_EQ(Bytes(out, out + wr), (Bytes{1, 0, 0, 0, 0x11, 0x1F, 0x9D, 0x8D, 0x61, 0x00}));
}

// Every refusal of the two calls, one row each.
TEST_F(CsInterface, ReturnCodeTable) {
  ASSERT_GE(CsReserveHandle(300), 0);
  ASSERT_GE(CsReserveHandle(301), 0);
  // Rows for damaged streams copy one of these two good streams and change a single byte, so only
  // the check under test can fail and later rows still find the original intact.
  Bytes text = Text(5000, 3);
  Bytes lzh = Compress(300, text, 0x23).out;
  Bytes lzc = Compress(300, text, CS_ALG_LZC).out;
  uint8_t out[70000];
  unsigned rd, wr;
  // The calls run only in the loop at the end, in table order and on shared slots. The first call
  // of each row sets the new-stream bit, so what an earlier row left in a slot has no effect.
  struct Row {
    const char* what;
    CsRc want;
    std::function<CsRc()> call;
  };
  std::vector<Row> rows = {
      {"LZC stream length 0", CSE_BAD_STREAM_LEN,
       [&] { return CsRCompress(300, 0, text.data(), 0, out, 100, 1, &rd, &wr); }},
      {"LZH stream length negative", CSE_BAD_STREAM_LEN,
       [&] { return CsRCompress(300, -1, text.data(), 0, out, 100, 0x23, &rd, &wr); }},
      {"algorithm 4", CSE_ALGORITHM, [&] { return CsRCompress(300, 10, text.data(), 10, out, 100, 5, &rd, &wr); }},
      {"algorithm 6", CSE_ALGORITHM, [&] { return CsRCompress(300, 10, text.data(), 10, out, 100, 7, &rd, &wr); }},
      {"LZC same buffer", CSE_SAME_BUFFER, [&] { return CsRCompress(300, 10, out, 10, out, 100, 1, &rd, &wr); }},
      {"LZC null output", CSE_NULL_BUFFER,
       [&] { return CsRCompress(300, 10, text.data(), 10, nullptr, 100, 1, &rd, &wr); }},
      {"compress input length negative", CSE_INPUT_SHORT,
       [&] { return CsRCompress(300, 10, text.data(), -1, out, 100, 0x23, &rd, &wr); }},
      {"decompress 7 bytes", CSE_INPUT_SHORT, [&] { return CsRDecompress(301, lzh.data(), 7, out, 100, 1, &rd, &wr); }},
      {"decompress bad magic", CSE_NOT_CS_STREAM,
       [&] {
         Bytes b = lzh;
         b[5] = 0x1E;
         return CsRDecompress(301, b.data(), int(b.size()), out, sizeof out, 1, &rd, &wr);
       }},
      {"LZH length bit 31", CSE_NOT_CS_STREAM,
       [&] {
         Bytes b = lzh;
         // Byte 3 is the highest byte of the little-endian length, so 0x80 sets bit 31.
         b[3] = 0x80;
         return CsRDecompress(301, b.data(), int(b.size()), out, sizeof out, 1, &rd, &wr);
       }},
      {"LZC length bit 31", CSE_NOT_CS_STREAM,
       [&] {
         Bytes b = lzc;
         b[3] = 0x80;
         return CsRDecompress(301, b.data(), int(b.size()), out, sizeof out, 1, &rd, &wr);
       }},
      {"header algorithm 3", CSE_ALGORITHM,
       [&] {
         Bytes b = lzh;
         // The low part of byte 4 selects the algorithm, 1 for LZC and 2 for LZH; 3 is neither.
         b[4] = 0x13;
         return CsRDecompress(301, b.data(), int(b.size()), out, sizeof out, 1, &rd, &wr);
       }},
      {"LZC 15 code bits", CSE_CODE_BITS,
       [&] {
         Bytes b = lzc;
         // The low bits of byte 7 give the largest code width: 0x8D means 13 bits and 0x8F means
         // 15.
         b[7] = 0x8F;
         return CsRDecompress(301, b.data(), int(b.size()), out, sizeof out, 1, &rd, &wr);
       }},
      {"LZC decompress same buffer", CSE_SAME_BUFFER,
       [&] {
         Bytes b = lzc;
         return CsRDecompress(301, b.data(), int(b.size()), b.data(), int(b.size()), 1, &rd, &wr);
       }},
      {"LZC decompress null input", CSE_NULL_BUFFER,
       [&] {
         // The first call consumes just the header. The second then continues an LZC stream, so it
         // is judged on its null input and not on a missing header.
         CsRDecompress(301, lzc.data(), 8, out, 100, 1, &rd, &wr);
         return CsRDecompress(301, nullptr, 0, out, 100, 0, &rd, &wr);
       }},
      {"LZC continued output 0", CSE_OUTPUT_SHORT,
       [&] {
         CsRDecompress(301, lzc.data(), 8, out, 100, 1, &rd, &wr);
         // Input is available this time, but a continued LZC call needs room for output.
         return CsRDecompress(301, lzc.data() + 8, 4, out, 0, 0, &rd, &wr);
       }},
      {"LZH no data", CSE_NO_DATA,
       [&] {
         CsRDecompress(301, lzh.data(), 8, out, 100, 1, &rd, &wr);
         // Input and output are both empty here, which has its own code, different from the one
         // for missing input alone.
         return CsRDecompress(301, lzh.data() + 8, 0, out, 0, 0, &rd, &wr);
       }},
  };
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.want) << r.what;
}

TEST_F(CsInterface, NoInputAfterInputUsedIsAnErrorForLzhOnly) {
  ASSERT_GE(CsReserveHandle(301), 0);
  Bytes text = Text(3000, 4);
  for (int alg : {CS_ALG_LZH, CS_ALG_LZC}) {
    // On the second round the handle is already reserved and the result is 0, which still passes.
    ASSERT_GE(CsReserveHandle(300), 0);
    Bytes s = Compress(300, text, alg | (alg == CS_ALG_LZH ? 0x20 : 0)).out;
    uint8_t out[8192];
    unsigned rd, wr;
    // Twenty bytes are the header and twelve bytes of codes, so the decoder stops in the middle of
    // the stream.
    ASSERT_EQ(CsRDecompress(301, s.data(), 20, out, sizeof out, 1, &rd, &wr), CSR_INPUT_USED);
    CsRc rc = CsRDecompress(301, s.data() + 20, 0, out, sizeof out, 0, &rd, &wr);
    // LZC answers an empty call by asking for input again, while LZH reports an error, so a
    // feeding loop must not call LZH with nothing.
    EXPECT_EQ(rc, alg == CS_ALG_LZH ? CSE_NO_INPUT : CSR_INPUT_USED) << alg;
  }
}

TEST_F(CsInterface, CompressNoInputAndLzcPendingOutputTooShort) {
  ASSERT_GE(CsReserveHandle(300), 0);
  Bytes text = Text(3000, 8);
  uint8_t out[8192];
  unsigned rd, wr;
  ASSERT_EQ(CsRCompress(300, 3000, text.data(), 1000, out, sizeof out, 0x23, &rd, &wr), CSR_INPUT_USED);
  // Option 0x22 is 0x23 without the new-stream bit, so this continues the stream that has had 1000
  // of its 3000 bytes.
  EXPECT_EQ(CsRCompress(300, 3000, text.data(), 0, out, sizeof out, 0x22, &rd, &wr), CSE_NO_INPUT);
  // LZC: a 9-byte output leaves part of the first group waiting; one byte of room is too little.
  Bytes rnd = Random(3000, 9);
  CsRc rc = CsRCompress(300, 3000, rnd.data(), 3000, out, 9, CS_OPT_NEW_STREAM, &rd, &wr);
  ASSERT_EQ(rc, CSR_OUTPUT_FULL);
  // Input resumes at rd, because the bytes before it have already been taken into the coder's
  // state.
  EXPECT_EQ(CsRCompress(300, 3000, rnd.data() + rd, int(3000 - rd), out, 1, 0, &rd, &wr), CSE_OUTPUT_SHORT);
}

// With locking switched on, threads that take and give back dynamic handles never share one.
// The thread support is set up first, as its users do before a second thread runs: its
// initialisation takes no lock of its own.
TEST_F(CsInterface, HandleTableUnderTheLock) {
  ASSERT_EQ(ThrInit(), 0);
  // The switch is set before the first thread starts and cleared after the last has been joined,
  // so it does not change while threads run.
  thr_enabled = 1;
  std::vector<std::thread> threads;
  // The outer vector has its full size from the start and each thread appends only to its own
  // element, so the test's bookkeeping needs no lock.
  std::vector<std::vector<int>> got(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 50; i++) {
        int h = CsAllocHandle();
        got[size_t(t)].push_back(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  thr_enabled = 0;
  // A set drops duplicates, so 4 threads with 50 handles each give 200 entries only if no handle
  // was handed out twice.
  std::set<int> all;
  for (auto& v : got) {
    for (int h : v) {
      EXPECT_GE(h, 302);
      all.insert(h);
    }
  }
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(cs_internal::CsTotalUses(), 200);
}

TEST_F(CsInterface, NoOutputAfterOutputFull) {
  ASSERT_GE(CsReserveHandle(300), 0);
  Bytes text = Text(3000, 5);
  uint8_t out[64];
  unsigned rd, wr;
  // Eight bytes take the header alone, so no input is consumed and the next calls pass the whole
  // text again.
  ASSERT_EQ(CsRCompress(300, 3000, text.data(), 3000, out, 8, 0x23, &rd, &wr), CSR_OUTPUT_FULL);
  EXPECT_EQ(CsRCompress(300, 3000, text.data(), 3000, out, 0, 0x22, &rd, &wr), CSE_NO_OUTPUT);
  // The last return code stays, so the stream goes on with room.
  EXPECT_GE(CsRCompress(300, 3000, text.data(), 3000, out, 64, 0x22, &rd, &wr), 0);
}

TEST_F(CsInterface, SecondStreamOnSlotGivesSameBytes) {
  ASSERT_GE(CsReserveHandle(300), 0);
  Bytes a = Text(70000, 6), b = Random(5000, 7);
  for (int option : {0x23, 0x13, 0x93, 1}) {
    Bytes first = Compress(300, a, option).out;
    Compress(300, b, option);  // leaves other bytes in the slot
    Bytes again = Compress(300, a, option).out;
    EXPECT_EQ(first, again) << option;
    // In the first round 305 is a fresh slot; in later rounds it has already coded with the
    // earlier options. The bytes must match in both cases.
    ASSERT_GE(CsReserveHandle(305), 0);
    EXPECT_EQ(Compress(305, a, option).out, first) << option;
  }
}

TEST_F(CsInterface, InvalidHandleMessagesReachTheWriter) {
  // The capture buffer is shared, and the comparison below needs exactly the messages of this
  // test. They arrive even though the trace level is 0.
  g_trace.clear();
  cs_trace_func = CaptureTrace;
  uint8_t b[8] = {0};
  unsigned rd, wr;
  CsRCompress(299, 1, b, 1, b, 8, 0x23, &rd, &wr);
  CsRDecompress(1300, b, 8, b, 8, 1, &rd, &wr);
  ASSERT_GE(CsReserveHandle(301), 0);
  // This handle is valid, so the call gets as far as the length check, where five bytes are too
  // few for a header.
  CsRDecompress(301, b, 5, b, 8, 1, &rd, &wr);
  EXPECT_EQ(g_trace,
            "\nERROR: CsRCompress: invalid handle\nERROR: CsRDecompress: invalid handle"
            "\nERROR: CsRDecompress(init): inlen = 5\n");
  // The LZC fixture does not reset this pointer, so leaving it set would let its tests write into
  // the capture buffer.
  cs_trace_func = nullptr;
}

}  // namespace
