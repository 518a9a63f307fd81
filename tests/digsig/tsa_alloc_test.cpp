// The time-stamp client's allocator: guard bytes behind every block, and with
// tracking switched on the check of those guards when a block is freed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dptrc.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

// Points the manifest trace at a temporary file for one test.
class TsaAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTrc_ = vkm_trc;
    savedOn_ = vkm_trc_on;
    savedLevel_ = trc_level;
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    vkm_trc = file_;
    vkm_trc_on = true;
    trc_level = 1;
    VkmUtilLowMemory = 0;
  }
  void TearDown() override {
    VkmUtilSetAllocTracking(false);
    vkm_trc = savedTrc_;
    vkm_trc_on = savedOn_;
    trc_level = savedLevel_;
    fclose(file_);
  }
  // What the trace received since the last call.
  std::string Trace() {
    fflush(file_);
    std::string text;
    fseek(file_, read_, SEEK_SET);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    read_ += static_cast<long>(text.size());
    fseek(file_, 0, SEEK_END);  // the trace writes on
    return text;
  }
  FILE* file_ = nullptr;
  long read_ = 0;
  CTrcHandle savedTrc_ = nullptr;
  bool savedOn_ = false;
  int savedLevel_ = 0;
};

TEST_F(TsaAlloc, GuardBytesFollowEveryBlock) {
  auto* bytes = static_cast<unsigned char*>(VkmUtilAlloc(0, 10, 0, __LINE__));
  auto* chars = static_cast<unsigned char*>(VkmUtilAlloc(1, 0, 6, __LINE__));
  ASSERT_NE(bytes, nullptr);
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(bytes[10], 0xFA);
  EXPECT_EQ(chars[6], 'X');
  // Without tracking nothing is checked or reported.
  bytes[10] = 0;
  VkmUtilFree(bytes, __LINE__);
  VkmUtilFree(chars, __LINE__);
  VkmUtilFree(nullptr, __LINE__);
  EXPECT_EQ(Trace(), "");
}

TEST_F(TsaAlloc, TrackingChecksTheGuardWhenABlockIsFreed) {
  VkmUtilSetAllocTracking(true);
  struct Case {
    int kind;
    size_t size, count;
    size_t written;  // bytes the caller writes into the block
  } const cases[] = {
      {0, 10, 0, 10},  // bytes, within bounds
      {0, 10, 0, 11},  // one byte too many
      {1, 0, 6, 6},    // characters: text and terminator
      {1, 0, 6, 7},    // a terminator one place too far
      {0, 0, 0, 1},    // an empty block written to
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.written));
    const int line = __LINE__ + 1;
    auto* block = static_cast<unsigned char*>(VkmUtilAlloc(c.kind, c.size, c.count, line));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(VkmUtilTrackedBlocks(), 1u);
    for (size_t i = 0; i < c.written; ++i) block[i] = 'a';
    VkmUtilFree(block, __LINE__);
    EXPECT_EQ(VkmUtilTrackedBlocks(), 0u);
    const std::string trace = Trace();
    const std::string expected =
        "VkmUtil: Memory allocated by tsa_alloc_test.cpp " + std::to_string(line) + " has been corrupted";
    const bool overrun = c.written > (c.kind == 1 ? c.count : c.size);
    EXPECT_EQ(trace.find(expected) != std::string::npos, overrun) << trace;
    if (!overrun) {
      EXPECT_EQ(trace, "");
    }
  }
}

TEST_F(TsaAlloc, TrackingRefusesNullAndForeignBlocks) {
  VkmUtilSetAllocTracking(true);
  VkmUtilFree(nullptr, 77);
  EXPECT_NE(Trace().find("VkmUtil: Attempt to free NULL pointer"), std::string::npos);

  // A block the allocator never handed out is reported and left alone (the
  // test frees it; a second free would be caught by the address sanitizer).
  void* foreign = std::malloc(8);
  const int line = __LINE__ + 1;
  VkmUtilFree(foreign, line);
  EXPECT_NE(Trace().find("VkmUtil: Free for unallocated memory from tsa_alloc_test.cpp " + std::to_string(line)),
            std::string::npos);
  std::free(foreign);

  // Blocks are remembered newest first and found in any order.
  void* a = VkmUtilAlloc(0, 1, 0, __LINE__);
  void* b = VkmUtilAlloc(1, 0, 2, __LINE__);
  void* c = VkmUtilAlloc(0, 3, 0, __LINE__);
  EXPECT_EQ(VkmUtilTrackedBlocks(), 3u);
  VkmUtilFree(b, __LINE__);
  VkmUtilFree(a, __LINE__);
  VkmUtilFree(c, __LINE__);
  EXPECT_EQ(VkmUtilTrackedBlocks(), 0u);
  EXPECT_EQ(Trace(), "");

  // Freeing twice: the second free finds no record.
  void* twice = VkmUtilAlloc(0, 4, 0, __LINE__);
  VkmUtilFree(twice, __LINE__);
  VkmUtilFree(twice, __LINE__);
  EXPECT_NE(Trace().find("Free for unallocated memory"), std::string::npos);
}

TEST_F(TsaAlloc, ErrorTextsOfTheClientAreTracked) {
  // The client's error text grows through the allocator; every block it
  // replaced was given back intact.
  VkmUtilSetAllocTracking(true);
  VkmUtilErrorText et{nullptr, 0};
  VkmUtilTrace(0, &et, __FILE__, __LINE__, "m%d", 1);
  VkmUtilTrace(0, &et, __FILE__, __LINE__, "%s", std::string(2000, 'y').c_str());
  std::string expected(2000, 'y');
  expected.append(" <-- m1");
  EXPECT_EQ(std::string(et.text), expected);
  EXPECT_EQ(VkmUtilTrackedBlocks(), 1u);
  VkmUtilFree(et.text, __LINE__);
  EXPECT_EQ(VkmUtilTrackedBlocks(), 0u);
  EXPECT_EQ(Trace().find("corrupted"), std::string::npos);
}

}  // namespace
