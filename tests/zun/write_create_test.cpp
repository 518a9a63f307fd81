// Creating and appending archives, read back with the independent byte-level reader.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write_test_util.h"

using namespace writetest;

namespace {

// Runs the archiver with real command lines against small file trees and checks the exit code, the
// text in output_ and the archive's bytes. Most tests build files by relative name, call Run() and
// then parse the result with ParseArchiveFile(), which does not go through the library's
// ArchiveFile class. Failure tests compare the disk before and after instead, because what a
// failed run leaves behind differs between create and append. Later tests in the file switch on
// block compression and backup mode, which the earlier ones leave alone.
class WriteCreateTest : public WriteTest {};

// The tiny fixed tree of the golden test: its bytes were written down from the format tables.
TEST_F(WriteCreateTest, GoldenArchiveOfTinyTree) {
  ASSERT_EQ(0, mkdir("d", 0755));
  WriteFileBytes("d/a.txt", "abc");
  ASSERT_EQ(0, chmod("d", 0755));
  ASSERT_EQ(0, chmod("d/a.txt", 0644));
  SetMtime("d/a.txt", 1700000000);
  // The directory's time must be set after the file was created in it, since adding an entry
  // updates the directory's own modification time. The archive goes beside d, not into it, so the
  // run does not disturb the time again.
  SetMtime("d", 1700000000);
  ASSERT_EQ(0, Run({"-cf", "g.zun", "d"})) << output_;
  const unsigned char expected[] = {
      // archive header: "ZUN " "2.01"
      0x5a, 0x55, 0x4e, 0x20, 0x32, 0x2e, 0x30, 0x31,
      // "DR", mode 040755, size 0 (low, zero, high), date 1700000000, date high 0, reserved 0,
      // user info 0, name length 2, "d\0"
      0x44, 0x52, 0xed, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x64, 0x00,
      // "RG", mode 0100644, size 3, date 1700000000, name length 8, "d/a.txt\0"
      0x52, 0x47, 0xa4, 0x81, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x64, 0x2f, 0x61, 0x2e,
      0x74, 0x78, 0x74, 0x00,
      // one last stored block "UE" of 3 bytes "abc", then the checksum 0xCA6598D0
      0x55, 0x45, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0xd0, 0x98, 0x65, 0xca};
  // The explicit length is needed because the bytes contain NULs, at which a plain C string would
  // end.
  std::string want(reinterpret_cast<const char*>(expected), sizeof expected);
  EXPECT_EQ(want, ReadFileBytes("g.zun"));
}

// Every header field of every entry against the file system's own view.
TEST_F(WriteCreateTest, HeaderFieldsMatchStat) {
  ASSERT_EQ(0, mkdir("t", 0750));
  ASSERT_EQ(0, mkdir("t/sub", 0700));
  WriteFileBytes("t/empty", "");
  WriteFileBytes("t/sub/one", std::string(65536, 'x'));
  std::string big;
  // The largest product, 65536 * 7919 = 518979584, still fits an int; the cast keeps only the low
  // eight bits.
  for (int i = 0; i < 65537; ++i) big.push_back(static_cast<char>((i * 7919) >> 3));
  WriteFileBytes("t/big", big);
  // The mode is changed after the data is written, since a write may clear the set-user-ID bit.
  // With 04751 the test also covers a bit above the ordinary nine.
  ASSERT_EQ(0, chmod("t/big", 04751));
  SetMtime("t/big", 2000000000);
  ASSERT_EQ(0, Run({"-cf", "t.zun", "t"})) << output_;
  RawArchive a = ParseArchiveFile("t.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ("ZUN ", a.magic);
  EXPECT_EQ("2.01", a.version);
  // Depth-first, name order, each directory before its contents.
  EXPECT_EQ((std::vector<std::string>{"t", "t/big", "t/empty", "t/sub", "t/sub/one"}), EntryNames(a));
  for (const RawEntry& e : a.entries) {
    struct stat st;
    ASSERT_EQ(0, lstat(e.name.c_str(), &st)) << e.name;
    bool dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(dir ? "DR" : "RG", e.type) << e.name;
    // The type bits are 0x4000 for a directory and 0x8000 for a file, joined with twelve
    // permission bits. For t/big, 04751 is 0x9E9, so the stored mode is 0x89E9.
    EXPECT_EQ((dir ? 0x4000u : 0x8000u) | (st.st_mode & 07777), e.mode) << e.name;
    EXPECT_EQ(dir ? 0u : static_cast<uint64_t>(st.st_size), e.Size()) << e.name;
    EXPECT_EQ(0u, e.sizeZero);
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), e.date) << e.name;
    EXPECT_EQ(0u, e.dateHigh);
    EXPECT_EQ(0u, e.reserved);
    EXPECT_EQ(0u, e.userInfoLength);
    // The stored length counts the closing NUL: "t/big" has 5 characters and a length of 6.
    EXPECT_EQ(e.name.size() + 1, e.nameLength);
    // Directories and empty files carry no data block at all, so there is nothing to compare but
    // the absence of block codes.
    if (!dir && st.st_size > 0) {
      EXPECT_EQ(ReadFileBytes(e.name), e.storedData) << e.name;
      EXPECT_EQ(BitwiseChecksum(e.storedData), e.checksum) << e.name;
    } else {
      EXPECT_TRUE(e.blockCodes.empty()) << e.name;
    }
  }
  // 64 KiB exactly: one full block marked last; 64 KiB + 1: two blocks.
  EXPECT_EQ((std::vector<std::string>{"UE"}), FindEntry(a, "t/sub/one")->blockCodes);
  EXPECT_EQ((std::vector<std::string>{"UD", "UE"}), FindEntry(a, "t/big")->blockCodes);
  EXPECT_EQ((std::vector<uint32_t>{65536, 1}), FindEntry(a, "t/big")->blockLengths);
}

