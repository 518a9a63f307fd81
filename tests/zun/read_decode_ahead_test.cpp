// Decoding ahead across entries: verify and extract give the same output, exit code and tree for
// any number of workers, on whole archives and on archives damaged or cut among many small
// entries; the read-ahead hands a block over only for the very bytes the walk read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_file.h"
#include "command.h"
#include "decode_ahead.h"
#include "qovcrc.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

constexpr int kWorkerCounts[] = {0, 1, 2, 8};

// Offset of the first block head of the entry stored under name.
size_t FirstBlockOf(const std::string& bytes, const std::string& name) {
  size_t at = bytes.find(name + std::string(1, '\0'));
  if (at == std::string::npos || at < zunfmt::kEntryHeaderSize) return std::string::npos;
  size_t header = at - zunfmt::kEntryHeaderSize;
  return at + Le16(bytes, header + zunfmt::kNameLengthOffset) + Le16(bytes, header + zunfmt::kUserInfoLengthOffset);
}

class DecodeAheadTest : public WorkerCountTest {
 protected:
  std::string Text(size_t n) {
    std::string s;
    while (s.size() < n) s += "entry text " + std::to_string(rng_() % 10000) + (rng_() % 7 ? " " : "\n");
    s.resize(n);
    return s;
  }
  // Many small files among directories, empty files and files of several blocks.
  void MakeTree() {
    ASSERT_EQ(0, mkdir("t", 0755));
    ASSERT_EQ(0, mkdir("t/m", 0755));
    ASSERT_EQ(0, mkdir("t/d", 0755));
    ASSERT_EQ(0, mkdir("t/d/e", 0755));
    std::string noise(150000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng_());
    WriteFileBytes("t/empty", "");
    WriteFileBytes("t/d/one", "1");
    WriteFileBytes("t/d/big", Text(400000));
    WriteFileBytes("t/d/noise", noise);
    WriteFileBytes("t/d/zeros", std::string(140000, '\0'));
    for (int i = 0; i < 240; ++i) {
      std::string name = "t/m/f" + std::to_string(i);
      WriteFileBytes(name, i % 17 == 0 ? std::string() : Text(1 + rng_() % 9000));
      if (i % 50 == 0) {
        ASSERT_EQ(0, mkdir(("t/m/dir" + std::to_string(i)).c_str(), 0755));
      }
    }
  }
  std::mt19937 rng_{11};
};

TEST_F(DecodeAheadTest, VerifyAndExtractAreTheSameForAnyNumberOfWorkers) {
  MakeTree();
  ASSERT_EQ(0, RunWith(2, {"-cf", "a.zun", "t"})) << output_;
  std::string verifyReference;
  std::string extractReference;
  for (int workers : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    ASSERT_EQ(0, RunWith(workers, {"-dvf", "a.zun"})) << output_;
    if (verifyReference.empty()) verifyReference = output_;
    EXPECT_EQ(verifyReference, output_);
    std::string out = "out" + std::to_string(workers);
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    ASSERT_EQ(0, RunWith(workers, {"-xvf", "a.zun", "-R", out})) << output_;
    if (extractReference.empty()) extractReference = output_;
    EXPECT_EQ(extractReference, output_);
    EXPECT_EQ(0, system(("diff -r t " + out + "/t >/dev/null").c_str()));
    // Only some entries chosen: the read-ahead passes over the others.
    std::string some = "some" + std::to_string(workers);
    ASSERT_EQ(0, mkdir(some.c_str(), 0755));
    ASSERT_EQ(0, RunWith(workers, {"-xvf", "a.zun", "-R", some, "t/m/f7", "t/d/big"})) << output_;
    EXPECT_EQ(ReadFileBytes("t/d/big"), ReadFileBytes(some + "/t/d/big"));
    EXPECT_EQ(ReadFileBytes("t/m/f7"), ReadFileBytes(some + "/t/m/f7"));
  }
}

