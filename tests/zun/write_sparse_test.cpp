// Runs of zeros: a file with holes is archived without reading them, into the same bytes as the
// same content written out in full; extraction leaves a hole for a chunk of zeros, with the
// content unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write_test_util.h"

using namespace writetest;

namespace {

constexpr off_t kChunk = 65536;

class WriteSparseTest : public WorkerCountTest {};

// Pieces of data at the given offsets; everything else is left as holes, up to size.
void MakeSparse(const std::string& path, off_t size, const std::vector<std::pair<off_t, std::string>>& pieces) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), at));
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

bool HasHoles(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && static_cast<off_t>(st.st_blocks) * 512 < st.st_size;
}

void SameTime(const std::string& path) {
  struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
}

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "some text " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Holes at the start, between data (also inside a chunk and on chunk edges) and up to the end.
TEST_F(WriteSparseTest, AFileWithHolesMakesTheSameArchiveAsItsFullCopy) {
  ASSERT_EQ(0, mkdir("s", 0755));
  const off_t size = 40 * kChunk + 123;
  MakeSparse("s/f", size,
             {{5 * kChunk + 100, Text(3000)},
              {12 * kChunk, Text(kChunk)},
              {20 * kChunk - 10, Text(20)},
              {30 * kChunk + 5, std::string(100, '\0') + Text(50)}});
  SameTime("s/f");
  SameTime("s");
  std::string content = ReadFileBytes("s/f");
  ASSERT_EQ(static_cast<size_t>(size), content.size());
  for (int workers : {0, 2}) {
    setenv("QOVZUN_WORKERS", std::to_string(workers).c_str(), 1);
    ASSERT_EQ(0, Run({"-cf", "sparse.zun", "s"})) << output_;
    std::string sparse = ReadFileBytes("sparse.zun");
    // The same bytes, written out in full.
    ASSERT_EQ(0, unlink("s/f"));
    WriteFileBytes("s/f", content);
    ASSERT_EQ(0, chmod("s/f", 0644));
    SameTime("s/f");
    SameTime("s");  // the directory's own date changed with the new file
    ASSERT_FALSE(HasHoles("s/f"));
    ASSERT_EQ(0, Run({"-cf", "dense.zun", "s"})) << output_;
    EXPECT_TRUE(sparse == ReadFileBytes("dense.zun")) << workers << " workers";
    MakeSparse("s/f", size,
               {{5 * kChunk + 100, Text(3000)},
                {12 * kChunk, Text(kChunk)},
                {20 * kChunk - 10, Text(20)},
                {30 * kChunk + 5, std::string(100, '\0') + Text(50)}});
    SameTime("s/f");
    SameTime("s");
  }
  // An empty file that is all hole.
  MakeSparse("s/f", 3 * kChunk, {});
  ASSERT_EQ(0, Run({"-cf", "hole.zun", "s"})) << output_;
  ASSERT_EQ(0, Run({"-df", "hole.zun"})) << output_;
}

// Chunks of zeros in the middle and at the end of a file come back as holes where the file system
// keeps them; the bytes are the same on any number of workers.
TEST_F(WriteSparseTest, ExtractionLeavesHolesForChunksOfZeros) {
  ASSERT_EQ(0, mkdir("z", 0755));
  const std::string body =
      Text(kChunk + 500) + std::string(5 * kChunk - 500, '\0') + Text(7000) + std::string(4 * kChunk, '\0');
  WriteFileBytes("z/mid_and_end", body);
  WriteFileBytes("z/all", std::string(3 * kChunk + 17, '\0'));
  WriteFileBytes("z/short", std::string(5000, '\0'));
  ASSERT_EQ(0, Run({"-cf", "z.zun", "z"})) << output_;
  // Whether this file system keeps holes at all.
  MakeSparse("probe", 1 << 20, {});
  const bool holes = HasHoles("probe");
  for (int workers : {0, 1, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    setenv("QOVZUN_WORKERS", std::to_string(workers).c_str(), 1);
    (void)!system("rm -rf out && mkdir out");
    ASSERT_EQ(0, Run({"-xf", "z.zun", "-R", "out"})) << output_;
    EXPECT_TRUE(body == ReadFileBytes("out/z/mid_and_end"));
    EXPECT_TRUE(std::string(3 * kChunk + 17, '\0') == ReadFileBytes("out/z/all"));
    EXPECT_TRUE(std::string(5000, '\0') == ReadFileBytes("out/z/short"));
    if (holes) {
      EXPECT_TRUE(HasHoles("out/z/mid_and_end"));
      EXPECT_TRUE(HasHoles("out/z/all"));
    }
    struct stat st;
    ASSERT_EQ(0, stat("out/z/all", &st));
    EXPECT_EQ(3 * kChunk + 17, st.st_size);
  }
}

}  // namespace
