// The archive format primitives: checksum, streams, and ArchiveFile reading hand-built archives.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_file.h"
#include "create.h"
#include "command.h"
#include "dir_entry.h"
#include "qovcrc.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

// Checks the building blocks under the archiver directly, without a command line. The helpers
// EntryHeader() and Block() put archives together byte by byte, so that they can also hold
// lengths, types and cuts a correct writer would not produce; ArchiveFile then reads them from
// disk. Reading goes from the archive header to an entry, then either through its blocks with
// GetEntryData() or past them with ReadNextEntry(). Tests of the checksum, the memory streams and
// the path functions need no files and do without this fixture.
class WriteFormatTest : public WriteTest {};

TEST(WriteChecksumTest, KnownValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  // Values of the reflected CRC step started at 0 without final inversion; they equal
  // crc32(data, start 0xFFFFFFFF) ^ 0xFFFFFFFF of the usual CRC-32.
  const Case cases[] = {
      {"", 0},
      {"a", 0x3AB551CE},
      {"abc", 0xCA6598D0},
      {"123456789", 0x2DFD2D88},
      {std::string(100, '\0'), 0},
      {std::string("\0\0abc", 5), 0xCA6598D0},
  };
  // Because the register starts at 0, leading zero bytes leave it at 0: a hundred NULs give 0, and
  // "abc" gives the same value with or without two NULs in front.
  for (const Case& c : cases) {
    EXPECT_EQ(c.crc, QovCrc32Update(0, c.data.data(), c.data.size())) << c.data;
    EXPECT_EQ(BitwiseChecksum(c.data), QovCrc32Update(0, c.data.data(), c.data.size()));
  }
  // Running over pieces gives the value of the whole.
  std::string text = "123456789";
  uint32_t crc = QovCrc32Update(0, text.data(), 4);
  // The result of the first 4 bytes is passed in as the start for the other 5, which is how data
  // arriving in blocks can be summed.
  EXPECT_EQ(0x2DFD2D88u, QovCrc32Update(crc, text.data() + 4, 5));
}

TEST(WriteSplitTest, AtFirstDelimiterOnly) {
  std::string before = "x", after = "y";
  EXPECT_FALSE(SplitAtDelimiter("", before, after, '|'));
  EXPECT_FALSE(SplitAtDelimiter("plain", before, after, '|'));
  // After two calls that found no delimiter the output still has its preset value, so a caller may
  // rely on its defaults.
  EXPECT_EQ("x", before);
  EXPECT_TRUE(SplitAtDelimiter("a|b|c", before, after, '|'));
  EXPECT_EQ("a", before);
  EXPECT_EQ("b|c", after);
}

TEST(WriteStreamTest, BufferedAndNullStreams) {
  CBufferedStream buffered;
  uint8_t out[65536];
  // The count is preset to a wrong value, so that the 0 below proves that a failing Read sets it
  // too.
  uint32_t done = 7;
  EXPECT_FALSE(buffered.Read(out, sizeof out, done));
  EXPECT_EQ(0u, done);
  std::string text(100, 'q');
  ASSERT_TRUE(buffered.Write(text.data(), 100, done));
  buffered.SetReadPosition(0);
  ASSERT_TRUE(buffered.Read(out, sizeof out, done));
  EXPECT_EQ(100u, done);
  // Reading on after the data is used up succeeds with a count of 0, unlike the read from a stream
  // that was never written, which returns false.
  ASSERT_TRUE(buffered.Read(out, sizeof out, done));
  EXPECT_EQ(0u, done);
  CNullStream null;
  // The null stream reports the full requested count in both directions, so code that checks for
  // short transfers works with it unchanged.
  EXPECT_TRUE(null.Read(out, 5, done));
  EXPECT_EQ(5u, done);
  EXPECT_TRUE(null.Write(out, 9, done));
  EXPECT_EQ(9u, done);
  EXPECT_TRUE(null.IsOpen());
}

