// Damaged archives: each gives its message and exit code, writes nothing
// outside the target directory and leaves no temporary file behind; list and
// verify refuse them as well (never "0 files" with exit 0).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Head;
using zunfix::Writer;

namespace {

struct DamageCase {
  const char* label;
  std::function<std::string()> build;  // archive bytes
  int code;
  std::string message;         // expected substring of the output ("@" = archive path)
  std::set<std::string> left;  // what the target directory holds afterwards
  // The entry's blocks still end where they should: it is reported (by name) and the command
  // goes on to the end of the archive.
  bool readsOn = false;
};

Head FileHead(const std::string& name, uint64_t size) {
  Head h;
  h.name = name;
  h.size_low = size & 0xFFFFFFFFu;
  h.size_high = static_cast<uint32_t>(size >> 32);
  return h;
}

std::vector<DamageCase> Cases() {
  const std::string abc = "abc";
  return {
      {"archive_header_truncated", [] { return std::string("ZUN 2."); }, 5, "QOVZUN: error reading from @", {}},
      {"entry_header_truncated",
       [] { return Writer().Raw(std::string("RG\xa4\x81\0\0\x03\0", 8)).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {}},
      {"block_truncated",
       [] {
         Writer w;
         w.Header(FileHead("f", 100)).BlockHead("UE", 100).Raw(std::string(40, 'x'));
         return w.Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {}},
      {"checksum_missing",
       [] { return Writer().Header(FileHead("f", 3)).Block("UE", "abc").Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {}},
      {"wrong_checksum",
       [] { return Writer().Header(FileHead("f", 3)).Block("UE", "abc").Checksum(0x12345678).Bytes(); },
       12,
       "QOVZUN: checksum error in ",
       {}},
      {"size_larger_than_data",
       [] { return Writer().Header(FileHead("f", 10)).Block("UE", "abc").Checksum(zunfix::Crc("abc")).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"size_smaller_than_data",
       [] { return Writer().Header(FileHead("f", 2)).Block("UE", "abc").Checksum(zunfix::Crc("abc")).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"size_smaller_unchecked",
       // A stored checksum of 0 switches the comparison off; the size still holds.
       [] { return Writer().Header(FileHead("f", 2)).Block("UE", "abc").Checksum(0).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"more_blocks_than_size",
       [] {
         return Writer()
             .Header(FileHead("f", 3))
             .Block("UD", "abc")
             .Block("UE", "def")
             .Checksum(zunfix::Crc("abcdef"))
             .Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      // A header is held against the data that follows it: blocks after a
      // size of 0, stored blocks that carry another amount, a compressed
      // stream that gives another amount.
      {"size_zero_with_data",
       [] { return Writer().Header(FileHead("f", 0)).Block("UE", "abc").Checksum(zunfix::Crc("abc")).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"size_zero_with_an_empty_block",
       [] { return Writer().Header(FileHead("f", 0)).Block("UE", "").Checksum(0).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"size_zero_with_data_after_a_good_file",
       [] {
         return Writer().File("f", "abc").Header(FileHead("g", 0)).Block("UE", "x").Checksum(zunfix::Crc("x")).Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {"f"},
       true},
      {"size_zero_link_with_data",
       [] {
         Head h = FileHead("l|t", 0);
         h.type = "LK";
         h.mode = 0x11FF;
         return Writer().Header(h).Block("UE", "abc").Checksum(zunfix::Crc("abc")).Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"stored_blocks_short_of_a_larger_size",
       [] {
         return Writer()
             .Header(FileHead("f", 70000))
             .Block("UD", std::string(65536, 'a'))
             .Block("UE", "b")
             .Checksum(0)
             .Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"unknown_block_code",
       [] { return Writer().Header(FileHead("f", 3)).Block("XX", "abc").Checksum(0).Bytes(); },
       100,
       "QOVZUN: error in GetEntryData(); unknown block type",
       {}},
      {"block_claims_4GiB",
       [] { return Writer().Header(FileHead("f", 3)).BlockHead("UE", 0xFFFFFFFFu).Raw("abc").Bytes(); },
       100,
       "QOVZUN: error in GetEntryData(); entry data length exceeds buffer limit",
       {}},
      {"size_claims_4GiB",
       [] {
         return Writer().Header(FileHead("f", 1ull << 32)).Block("UE", "abc").Checksum(zunfix::Crc("abc")).Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {},
       true},
      {"type_SV_first",
       [] {
         Head h = FileHead("f", 0);
         h.type = "SV";
         return Writer().Header(h).Bytes();
       },
       100,
       "QOVZUN: unknown entry type encountered",
       {}},
      {"unknown_type_first",
       [] {
         Head h = FileHead("f", 0);
         h.type = "ZZ";
         return Writer().Header(h).Bytes();
       },
       100,
       "QOVZUN: unknown entry type encountered",
       {}},
      {"unknown_type_later",
       [] {
         Head h = FileHead("g", 0);
         h.type = "ZZ";
         return Writer().File("f", "abc").Header(h).Bytes();
       },
       100,
       "QOVZUN: unknown entry type encountered",
       {"f"}},
      {"name_without_nul",
       [] {
         Head h = FileHead("f", 0);
         h.name_nul = false;
         return Writer().Header(h).Bytes();
       },
       100,
       "QOVZUN: violation of data integrity",
       {}},
      {"name_length_past_end",
       [] {
         Head h = FileHead("f", 0);
         h.name_len = 200;
         return Writer().Header(h).Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {}},
      {"name_longer_than_limit",
       [] {
         Head h = FileHead(std::string(5000, 'n'), 0);
         return Writer().Header(h).Bytes();
       },
       100,
       "QOVZUN: violation of data integrity",
       {}},
      {"second_entry_truncated",
       [] {
         std::string b = Writer().File("f", "abc").File("g", std::string(1000, 'g')).Bytes();
         return b.substr(0, b.size() - 300);
       },
       5,
       "QOVZUN: error reading from @",
       {"f"}},
      // What a kill or a full disk leaves: the archive ends inside an entry,
      // after a block that is not its last, or right after its header.
      {"ends_after_a_block_that_is_not_the_last",
       [] {
         return Writer().File("f", "abc").Header(FileHead("g", 70000)).Block("UD", std::string(65536, 'g')).Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {"f"}},
      {"ends_after_an_entry_header",
       [] { return Writer().File("f", "abc").Header(FileHead("g", 3)).Bytes(); },
       5,
       "QOVZUN: error reading from @",
       {"f"}},
      {"entries_after_a_torn_entry",
       [] {
         Writer w;
         w.Header(FileHead("g", 70000)).Block("UD", std::string(65536, 'g'));
         return w.File("h", "abc").Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {}},
      {"backup_sparse_block_beyond_the_entry",
       // A sparse block may place its bytes only inside the entry's size:
       // 91 bytes of archive must not make a 1 TiB file.
       [] {
         std::string data;
         zunfix::Le(data, 9, 4);  // sparse block
         zunfix::Le(data, 0, 4);
         zunfix::Le(data, 8 + 4, 8);  // offset and 4 bytes
         zunfix::Le(data, 0, 4);
         zunfix::Le(data, 1ull << 40, 8);
         data += "data";
         Head h = FileHead("f", data.size());
         h.mode = 0x8180;
         return Writer(std::string("ZUN\0", 4)).Header(h).Stored(data).Bytes();
       },
       12,
       "QOVZUN: checksum error in ",
       {},
       true},
      {"directory_blocks_truncated",
       // Blocks stored with a directory are skipped; a skip past the end of
       // the file is a truncation, not a clean end.
       [] {
         Head h = FileHead("d", 5000);
         h.type = "DR";
         h.mode = 040755;
         return Writer().Header(h).BlockHead("UE", 4000).Raw("xx").Bytes();
       },
       5,
       "QOVZUN: error reading from @",
       {"d/"}},
  };
}

class Damaged : public ::testing::TestWithParam<size_t> {};

TEST_P(Damaged, ExtractGivesItsErrorAndLeavesNothing) {
  const DamageCase c = Cases()[GetParam()];
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  std::ofstream(archive, std::ios::binary) << c.build();
  fs::create_directory(dir.Path("out"));

  RunResult r = RunTool({"-xf", archive, "-R", dir.Path("out")});
  std::string message = c.message;
  if (auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, archive);
  EXPECT_EQ(r.code, c.code) << c.label << "\n" << r.out;
  EXPECT_NE(r.out.find(message), std::string::npos) << c.label << "\n" << r.out;
  EXPECT_EQ(r.out.find("file(s) extracted") != std::string::npos, c.readsOn) << c.label << "\n" << r.out;
  // Nothing beside the target, no temporary file in it.
  EXPECT_EQ(Tree(dir.Path()).size(), 2 + Tree(dir.Path("out")).size()) << c.label;
  EXPECT_EQ(Tree(dir.Path("out")), c.left) << c.label;
}

TEST_P(Damaged, VerifyAndListRefuseIt) {
  const DamageCase c = Cases()[GetParam()];
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  std::ofstream(archive, std::ios::binary) << c.build();

  RunResult verify = RunTool({"-df", archive});
  EXPECT_NE(verify.code, 0) << c.label << "\n" << verify.out;
  EXPECT_EQ(verify.out.find("file(s) tested") != std::string::npos, c.readsOn) << c.label << "\n" << verify.out;

  // Listing reads no data: data faults inside a complete block chain stay
  // invisible to it, but a broken structure is reported.
  RunResult list = RunTool({"-tf", archive});
  bool structural = c.code != 12;
  if (structural) {
    EXPECT_NE(list.code, 0) << c.label << "\n" << list.out;
    // Nothing is written behind a broken structure: append and merge
    // refuse it before a byte is written, whichever side it is on.
    const std::string bytes = ReadFile(archive);
    WriteFile(dir.Path("new"), "n");
    RunResult append = RunTool({"-af", archive, dir.Path("new")});
    EXPECT_NE(append.code, 0) << c.label << "\n" << append.out;
    EXPECT_EQ(ReadFile(archive), bytes) << c.label;
    Writer().File("g", "good").Save(dir.Path("good.zun"));
    RunResult into = RunTool({"-mf", dir.Path("good.zun") + "," + archive});
    EXPECT_NE(into.code, 0) << c.label << "\n" << into.out;
    EXPECT_EQ(ReadFile(archive), bytes) << c.label;
    const std::string good = ReadFile(dir.Path("good.zun"));
    RunResult from = RunTool({"-mf", archive + "," + dir.Path("good.zun")});
    EXPECT_NE(from.code, 0) << c.label << "\n" << from.out;
    EXPECT_EQ(ReadFile(dir.Path("good.zun")), good) << c.label;
    fs::remove(dir.Path("new"));
    fs::remove(dir.Path("good.zun"));
  }
  EXPECT_EQ(Tree(dir.Path()).size(), 1u) << c.label;
}

std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  return Cases()[info.param].label;
}

INSTANTIATE_TEST_SUITE_P(Read, Damaged, ::testing::Range<size_t>(0, Cases().size()), CaseName);

TEST(ReadDamaged, ExistingTargetSurvivesChecksumError) {
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  Writer().Header(FileHead("f", 3)).Block("UE", "new").Checksum(1).Save(archive);
  WriteFile(dir.Path("out/f"), "old contents");

  RunResult r = RunTool({"-xf", archive, "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 12) << r.out;
  EXPECT_EQ(ReadFile(dir.Path("out/f")), "old contents");
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"f"}));
}

TEST(ReadDamaged, ZeroChecksumIsNotCompared) {
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  Writer().Header(FileHead("f", 3)).Block("UE", "xyz").Checksum(0).Save(archive);
  RunResult r = RunTool({"-xf", archive, "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.Path("out/f")), "xyz");
}

}  // namespace
