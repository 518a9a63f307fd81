// The create walk's read-ahead: bytes are handed over only for a file whose status the walk took
// equals what the helper saw; anything else is left to the walk.
#include "create_prefetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qovplat.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

class CreatePrefetchTest : public WriteTest {};

// A prefix and a number (an operator+ on a literal sets off a false g++ 12 warning here).
std::string Numbered(const char* prefix, int i) {
  std::string text(prefix);
  text.append(std::to_string(i));
  return text;
}

PlatStatInfo StatOf(const std::string& path) {
  PlatStatInfo st;
  EXPECT_TRUE(PlatStat(path.c_str(), true, &st)) << path;
  return st;
}

TEST_F(CreatePrefetchTest, HandsOverOnlyFilesTheWalkSeesUnchanged) {
  WriteFileBytes("a", "first file");
  WriteFileBytes("b", "second file");
  WriteFileBytes("c", "third file");
  WriteFileBytes("d", "fourth file");
  WriteFileBytes("e", "fifth");
  CCreatePrefetch prefetch(2);
  prefetch.BeginBatch({"a", "b", "c", "d", "e", "gone"});
  prefetch.WaitIdleForTest();
  // Changed after it was read ahead: new size and time, so the walk reads it itself.
  WriteFileBytes("b", "second file, longer now");
  SetMtime("b", 1000);
  // Replaced by another file of the same size and time: another inode.
  const PlatStatInfo oldC = StatOf("c");
  ASSERT_EQ(0, unlink("c"));
  WriteFileBytes("c", "THIRD FILE");
  SetMtime("c", oldC.mtime);

  std::vector<uint8_t> data;
  ASSERT_TRUE(prefetch.Take("a", StatOf("a"), &data));
  EXPECT_EQ("first file", std::string(data.begin(), data.end()));
  EXPECT_FALSE(prefetch.Take("b", StatOf("b"), &data));
  EXPECT_FALSE(prefetch.Take("c", StatOf("c"), &data));
  // Passed over (d): e is still handed over; a file never read (gone) is not.
  ASSERT_TRUE(prefetch.Take("e", StatOf("e"), &data));
  EXPECT_EQ("fifth", std::string(data.begin(), data.end()));
  EXPECT_FALSE(prefetch.Take("a", StatOf("a"), &data));  // once only
  PlatStatInfo none;
  EXPECT_FALSE(prefetch.Take("gone", none, &data));
  prefetch.EndBatch();
  EXPECT_FALSE(prefetch.Take("a", StatOf("a"), &data));  // no batch
}

TEST_F(CreatePrefetchTest, TheNewestDirectoryIsReadFirstAndEndingABatchDropsTheRest) {
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  for (int i = 0; i < 80; ++i) {
    outer.push_back(Numbered("o", i));
    WriteFileBytes(outer.back(), Numbered("outer ", i));
    inner.push_back(Numbered("i", i));
    WriteFileBytes(inner.back(), Numbered("inner ", i));
  }
  CCreatePrefetch prefetch(3);
  prefetch.BeginBatch(outer);
  std::vector<uint8_t> data;
  prefetch.WaitIdleForTest();
  ASSERT_TRUE(prefetch.Take("o0", StatOf("o0"), &data));
  EXPECT_EQ("outer 0", std::string(data.begin(), data.end()));
  // A subdirectory: its files come next in the walk.
  prefetch.BeginBatch(inner);
  for (int i = 0; i < 80; ++i) {
    const std::string name = inner[static_cast<size_t>(i)];
    if (i % 10 == 0) prefetch.WaitIdleForTest();
    if (prefetch.Take(name, StatOf(name), &data)) {
      EXPECT_EQ(Numbered("inner ", i), std::string(data.begin(), data.end()));
    }
  }
  prefetch.EndBatch();
  // Back in the outer directory: what was read before the subdirectory is still there; a file
  // beyond the window is left to the walk, and the helpers go on after it.
  prefetch.WaitIdleForTest();
  ASSERT_TRUE(prefetch.Take("o20", StatOf("o20"), &data));
  EXPECT_EQ("outer 20", std::string(data.begin(), data.end()));
  EXPECT_FALSE(prefetch.Take("o60", StatOf("o60"), &data));
  prefetch.WaitIdleForTest();
  ASSERT_TRUE(prefetch.Take("o61", StatOf("o61"), &data));
  EXPECT_EQ("outer 61", std::string(data.begin(), data.end()));
  prefetch.EndBatch();
}

// The walk's read-ahead hands a directory over while reads are slow, else only every
// kProbeEveryDirectories-th one (the slowness is set here, so that the machine's speed does not matter).
TEST_F(CreatePrefetchTest, AdaptivePrefetchTakesDirectoriesOnlyWhileReadsAreSlow) {
  static_assert(CCreatePrefetch::kProbeEveryDirectories == 16 && CCreatePrefetch::kSlowCreditDirectories >= 2, "the cases below count on these");
  for (int i = 0; i < 40; ++i) WriteFileBytes(Numbered("f", i), Numbered("file ", i));
  CCreatePrefetch prefetch(2, true);
  prefetch.SetSlowReadForTest(UINT64_MAX);  // no read is slow
  // One directory holding one file: whether its bytes were read ahead.
  auto directory = [&](int i) {
    const std::string name = Numbered("f", i);
    prefetch.BeginBatch({name});
    prefetch.WaitIdleForTest();
    std::vector<uint8_t> data;
    const bool taken = prefetch.Take(name, StatOf(name), &data);
    if (taken) {
      EXPECT_EQ(Numbered("file ", i), std::string(data.begin(), data.end()));
    }
    prefetch.EndBatch();
    return taken;
  };
  EXPECT_TRUE(directory(0));  // a probe
  for (int i = 1; i < 16; ++i) EXPECT_FALSE(directory(i)) << i;
  EXPECT_TRUE(directory(16));  // the next probe
  prefetch.SetSlowReadForTest(0);  // from now on every read is slow
  for (int i = 17; i < 32; ++i) EXPECT_FALSE(directory(i)) << i;  // none read, so none seen slow
  EXPECT_TRUE(directory(32));  // a probe, whose read is slow
  EXPECT_TRUE(directory(33));  // so the next ones are read ahead
  EXPECT_TRUE(directory(34));
}

}  // namespace