TEST_F(WriteFormatTest, FileStreamOpenRules) {
  CFileStream missing;
  missing.Open("nothere", kOpenRead);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), missing.LastError());
  // A failed open does not throw by itself; the caller has to ask IsOpen(), and using the stream
  // regardless raises CInvalidHandle.
  EXPECT_THROW(missing.SetPosition(0), CInvalidHandle);
  // A FIFO and a directory are refused without blocking.
  ASSERT_EQ(0, mkfifo("fifo", 0644));
  // Opening a FIFO for reading normally waits until a writer appears, so a mistake here would show
  // as a test that hangs.
  CFileStream fifo;
  fifo.Open("fifo", kOpenRead);
  EXPECT_FALSE(fifo.IsOpen());
  ASSERT_EQ(0, mkdir("dir", 0755));
  CFileStream dir;
  dir.Open("dir", kOpenRead);
  EXPECT_FALSE(dir.IsOpen());
  // Reading at the end: true with nothing read; append opens at the end.
  WriteFileBytes("f", "12345");
  CFileStream f;
  f.Open("f", kOpenWrite | kOpenAppend);
  ASSERT_TRUE(f.IsOpen());
  uint64_t position = 0;
  f.GetPosition(position);
  EXPECT_EQ(5u, position);
  char buffer[8];
  uint32_t done = 9;
  EXPECT_TRUE(f.Read(buffer, 8, done));
  EXPECT_EQ(0u, done);
}

// ---- reading hand-built archives ----