TEST_F(WriteCreateTest, AppendWritesAfterTheOldEntries) {
  WriteFileBytes("a", "first");
  WriteFileBytes("b", "second");
  ASSERT_EQ(0, Run({"-cf", "x.zun", "a"})) << output_;
  std::string before = ReadFileBytes("x.zun");
  ASSERT_EQ(0, Run({"-af", "x.zun", "b"})) << output_;
  std::string after = ReadFileBytes("x.zun");
  ASSERT_GT(after.size(), before.size());
  // The old archive must be an exact prefix of the new one. Appending therefore changes no earlier
  // byte, and there is no count or end mark to rewrite.
  EXPECT_EQ(before, after.substr(0, before.size()));
  RawArchive a = ParseArchive(after);
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), EntryNames(a));
  EXPECT_EQ("second", a.entries[1].storedData);
}

TEST_F(WriteCreateTest, AppendToAFileThatIsNoArchiveIsRefusedBeforeAByteIsWritten) {
  // Entries appended to any of these could never be read: the file is left as it was.
  WriteFileBytes("b", "b");
  // The contents are plain text, an empty file, a magic without its version, and a wrong magic
  // with a good version. The last is padded to 48 bytes, so it cannot be refused merely for being
  // short.
  for (const std::string& content : {std::string("not an archive"), std::string(), std::string("ZUN "),
                                     std::string("ZUX 2.01") + std::string(40, '\0')}) {
    WriteFileBytes("x.zun", content);
    EXPECT_EQ(100, Run({"-af", "x.zun", "b"})) << content;
    EXPECT_NE(std::string::npos, output_.find("QOVZUN: invalid archive x.zun")) << output_;
    EXPECT_EQ(content, ReadFileBytes("x.zun"));
  }
}