// Damage in the middle of many small entries, each kind of it: the message, exit code and tree
// left behind are the single-threaded run's, on verify and on extract.
TEST_F(DecodeAheadTest, DamageAmongSmallEntriesGivesTheSingleThreadedOutcome) {
  MakeTree();
  ASSERT_EQ(0, RunWith(1, {"-cf", "d.zun", "t"})) << output_;
  const std::string bytes = ReadFileBytes("d.zun");
  const size_t block = FirstBlockOf(bytes, "t/m/f120");
  const size_t after = FirstBlockOf(bytes, "t/m/f121");
  ASSERT_NE(std::string::npos, block);
  ASSERT_NE(std::string::npos, after);
  ASSERT_EQ("ED", bytes.substr(block, 2));
  const uint32_t length = Le32(bytes, block + 2);
  ASSERT_GT(length, 40u);
  const size_t nextHeader = block + zunfmt::kBlockHeaderSize + length + zunfmt::kChecksumSize;
  struct Damage {
    const char* label;
    size_t where;
    std::string bytes;  // written over at where; empty: the archive is cut there
  };
  const Damage damages[] = {
      {"data bytes", block + 6 + length / 2, "\x55\xAA\x0F"},
      {"the first data bytes", block + 6, "\xFF\xFF"},
      {"the checksum", block + 6 + length, "\x01"},
      {"a longer length", block + 2, std::string("\xFF\x00", 2)},
      {"a shorter length", block + 2, std::string(1, static_cast<char>(length - 9))},
      {"a length past the limit", block + 4, "\x7F"},
      {"an unknown block code", block, "XX"},
      {"a stored block code", block, "UE"},
      {"a more block code", block, "DA"},
      {"the next entry's type", nextHeader, "QQ"},
      {"the next entry's name length", nextHeader + zunfmt::kNameLengthOffset, "\xFF\x7F"},
      {"cut in the data", block + 6 + length / 2, ""},
      {"cut in the block head", block + 3, ""},
      {"cut in the next entry header", nextHeader + 10, ""},
      {"cut before the next block", after, ""},
  };
  for (const Damage& d : damages) {
    std::string broken = bytes;
    if (d.bytes.empty())
      broken.resize(d.where);
    else
      broken.replace(d.where, d.bytes.size(), d.bytes);
    WriteFileBytes("broken.zun", broken);
    for (const char* command : {"-dvf", "-xvf"}) {
      Outcome first = SameOutcomeAtEveryWorkerCount(
          std::string(d.label) + ", " + command,
          [&](int workers) {
            return std::string(command) == "-xvf" ? RunWith(workers, {command, "broken.zun", "-R", "out"})
                                                  : RunWith(workers, {command, "broken.zun"});
          },
          [](const Outcome& o) { EXPECT_NE(std::string::npos, o.output.find("processing archive")) << o.output; });
      if (d.where < after) {
        EXPECT_NE(0, first.code) << d.label << " " << command;
      }
    }
  }
}

// The read-ahead itself: blocks come decoded for the walk, and only for the bytes it read.
TEST_F(DecodeAheadTest, GivesABlockOnlyForTheSameBytes) {
  MakeTree();
  ASSERT_EQ(0, RunWith(2, {"-cf", "u.zun", "t"})) << output_;
  ArchiveFile archive(FrontToolContext(), "u.zun", kOpenRead);
  DecodeAhead ahead(archive.GetStream().Handle(), 2, false);
  std::vector<uint8_t> block(zunfmt::kBlockLimit);
  uint64_t blocks = 0;
  uint64_t hits = 0;
  uint64_t matches = 0;
  for (CDirEntry* entry = archive.ReadFirstEntry(); entry != nullptr; entry = archive.ReadNextEntry()) {
    if (archive.CurrentHeader().Size() == 0 || archive.CurrentHeader().type == EntryType::kDirectory) continue;
    std::string content;
    bool more = true;
    while (more) {
      uint64_t offset = 0;
      ASSERT_TRUE(archive.Tell(offset));
      uint32_t length = 0;
      uint32_t stored = 0;
      bool compressed = false;
      more = archive.GetEntryData(block.data(), zunfmt::kBlockLimit, length, stored, compressed);
      if (!compressed) {
        content.append(reinterpret_cast<const char*>(block.data()), length);
        continue;
      }
      ++blocks;
      DecodedBlock decoded;
      if (blocks % 5 == 0) {
        // Other bytes at the same place: no result, and the walk goes on as before.
        std::vector<uint8_t> other(block.begin(), block.begin() + length);
        other[length / 2] ^= 1;
        EXPECT_FALSE(ahead.Take(offset, other.data(), length, more, decoded));
        continue;
      }
      if (ahead.Take(offset, block.data(), length, more, decoded)) {
        ++hits;
        content.append(reinterpret_cast<const char*>(decoded.data), decoded.length);
        EXPECT_EQ(QovCrc32Update(0, decoded.data, decoded.length), decoded.crc);
      } else {
        content.clear();
        more = false;
        // Read past the rest of the entry: ReadNextEntry skips it.
      }
    }
    if (!content.empty() && content.size() == archive.CurrentHeader().Size()) {
      EXPECT_EQ(ReadFileBytes(entry->GetName()), content) << entry->GetName();
      ++matches;
    }
  }
  EXPECT_GT(blocks, 200u);
  EXPECT_GT(hits, blocks / 2);
  EXPECT_GT(matches, 100u);
  EXPECT_GE(ahead.Submitted(), hits);
}

}  // namespace