std::string Le32Bytes(uint32_t v) {
  std::string s(4, '\0');
  // The lowest byte goes first: 70000 is 0x11170 and becomes 70 11 01 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Builds the 34 fixed bytes of an entry and its name. A nameLength of 0 means the true length, the
// name plus its NUL; another value is written as given, so the header can contradict the name that
// follows. The NUL is appended in either case.
std::string EntryHeader(const std::string& type, uint32_t mode, uint64_t size, uint32_t date, const std::string& name,
                        uint16_t nameLength = 0) {
  std::string h = type + Le32Bytes(mode) + Le32Bytes(static_cast<uint32_t>(size)) + Le32Bytes(0) +
                  Le32Bytes(static_cast<uint32_t>(size >> 32)) + Le32Bytes(date) + Le32Bytes(0) + Le32Bytes(0) +
                  std::string(2, '\0');
  uint16_t n = nameLength != 0 ? nameLength : static_cast<uint16_t>(name.size() + 1);
  // Low byte first again: a 4096-byte name has length 4097, or 0x1001, written as 01 10.
  h += std::string(1, static_cast<char>(n & 0xFF)) + std::string(1, static_cast<char>(n >> 8));
  return h + name + std::string(1, '\0');
}

// Adds no checksum; the caller puts those 4 bytes after the last block of an entry.
std::string Block(const std::string& code, const std::string& data) {
  return code + Le32Bytes(static_cast<uint32_t>(data.size())) + data;
}

const std::string kHeader = std::string("ZUN 2.01");

TEST_F(WriteFormatTest, HeaderChecks) {
  WriteFileBytes("only", kHeader);
  {
    ArchiveFile a(FrontToolContext(), "only", kOpenRead);
    EXPECT_TRUE(a.ReadArchiveHeader());
    // An archive with a header and nothing else is valid and empty: the end of the file where an
    // entry would start gives null, not an exception.
    EXPECT_EQ(nullptr, a.ReadFirstEntry());
  }
  WriteFileBytes("short", "ZUN 2.0");
  {
    ArchiveFile a(FrontToolContext(), "short", kOpenRead);
    // Seven bytes are one short of the header. A cut header throws, while a complete one with the
    // wrong magic only returns false.
    EXPECT_THROW(a.ReadArchiveHeader(), CReadExcept);
  }
  WriteFileBytes("old", "ZIP 2.01");
  {
    ArchiveFile a(FrontToolContext(), "old", kOpenRead);
    EXPECT_FALSE(a.ReadArchiveHeader());
  }
  WriteFileBytes("new", "ZUN 2.02");
  {
    // A known magic with another version is a third outcome: an exception whose text names the
    // version found, so it can be told apart from a file that is no archive.
    ArchiveFile a(FrontToolContext(), "new", kOpenRead);
    try {
      a.ReadArchiveHeader();
      FAIL();
    } catch (const CUnsupportedArchiveException& e) {
      EXPECT_NE(std::string::npos, e.GetText().find("archive version 2.02 is not supported"));
      EXPECT_EQ(1, e.GetCode());
    }
  }
  EXPECT_THROW(ArchiveFile(FrontToolContext(), "nothere", kOpenRead), COpenExcept);
}

TEST_F(WriteFormatTest, WalksEntriesSkippingUnreadBlocks) {
  // The 70000 bytes of d/f are split as 65536 + 4464. Its checksum of 1234 is made up, and the
  // walk still succeeds because skipped data is not verified.
  std::string bytes = kHeader + EntryHeader("DR", 0x41ED, 0, 5, "d") + EntryHeader("RG", 0x81A4, 70000, 6, "d/f") +
                      Block("UD", std::string(65536, 'x')) + Block("UE", std::string(4464, 'y')) + Le32Bytes(1234) +
                      EntryHeader("LK", 0x11FF, 0, 7, "d/l|target") + EntryHeader("RG", 0x81A4, 3, 8, "g") +
                      Block("UE", "abc") + Le32Bytes(0xCA6598D0);
  WriteFileBytes("w.zun", bytes);
  ArchiveFile a(FrontToolContext(), "w.zun", kOpenRead);
  // ReadFirstEntry() gets past the archive header by itself; HeaderChecks shows that calling
  // ReadArchiveHeader() first works as well.
  CDirEntry* e = a.ReadFirstEntry();
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(e->IsDirectory());
  EXPECT_EQ("d", e->GetName());
  e = a.ReadNextEntry();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ("d/f", e->GetName());
  EXPECT_EQ(70000u, e->Header().Size());
  EXPECT_EQ(6u, e->Header().date);
  e = a.ReadNextEntry();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ("d/l", e->GetName());
  // A link is stored as "name|target" in the name field and split on reading, so GetName() above
  // gives only the part before the bar. The cast relies on the entry having type LK.
  EXPECT_EQ("target", static_cast<CLink*>(e)->LinkTarget());
  e = a.ReadNextEntry();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ("g", e->GetName());
  // Reading the blocks by hand leaves the stream at the next entry.
  uint8_t buffer[131072];
  uint32_t length = 0, checksum = 0;
  // Preset to true, so that the check below shows the call really set it for a stored block.
  bool compressed = true;
  // The result is false for this block, the entry's last (UE), and the checksum that follows it is
  // delivered by the same call.
  EXPECT_FALSE(a.GetEntryData(buffer, sizeof buffer, length, checksum, compressed));
  EXPECT_EQ(3u, length);
  EXPECT_FALSE(compressed);
  EXPECT_EQ(0xCA6598D0u, checksum);
  EXPECT_EQ(nullptr, a.ReadNextEntry());
}

TEST_F(WriteFormatTest, NameLimitIsSharedWithTheWriter) {
  // With its NUL this name takes 4096 bytes, the most the reader accepts; the 4096-character name
  // below needs 4097 and is refused.
  std::string name4095(4095, 'n');
  WriteFileBytes("ok.zun", kHeader + EntryHeader("RG", 0x81A4, 0, 0, name4095));
  {
    ArchiveFile a(FrontToolContext(), "ok.zun", kOpenRead);
    CDirEntry* e = a.ReadFirstEntry();
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(name4095, e->GetName());
  }
  std::string name4096(4096, 'n');
  WriteFileBytes("long.zun", kHeader + EntryHeader("RG", 0x81A4, 0, 0, name4096));
  {
    ArchiveFile a(FrontToolContext(), "long.zun", kOpenRead);
    try {
      a.ReadFirstEntry();
      FAIL();
    } catch (const CExcept& e) {
      EXPECT_NE(std::string::npos, e.GetText().find("value of entry-name-length exceeds allocated"));
      EXPECT_EQ(100, e.GetCode());
    }
  }
  // A stored name without its NUL is refused, never read past.
  WriteFileBytes("nonul.zun", kHeader + EntryHeader("RG", 0x81A4, 0, 0, "abc", 3));
  {
    ArchiveFile a(FrontToolContext(), "nonul.zun", kOpenRead);
    EXPECT_THROW(a.ReadFirstEntry(), CExcept);
  }
}

TEST_F(WriteFormatTest, DamagedEntriesAndBlocks) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;
  };
  // The 131073-byte block is one byte more than the buffer handed to GetEntryData(). The cut at 38
  // keeps the 34 fixed bytes and 4 of the 7 name bytes.
  const Case cases[] = {
      {"type SV", kHeader + EntryHeader("SV", 0x81A4, 0, 0, "x"), "unknown entry type"},
      {"unknown first type", kHeader + EntryHeader("QQ", 0x81A4, 0, 0, "x"), "unknown entry type"},
      {"block too long",
       kHeader + EntryHeader("RG", 0x81A4, 1, 0, "x") + Block("UE", std::string(131073, 'b')) + Le32Bytes(0),
       "entry data length exceeds buffer limit"},
      {"unknown block", kHeader + EntryHeader("RG", 0x81A4, 1, 0, "x") + Block("ZZ", "b"), "unknown block type"},
      {"truncated name", kHeader + EntryHeader("RG", 0x81A4, 0, 0, "abcdef").substr(0, 38), "error reading from"},
  };
  for (const Case& c : cases) {
    WriteFileBytes("bad.zun", c.bytes);
    ArchiveFile a(FrontToolContext(), "bad.zun", kOpenRead);
    try {
      // A bad type or name fails here and a bad block in GetEntryData(); both calls share one try
      // because only the message tells the cases apart.
      a.ReadFirstEntry();
      uint8_t buffer[131072];
      uint32_t length = 0, checksum = 0;
      bool compressed = false;
      a.GetEntryData(buffer, sizeof buffer, length, checksum, compressed);
      ADD_FAILURE() << c.label;
    } catch (const CExcept& e) {
      EXPECT_NE(std::string::npos, e.GetText().find(c.message)) << c.label << ": " << e.GetText();
    }
  }
}

