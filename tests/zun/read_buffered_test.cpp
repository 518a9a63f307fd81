// Archive reading through a read-ahead buffer: the stream's positions, skips and writes stay exact,
// and an archive of many entries lists, verifies and extracts as before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_stream.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

class ReadBufferedTest : public WriteTest {};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  return s;
}

// Reads of every size (inside the buffer, across its end, larger than it), skips within and
// beyond the read-ahead, and moves: every byte and every position is the file's.
TEST_F(ReadBufferedTest, ReadsSkipsAndPositionsAreTheFilesOwn) {
  const std::string bytes = Pattern(300000);
  WriteFileBytes("f", bytes);
  CFileStream stream;
  stream.Open("f", kOpenRead);
  ASSERT_TRUE(stream.IsOpen());
  stream.EnableReadBuffer(4096);
  std::mt19937 rng(5);
  uint64_t at = 0;
  std::vector<uint8_t> buffer(20000);
  while (at < bytes.size()) {
    uint32_t want = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
    uint32_t done = 0;
    ASSERT_TRUE(stream.Read(buffer.data(), want, done));
    uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(want, bytes.size() - at));
    ASSERT_EQ(expected, done) << at;
    ASSERT_EQ(0, std::memcmp(buffer.data(), bytes.data() + at, done)) << at;
    at += done;
    uint64_t position = 0;
    stream.GetPosition(position);
    ASSERT_EQ(at, position);
    if (rng() % 4 == 0) {
      uint64_t skip = rng() % 6000;
      if (!stream.SkipBuffered(skip)) {
        if (at + skip > bytes.size()) skip = bytes.size() - at;
        stream.SetPosition(at + skip);
      }
      at += skip;
    }
  }
  uint32_t done = 7;
  ASSERT_TRUE(stream.Read(buffer.data(), 10, done));
  EXPECT_EQ(0u, done);
  // Back to a place already read, then on.
  stream.SetPosition(12345);
  ASSERT_TRUE(stream.Read(buffer.data(), 100, done));
  ASSERT_EQ(100u, done);
  EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 12345, 100));
}

// A write after buffered reads lands at the logical position, not after the read-ahead.
TEST_F(ReadBufferedTest, AWriteAfterReadsLandsWhereTheReadsStopped) {
  std::string bytes = Pattern(50000);
  WriteFileBytes("f", bytes);
  {
    CFileStream stream;
    stream.Open("f", kOpenRead | kOpenWrite);
    ASSERT_TRUE(stream.IsOpen());
    stream.EnableReadBuffer(8192);
    std::vector<uint8_t> buffer(100);
    uint32_t done = 0;
    ASSERT_TRUE(stream.Read(buffer.data(), 100, done));
    ASSERT_TRUE(stream.Write("XYZ", 3, done));
    ASSERT_EQ(3u, done);
    uint64_t position = 0;
    stream.GetPosition(position);
    EXPECT_EQ(103u, position);
    ASSERT_TRUE(stream.Read(buffer.data(), 10, done));
    EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 103, 10));
    // Cutting the file cuts at the logical position too.
    ASSERT_TRUE(stream.SetEndOfFile());
  }
  bytes.replace(100, 3, "XYZ");
  EXPECT_EQ(bytes.substr(0, 113), ReadFileBytes("f"));
}

// Thousands of small entries, with larger ones whose blocks cross the read-ahead's end: list,
// verify and extract see every entry; a named entry far into the archive is found.
TEST_F(ReadBufferedTest, ManyEntriesListVerifyAndExtract) {
  SetBlockCompressionEnabled(true);
  ASSERT_EQ(0, mkdir("t", 0755));
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int d = 0; d < 10; ++d) {
    std::string dir = "t/d" + std::to_string(d);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (int i = 0; i < 300; ++i) {
      std::string name = dir + "/f" + std::to_string(i);
      size_t size = i % 97 == 0 ? 70000 + rng() % 200000 : rng() % 200;
      std::string body(size, '\0');
      for (auto& c : body) c = static_cast<char>(rng() % (i % 2 ? 256 : 4));
      WriteFileBytes(name, body);
      names.push_back(name);
    }
  }
  ASSERT_EQ(0, Run({"-cf", "many.zun", "t"})) << output_;
  ASSERT_EQ(0, Run({"-tf", "many.zun"})) << output_;
  for (const std::string& name : names) EXPECT_NE(std::string::npos, output_.find(name + "\n")) << name;
  ASSERT_EQ(0, Run({"-df", "many.zun"})) << output_;
  EXPECT_NE(std::string::npos, output_.find("3011 file(s) tested")) << output_;
  ASSERT_EQ(0, mkdir("out", 0755));
  ASSERT_EQ(0, Run({"-xf", "many.zun", "-R", "out"})) << output_;
  EXPECT_EQ(0, system("diff -r t out/t"));
  ASSERT_EQ(0, Run({"-tf", "many.zun", "t/d9/f299"})) << output_;
  EXPECT_NE(std::string::npos, output_.find("t/d9/f299")) << output_;
}

}  // namespace
