// Entries that extraction refuses, or whose data does not match their header, in an archive that
// can be read on after them: verify and extract give the same code and a message that names the
// entry, and both go on with the entries after it; the listing shows every entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "read_compress.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Compress;
using zunfix::EntryHead;
using zunfix::Writer;

namespace {

// A Windows backup stream: id, attributes, payload size, name size, name, payload.
std::string BackupStream(uint32_t id, const std::string& payload) {
  std::string s;
  zunfix::Le(s, id, 4);
  zunfix::Le(s, 0, 4);
  zunfix::Le(s, payload.size(), 8);
  zunfix::Le(s, 0, 4);
  return s + payload;
}

// A backup archive's regular file holding data in its data stream.
void BackupFile(Writer& w, const std::string& name, const std::string& data) {
  const std::string streams = BackupStream(1, data);
  w.Header(EntryHead("RG", name, 0x8180, streams.size())).Stored(streams);
}

// An entry's stored blocks and checksum under a header that gives another size, as a writer
// leaves a file that changed while it read it.
void FileOfSize(Writer& w, const std::string& name, uint64_t size, const std::string& data) {
  w.Header(EntryHead("RG", name, 0100644, size)).Stored(data);
}

struct ShapeCase {
  const char* label;
  // The shape alone; every archive has a good file "a" before it and a good file "z" after it.
  std::function<void(Writer&)> shape;
  int code;                         // from verify and from extract
  std::string message;              // names the entry ("@" = archive path, "%" = "tested" or "extracted")
  int listCode;                     // the listing (which reads no data)
  std::set<std::string> extracted;  // the target directory afterwards
  int processed;                    // the count line of verify and extract
  bool backup = false;
};

std::vector<ShapeCase> Cases() {
  const std::set<std::string> az = {"a", "z"};
  std::vector<ShapeCase> cases;
  // A directory whose name normalises to nothing would be the target directory itself.
  const std::vector<std::pair<const char*, const char*>> nothing = {{"directory_named_dot_slash", "./"},
                                                                    {"directory_named_slash", "/"},
                                                                    {"directory_named_drive", "C:/"},
                                                                    {"directory_named_dot_dot_slash", "../"},
                                                                    {"directory_named_two_slashes", "//"}};
  for (const auto& [label, name] : nothing) {
    const std::string stored = name;
    cases.push_back({label, [stored](Writer& w) { w.Dir(stored); }, 28,
                     "QOVZUN: could not open for writing " + stored + " (error 28)", 0, az, 2});
  }
  // A link entry, made after the rest of the archive: nothing is written below it.
  cases.push_back({"file_below_a_link_entry",
                   [](Writer& w) {
                     w.Header(EntryHead("LK", "l|t", 0x11FF, 0));
                     w.File("l/x", "x");
                   },
                   28,
                   "QOVZUN: could not open for writing l/x (error 28)",
                   0,
                   {"a", "l", "z"},
                   3});
  cases.push_back({"file_deeper_below_a_link_entry",
                   [](Writer& w) {
                     w.Dir("d");
                     w.Header(EntryHead("LK", "d/l|t", 0x11FF, 0));
                     w.File("d/l/s/x", "x");
                   },
                   28,
                   "QOVZUN: could not open for writing d/l/s/x (error 28)",
                   0,
                   {"a", "d/", "d/l", "z"},
                   4});
  // A link entry or a file where an entry before it has its directory: each collides with that
  // directory, as after a directory entry of its name.
  cases.push_back({"link_entry_then_a_directory_of_its_name",
                   [](Writer& w) {
                     w.Header(EntryHead("LK", "l|t", 0x11FF, 0));
                     w.Dir("l");
                   },
                   40,
                   "l was % before from another entry (l|t); l is not %",
                   0,
                   {"a", "l", "z"},
                   3});
  cases.push_back({"link_entry_over_the_directory_of_a_file_before",
                   [](Writer& w) {
                     w.File("l/x", "x");
                     w.Header(EntryHead("LK", "l|t", 0x11FF, 0));
                   },
                   40,
                   "l was % before from another entry (l/x); l is not %",
                   0,
                   {"a", "l/", "l/x", "z"},
                   3});
  cases.push_back({"link_entry_over_a_directory_further_up",
                   [](Writer& w) {
                     w.File("d/l/s/x", "x");
                     w.Header(EntryHead("LK", "d/l|t", 0x11FF, 0));
                   },
                   40,
                   "d/l was % before from another entry (d/l/s/x); d/l is not %",
                   0,
                   {"a", "d/", "d/l/", "d/l/s/", "d/l/s/x", "z"},
                   3});
  cases.push_back({"file_over_the_directory_of_a_file_before",
                   [](Writer& w) {
                     w.File("l/x", "x");
                     w.File("l", "y");
                   },
                   40,
                   "l was % before from another entry (l/x); l is not %",
                   0,
                   {"a", "l/", "l/x", "z"},
                   3});
  // A sparse block may place its bytes only inside the entry's size.
  cases.push_back({"backup_sparse_block_beyond_the_end",
                   [](Writer& w) {
                     std::string offset;
                     zunfix::Le(offset, 1ull << 40, 8);
                     const std::string streams = BackupStream(9, offset + "data");
                     w.Header(EntryHead("RG", "f", 0x8180, streams.size())).Stored(streams);
                   },
                   12, "QOVZUN: checksum error in f\n", 0, az, 2, true});
  // Data that does not match the header's size: the blocks still end at the one marked last.
  const std::string damaged = "QOVZUN: error reading from @, entry f (error 5)";
  cases.push_back(
      {"stored_data_shorter_than_its_size", [](Writer& w) { FileOfSize(w, "f", 10, "abc"); }, 5, damaged, 5, az, 2});
  cases.push_back(
      {"stored_data_longer_than_its_size", [](Writer& w) { FileOfSize(w, "f", 2, "abc"); }, 5, damaged, 5, az, 2});
  cases.push_back({"stored_blocks_beyond_its_size",
                   [](Writer& w) {
                     w.Header(EntryHead("RG", "f", 0100644, 3))
                         .Block("UD", "abc")
                         .Block("UD", "def")
                         .Block("UE", "ghi")
                         .Checksum(zunfix::Crc("abcdefghi"));
                   },
                   5, damaged, 5, az, 2});
  cases.push_back(
      {"blocks_after_a_size_of_zero", [](Writer& w) { FileOfSize(w, "f", 0, "abc"); }, 5, damaged, 5, az, 2});
  // Compressed blocks tell their amount only when decoded: the listing cannot see it.
  for (int delta : {-7, 7}) {
    cases.push_back({delta < 0 ? "compressed_data_longer_than_its_size" : "compressed_data_shorter_than_its_size",
                     [delta](Writer& w) {
                       const std::string data(100000, 'c');
                       w.Header(EntryHead("RG", "f", 0100644, data.size() + delta))
                           .Block("DA", Compress(data.substr(0, 65536)))
                           .Block("ED", Compress(data.substr(65536)))
                           .Checksum(zunfix::Crc(data));
                     },
                     5, damaged, 0, az, 2});
  }
  return cases;
}

std::string Build(const ShapeCase& c) {
  Writer w = c.backup ? Writer(std::string("ZUN\0", 4)) : Writer();
  if (c.backup) {
    BackupFile(w, "a", "first");
    c.shape(w);
    BackupFile(w, "z", "last");
  } else {
    w.File("a", "first");
    c.shape(w);
    w.File("z", "last");
  }
  return w.Bytes();
}

class Refused : public ::testing::TestWithParam<size_t> {
 protected:
  void TearDown() override { unsetenv("QOVZUN_WORKERS"); }
};

TEST_P(Refused, VerifyAndExtractReportTheEntryAndGoOn) {
  const ShapeCase c = Cases()[GetParam()];
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  std::ofstream(archive, std::ios::binary) << Build(c);
  std::string message = c.message;
  if (auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, archive);
  auto said = [&message](const std::string& done) {
    std::string m = message;
    for (auto at = m.find('%'); at != std::string::npos; at = m.find('%', at + done.size())) m.replace(at, 1, done);
    return m;
  };
  const std::string count = " " + std::to_string(c.processed) + " file(s) ";

  // The one-by-one reader (no workers) and the one with decoding workers and a writer thread.
  for (const char* workers : {"0", "3"}) {
    setenv("QOVZUN_WORKERS", workers, 1);
    const std::string label = std::string(c.label) + ", " + workers + " workers";
    RunResult verify = RunTool({"-df", archive});
    EXPECT_EQ(verify.code, c.code) << label << "\n" << verify.out;
    EXPECT_NE(verify.out.find(said("tested")), std::string::npos) << label << "\n" << verify.out;
    EXPECT_NE(verify.out.find(count + "tested"), std::string::npos) << label << "\n" << verify.out;
    EXPECT_EQ(Tree(dir.Path()).size(), 1u) << label;

    RunResult extract = RunTool({"-xf", archive, "-R", dir.Path("out")});
    EXPECT_EQ(extract.code, c.code) << label << "\n" << extract.out;
    EXPECT_NE(extract.out.find(said("extracted")), std::string::npos) << label << "\n" << extract.out;
    EXPECT_NE(extract.out.find(count + "extracted"), std::string::npos) << label << "\n" << extract.out;
    // The entries after it are out as well; nothing of it, no temporary file.
    EXPECT_EQ(Tree(dir.Path("out")), c.extracted) << label << "\n" << extract.out;
    EXPECT_EQ(ReadFile(dir.Path("out/a")), "first") << label;
    EXPECT_EQ(ReadFile(dir.Path("out/z")), "last") << label;
    EXPECT_EQ(Tree(dir.Path()).size(), 2 + Tree(dir.Path("out")).size()) << label;
    fs::remove_all(dir.Path("out"));
  }

  // The listing shows every entry, the one after it too.
  RunResult list = RunTool({"-tf", archive});
  EXPECT_EQ(list.code, c.listCode) << c.label << "\n" << list.out;
  EXPECT_NE(list.out.find(" z\n"), std::string::npos) << c.label << "\n" << list.out;
  if (c.listCode != 0) {
    EXPECT_NE(list.out.find(message), std::string::npos) << c.label << "\n" << list.out;
  }
}

std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  return Cases()[info.param].label;
}

INSTANTIATE_TEST_SUITE_P(Read, Refused, ::testing::Range<size_t>(0, Cases().size()), CaseName);

// A damaged entry that is not selected is still reported when the walk passes it; the named
// entries after it are extracted.
TEST(ReadRefused, ADamagedEntryPassedOverIsReported) {
  Scratch dir;
  const std::string archive = dir.Path("a.zun");
  Writer w;
  w.File("a", "first");
  FileOfSize(w, "f", 10, "abc");
  w.File("z", "last").Save(archive);

  RunResult r = RunTool({"-xf", archive, "-R", dir.Path("out"), "z"});
  EXPECT_EQ(r.code, 5) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: error reading from " + archive + ", entry f (error 5)"), std::string::npos) << r.out;
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"z"}));
}

}  // namespace