TEST_F(WriteFormatTest, SkippingPastTheEndIsATruncation) {
  // The block is cut to 50 bytes: 6 of code and length, then 44 of the promised 100. Moving a file
  // position past the end succeeds on POSIX systems, so the skip has to notice the missing data
  // itself.
  WriteFileBytes("t.zun",
                 kHeader + EntryHeader("RG", 0x81A4, 100, 0, "x") + Block("UE", std::string(100, 'b')).substr(0, 50));
  ArchiveFile a(FrontToolContext(), "t.zun", kOpenRead);
  ASSERT_NE(nullptr, a.ReadFirstEntry());
  EXPECT_THROW(a.ReadNextEntry(), CReadExcept);
}

TEST_F(WriteFormatTest, SignedManifestRecognition) {
  struct Case {
    const char* type;
    uint32_t mode;
    uint64_t size;
    const char* name;
    bool manifest;
  };
  // An RG entry counts as the manifest only with mode 0x4180, a size other than 0 and the name in
  // exactly this case; an SM entry counts here under another name and mode.
  const Case cases[] = {
      {"RG", 0x4180, 1, "SIGNATURE.VKM", true},  {"RG", 0x4180, 0, "SIGNATURE.VKM", false},
      {"RG", 0x8180, 1, "SIGNATURE.VKM", false}, {"RG", 0x4180, 1, "signature.vkm", false},
      {"SM", 0x8180, 1, "anything", true},
  };
  for (const Case& c : cases) {
    std::string bytes = kHeader + EntryHeader(c.type, c.mode, c.size, 0, c.name);
    if (c.size != 0) bytes += Block("UE", std::string(c.size, 'm')) + Le32Bytes(0);
    WriteFileBytes("m.zun", bytes);
    ArchiveFile a(FrontToolContext(), "m.zun", kOpenRead);
    CDirEntry* e = a.ReadFirstEntry();
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.manifest, e->IsSignedManifest()) << c.type << " " << c.name;
    // HasManifest() is set just for the RG form, although the SM entry is recognised as a manifest
    // too.
    EXPECT_EQ(c.manifest && std::string(c.type) == "RG", a.HasManifest());
    if (c.manifest) {
      // The type bits are removed on reading: both 0x4180 and 0x8180 become 0x180, owner read and
      // write.
      EXPECT_EQ(0x180u, e->Header().mode);
    }
  }
}