TEST_F(WriteCreateTest, AppendNeedsAnExistingArchive) {
  WriteFileBytes("b", "b");
  EXPECT_EQ(6, Run({"-af", "nothere.zun", "b"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: error opening nothere.zun (error 6). "));
  // Append must not create the archive as a side effect of trying to open it.
  EXPECT_NE(0, access("nothere.zun", F_OK));
}

// An append that fails must leave the earlier archive byte for byte as it was, whereas a failed
// create removes its file. The comparison with the saved bytes would show any remainder of "b".
TEST_F(WriteCreateTest, FailedAppendCutsTheArchiveBackNeverDeletesIt) {
  WriteFileBytes("a", "first");
  ASSERT_EQ(0, Run({"-cf", "x.zun", "a"}));
  std::string before = ReadFileBytes("x.zun");
  WriteFileBytes("b", "second");
  // A name that matches nothing makes the run fail (44) without -i.
  EXPECT_EQ(44, Run({"-af", "x.zun", "b", "missing"}));
  EXPECT_EQ(before, ReadFileBytes("x.zun"));
}

TEST_F(WriteCreateTest, FailedCreateRemovesItsArchive) {
  WriteFileBytes("a", "first");
  EXPECT_EQ(44, Run({"-cf", "x.zun", "a", "missing"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'missing' is inaccessible"));
  EXPECT_NE(0, access("x.zun", F_OK));
}

// The archive name is relative to the start directory, but the failure happens after -C has moved
// to src. If the clean-up resolved "x.zun" from there, it would delete the user's src/x.zun and
// leave the unfinished archive behind, so both places are checked.
TEST_F(WriteCreateTest, FailedCreateUnderChangedDirectoryRemovesOnlyItsArchive) {
  ASSERT_EQ(0, mkdir("src", 0755));
  WriteFileBytes("src/x.zun", "a member that carries the archive's name");
  WriteFileBytes("src/a", "a");
  EXPECT_EQ(44, Run({"-cf", "x.zun", "-C", "src", "a", "missing"}));
  EXPECT_NE(0, access("x.zun", F_OK));
  EXPECT_EQ("a member that carries the archive's name", ReadFileBytes("src/x.zun"));
}

TEST_F(WriteCreateTest, IgnoreInaccessibleKeepsTheArchive) {
  WriteFileBytes("a", "first");
  // With -i the exit code is still 44, so a caller learns that something was left out, but the
  // archive stays and must parse without error.
  EXPECT_EQ(44, Run({"-cif", "x.zun", "a", "missing"}));
  RawArchive a = ParseArchiveFile("x.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"a"}), EntryNames(a));
}

TEST_F(WriteCreateTest, AfterAnInaccessibleFileNothingMoreIsWrittenButTheWalkGoesOn) {
  WriteFileBytes("b", "b");
  WriteFileBytes("c", "c");
  ASSERT_EQ(0, mkfifo("a_fifo", 0644));
  // The FIFO comes first both in the arguments and in name order, so b and c are visited after the
  // failure. Their verbose lines then start with "t" rather than the "a" that added entries get.
  EXPECT_EQ(44, Run({"-cvf", "x.zun", "a_fifo", "b", "c"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'a_fifo' is inaccessible"));
  EXPECT_NE(std::string::npos, output_.find("t b\n"));
  EXPECT_NE(std::string::npos, output_.find("t c\n"));
}

// The archive is never taken in, whatever name leads to it.
TEST_F(WriteCreateTest, ArchiveNeverIncludesItself) {
  WriteFileBytes("a", "a");
  // The archive lies inside the tree being walked and is spelled "./self.zun" here. The walk root
  // "." gets no entry of its own and puts no "./" before the stored names.
  ASSERT_EQ(0, Run({"-cf", "./self.zun", "."})) << output_;
  RawArchive a = ParseArchiveFile("self.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"a"}), EntryNames(a));
  ASSERT_EQ(0, mkdir("sub", 0755));
  WriteFileBytes("sub/b", "b");
  // The command line calls the archive sub/in.zun while the walk, started inside sub, meets it as
  // in.zun. A comparison of the two spellings would miss it.
  ASSERT_EQ(0, Run({"-cf", "sub/in.zun", "-C", "sub", "."})) << output_;
  a = ParseArchiveFile("sub/in.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"b"}), EntryNames(a));
  ASSERT_EQ(0, symlink("self.zun", "alias"));
  // Here the name leads to the archive through a symbolic link. Leaving it out is not an error:
  // the run returns 0 and the entry list is unchanged.
  ASSERT_EQ(0, Run({"-af", "self.zun", "alias"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"a"}), EntryNames(ParseArchiveFile("self.zun")));
}

TEST_F(WriteCreateTest, WildcardPatternAddsMatchesWithTheirDirectory) {
  ASSERT_EQ(0, mkdir("dir", 0755));
  ASSERT_EQ(0, mkdir("dir/x.txt.d", 0755));
  WriteFileBytes("dir/a.txt", "a");
  WriteFileBytes("dir/b.bin", "b");
  WriteFileBytes("dir/x.txt.d/in", "i");
  // The pattern matches a.txt and the directory x.txt.d but not b.bin. A matched directory brings
  // in its contents even when they do not match, as "in" shows, while the parent "dir" gets no
  // entry.
  ASSERT_EQ(0, Run({"-cf", "w.zun", "dir/*.txt*"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"dir/a.txt", "dir/x.txt.d", "dir/x.txt.d/in"}),
            EntryNames(ParseArchiveFile("w.zun")));
}

TEST_F(WriteCreateTest, VerboseLinesAndStatistics) {
  ASSERT_EQ(0, mkdir("d", 0755));
  WriteFileBytes("d/f", "f");
  ASSERT_EQ(0, Run({"-cvnf", "v.zun", "d"}));
  // Searching for both lines as one string also fixes their order and that nothing is printed
  // between them.
  EXPECT_NE(std::string::npos, output_.find("a d\na d/f\n")) << output_;
  // The directory counts as well as the file, hence 2.
  EXPECT_NE(std::string::npos, output_.find("Files processed: 2")) << output_;
}

}  // namespace

#include "qovcs.h"

namespace {

// Decodes one compressed block through the decompression side of the library.
std::string Inflate(const std::string& block) {
  CsReserveHandle(301);
  std::string out;
  std::vector<uint8_t> buffer(65536);
  size_t at = 0;
  // The option is 1 on the first call for a block and 0 on the calls that continue it.
  int option = 1;
  for (;;) {
    unsigned readCount = 0, writtenCount = 0;
    int rc =
        CsRDecompress(301, reinterpret_cast<const uint8_t*>(block.data()) + at, static_cast<int>(block.size() - at),
                      buffer.data(), 65536, option, &readCount, &writtenCount);
    // Failures come back as text instead of being thrown; the text ends up in the decoded data and
    // makes the caller's comparison fail.
    if (rc < 0) return "error " + std::to_string(rc);
    out.append(reinterpret_cast<const char*>(buffer.data()), writtenCount);
    at += readCount;
    option = 0;
    if (rc == 1) return out;
    // Return code 2 asks for another call even when all input is used up. With other codes the
    // loop must stop at the end of the input, or it would go on forever on a cut block.
    if (rc != 2 && at >= block.size()) return "incomplete";
  }
}

class WriteCompressedTest : public WriteTest {};

TEST_F(WriteCompressedTest, ChunksCompressWhenTheyFitElseAreStored) {
  // Without this switch even 65536 equal bytes are stored as they are, as t/sub/one shows in
  // HeaderFieldsMatchStat.
  SetBlockCompressionEnabled(true);
  std::string text;
  for (int i = 0; i < 150000; ++i) text += static_cast<char>('a' + (i / 7) % 5);
  WriteFileBytes("text", text);
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 65536; ++i) {
    x = x * 1103515245u + 12345u;
    // The byte is taken from bits 23 to 30, because the low bits of such a generator repeat after
    // short periods and could be compressed. The fixed seed gives the same noise in every run.
    noise.push_back(static_cast<char>(x >> 23));
  }
  WriteFileBytes("noise", noise);
  ASSERT_EQ(0, Run({"-cf", "c.zun", "text", "noise"})) << output_;
  std::string bytes = ReadFileBytes("c.zun");
  RawArchive a = ParseArchive(bytes);
  ASSERT_EQ("", a.error);
  ASSERT_EQ(2u, a.entries.size());
  EXPECT_EQ((std::vector<std::string>{"UE"}), a.entries[0].blockCodes);  // "noise" sorts first
  EXPECT_EQ(noise, a.entries[0].storedData);
  // 150000 bytes make two full chunks of 65536 and a last one of 18928; the last block's code is
  // ED instead of DA.
  EXPECT_EQ((std::vector<std::string>{"DA", "DA", "ED"}), a.entries[1].blockCodes);
  // The checksum covers the original text, not the compressed bytes.
  EXPECT_EQ(BitwiseChecksum(text), a.entries[1].checksum);
  // Walk the blocks of "text" and decode each one on its own.
  size_t at = 8;
  at += 34 + a.entries[0].nameLength + 6 + noise.size() + 4;
  at += 34 + a.entries[1].nameLength;
  std::string decoded;
  for (uint32_t length : a.entries[1].blockLengths) {
    decoded += Inflate(bytes.substr(at + 6, length));
    at += 6 + length;
  }
  EXPECT_EQ(text, decoded);
}

}  // namespace

namespace {

class WriteBackupTest : public WriteTest {};

// No option chooses backup mode; switched on here to check what such an archive holds: the
// "ZUN\0" magic, file times, attribute modes, and data as one backup data stream whose byte count
// replaced the size.
TEST_F(WriteBackupTest, BackupArchiveHoldsTheDataStream) {
  WriteFileBytes("f", "hello");
  ASSERT_EQ(0, chmod("f", 0644));
  SetMtime("f", 1700000000);
  ASSERT_EQ(0, Run({"-cf", "b.zun", "f"},
                   [](COptions* o) {
                     o->backupMode = true;
                     o->backupArchive = true;
                   }))
      << output_;
  RawArchive a = ParseArchiveFile("b.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ(std::string("ZUN\0", 4), a.magic);
  ASSERT_EQ(1u, a.entries.size());
  const RawEntry& e = a.entries[0];
  EXPECT_EQ(0x180u, e.mode);  // normal attribute: owner read and write
  // File times count 100-nanosecond steps from 1601, and 11644473600 seconds lie between 1601 and
  // 1970. The result, 133444736000000000, needs more than 32 bits, so its upper half goes into
  // dateHigh, which is 0 in ordinary archives.
  uint64_t fileTime = (1700000000ull + 11644473600ull) * 10000000ull;
  EXPECT_EQ(static_cast<uint32_t>(fileTime), e.date);
  EXPECT_EQ(static_cast<uint32_t>(fileTime >> 32), e.dateHigh);
  // The 20 bytes are a Windows backup stream header: stream id 1 for data, attributes 0, a 64-bit
  // length of 5 and a name length of 0. The entry's size is therefore 25, not the file's 5.
  std::string stream = std::string("\1\0\0\0\0\0\0\0\5\0\0\0\0\0\0\0\0\0\0\0", 20) + "hello";
  EXPECT_EQ(stream.size(), e.Size());
  EXPECT_EQ(stream, e.storedData);
  EXPECT_EQ(BitwiseChecksum(stream), e.checksum);
}

}  // namespace