TEST_F(WriteFormatTest, LowerDoesNotHideTheSignedManifest) {
  WriteFileBytes("m.zun", kHeader + EntryHeader("RG", 0x4180, 1, 0, "SIGNATURE.VKM") + Block("UE", "m") + Le32Bytes(0));
  GetOptions()->lowerCase = true;
  ArchiveFile a(FrontToolContext(), "m.zun", kOpenRead);
  CDirEntry* e = a.ReadFirstEntry();
  ASSERT_NE(nullptr, e);
  // Recognition has to use the name as stored. After lowering it would be "signature.vkm", which
  // the table above shows is not accepted.
  EXPECT_TRUE(e->IsSignedManifest());
  EXPECT_EQ("signature.vkm", e->GetName());
}

TEST(WritePathFunctionsTest, Table) {
  struct JoinCase {
    const char* name;
    const char* base;
    const char* result;
  };
  // An empty name stays empty instead of becoming the base, a slash at the end of the base is not
  // doubled, and a drive-like "C:x" is joined as an ordinary name.
  const JoinCase joins[] = {
      {"a/b", "", "a/b"},           {"", "base", ""},          {"a/b", "base", "base/a/b"},
      {"a/b", "base/", "base/a/b"}, {"C:x", "base", "base/C:x"}, {"ab:c", "base", "base/ab:c"},
  };
  for (const JoinCase& c : joins) {
    // JoinBaseDir() changes its argument in place, so each case works on a copy.
    std::string name = c.name;
    JoinBaseDir(name, c.base);
    EXPECT_EQ(c.result, name) << c.name << " " << c.base;
  }
  EXPECT_TRUE(IsPathUnderDirectory("d", "d/x"));
  EXPECT_TRUE(IsPathUnderDirectory("d/", "d/x"));
  // A shared beginning is not enough; the directory name must end at a slash, or "dx/y" would
  // count as lying under "d".
  EXPECT_FALSE(IsPathUnderDirectory("d", "dx/y"));
  EXPECT_FALSE(IsPathUnderDirectory("", "d/x"));
  EXPECT_TRUE(EndsWithNoCase("A.LNK", ".lnk"));
  EXPECT_FALSE(EndsWithNoCase("", ".lnk"));
  EXPECT_TRUE(IsRelativePath("a/b"));
  EXPECT_FALSE(IsRelativePath("/a"));
  // An empty path counts as not relative, and so does one with a drive and a slash.
  EXPECT_FALSE(IsRelativePath(""));
  EXPECT_FALSE(IsRelativePath("C:/a"));
  EXPECT_EQ("", ParentPathOf("a"));
  EXPECT_EQ("/", ParentPathOf("/a"));
  // The last component is dropped whatever it holds, so a wildcard pattern yields the directory to
  // search.
  EXPECT_EQ("a/b", ParentPathOf("a/b/*"));
}

}  // namespace
