// Extraction and verification: targets stay inside the target directory and
// off symbolic links, options, modes and dates, deferred directories on every
// way out, name collisions of -flat/-lower, backup archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cat.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::EntryHead;
using zunfix::Head;
using zunfix::Writer;

namespace {

// Each stored name is tried with a way to climb or jump out of the target, and the whole scratch
// directory is checked afterwards, not just the target. Names are reduced rather than refused, so
// the run still ends with code 0.
TEST(ReadExtract, StoredNamesNeverLeaveTheTarget) {
  Scratch dir;
  Writer()
      .File("../x1", "1")
      .File("/etc/x2", "2")
      .File("C:/x3", "3")
      .File("a/../../x4", "4")
      .File("C:\\w\\x5", "5")
      // Colons and dots inside names are ordinary; components up to the
      // file system's 255 bytes are written under their own name.
      .File("logs/12:00.txt", "6")
      .File("logs/13:00.txt", "7")
      .File("v1./n", "8")
      .File(std::string(255, 'L'), "9")
      .File("deep/" + std::string(250, 'M'), "10")
      .Save(dir.Path("a.zun"));
  fs::create_directory(dir.Path("out"));
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  // The expected names show the reduction: a leading separator, a drive prefix and leading ..
  // parts drop out, so a/../../x4 becomes x4 and C:\w\x5 becomes w/x5. The dot at the end of v1.
  // and the colon in 12:00.txt stay.
  EXPECT_EQ(Tree(dir.Path("out")),
            (std::set<std::string>{"x1", "etc/", "etc/x2", "x3", "x4", "w/", "w/x5", "logs/", "logs/12:00.txt",
                                   "logs/13:00.txt", "v1./", "v1./n", std::string(255, 'L'), "deep/",
                                   "deep/" + std::string(250, 'M')}));
  EXPECT_EQ(ReadFile(dir.Path("out/logs/12:00.txt")), "6");
  // Content is compared as well as the name, because two long names cut to a common shorter form
  // would overwrite each other.
  EXPECT_EQ(ReadFile(dir.Path("out/" + std::string(255, 'L'))), "9");
  // The 2 stands for a.zun and the out directory itself. Anything written beside the target would
  // make the left side larger, wherever in the scratch directory it landed.
  EXPECT_EQ(Tree(dir.Path()).size(), 2 + Tree(dir.Path("out")).size());
  EXPECT_EQ(ReadFile(dir.Path("out/etc/x2")), "2");
}

// Names whose normalised form begins with another drive prefix, colons that
// are part of a name, and a link entry an earlier archive of the same run
// made: -x and -d give the same exit code, and nothing lands outside the
// target.
TEST(ReadExtract, PrefixesBehindPrefixesStayBelowTheTarget) {
  Scratch dir;
  fs::create_directories(dir.Path("outside"));
  // The part before the bar is the link's own name and the part after it is the target, so this
  // entry makes d point at the outside directory.
  const std::string link = Writer().Header(EntryHead("LK", "d|" + dir.Path("outside"), 0x11FF)).Bytes();
  // Code 28 marks a name that would pass through the link, and code 40 a second stored name for a
  // target already taken. The tree lists a link by its bare name, so "d" is the link itself while
  // "d/" would be a real directory.
  struct Case {
    const char* label;
    std::vector<std::string> archives;  // extracted in one run, in this order
    int code;
    std::set<std::string> tree;  // the target afterwards (-x)
  } cases[] = {
      {"two prefixes", {Writer().File("C:/D:/x", "1").Bytes()}, 0, {"x"}},
      {"two prefixes with backslashes", {Writer().File("C:\\D:\\x", "1").Bytes()}, 0, {"x"}},
      {"a prefix behind ./", {Writer().File("./C:/x", "1").Bytes()}, 0, {"x"}},
      {"a prefix behind ..", {Writer().File("../C:/x", "1").Bytes()}, 0, {"x"}},
      {"a prefix behind a separator", {Writer().File("/C:/x", "1").Bytes()}, 0, {"x"}},
      {"a prefix behind a/..", {Writer().File("a/../C:/x", "1").Bytes()}, 0, {"x"}},
      {"a colon without a separator is part of the name", {Writer().File("a:b", "1").Bytes()}, 0, {"a:b"}},
      {"a directory named x:", {Writer().Dir("x:").File("x:y", "1").Bytes()}, 0, {"x:/", "x:y"}},
      {"a prefixed name below a directory of the target",
       {Writer().File("C:/D:/d/f", "1").Bytes()},
       0,
       {"d/", "d/f"}},
      {"a link of an earlier archive, then a name below it",
       {link, Writer().File("d/f", "1").Bytes()},
       28,
       {"d"}},
      {"a link of an earlier archive, then a prefixed name below it",
       {link, Writer().File("C:/D:/d/f", "1").Bytes()},
       28,
       {"d"}},
      {"a link of an earlier archive, then a prefix behind ./",
       {link, Writer().File("./C:/d/f", "1").Bytes()},
       28,
       {"d"}},
      // Another entry for the link's name is the second of two stored names for one target.
      {"a link of an earlier archive, then a directory over it",
       {link, Writer().Dir("C:/D:/d").Bytes()},
       40,
       {"d"}},
      {"a link of an earlier archive, then a file over it", {link, Writer().File("C:/d", "1").Bytes()}, 40, {"d"}},
  };
  for (const Case& c : cases) {
    std::string names;
    for (size_t i = 0; i < c.archives.size(); ++i) {
      // The archives of a case go into one comma-separated list, for example a0.zun,a1.zun. One
      // run has to process them all, since what is tested is how a later archive meets the link of
      // an earlier one.
      const std::string name = dir.Path(qovtest::Cat("a", std::to_string(i), ".zun"));
      // The stream is a temporary that closes at the end of the statement, so the bytes are on
      // disk before the tool runs. Truncation matters because later cases reuse the same file
      // names.
      std::ofstream(name, std::ios::binary | std::ios::trunc) << c.archives[i];
      names += (i == 0 ? "" : ",") + name;
    }
    // A link left by the previous case would change the result of the next one, so each case
    // starts with an empty target.
    fs::remove_all(dir.Path("out"));
    fs::create_directory(dir.Path("out"));
    RunResult x = RunTool({"-xf", names, "-R", dir.Path("out")});
    EXPECT_EQ(x.code, c.code) << c.label << "\n" << x.out;
    EXPECT_EQ(Tree(dir.Path("out")), c.tree) << c.label << "\n" << x.out;
    EXPECT_TRUE(Tree(dir.Path("outside")).empty()) << c.label;
    // Verify is given no target directory, so its 28 or 40 has to come from the entries read
    // during the run and not from the link that extraction just made.
    RunResult d = RunTool({"-df", names});
    EXPECT_EQ(d.code, c.code) << c.label << "\n" << d.out;
    // The cases with code 40 fail as collisions, which is a different report, so the message about
    // opening for writing is expected just for 28.
    if (c.code == 28) {
      EXPECT_NE(x.out.find("QOVZUN: could not open for writing"), std::string::npos) << c.label << "\n" << x.out;
      EXPECT_NE(d.out.find("QOVZUN: could not open for writing"), std::string::npos) << c.label << "\n" << d.out;
    }
  }
}

// Here the link is on disk before the run starts, unlike the links made by an earlier archive. The
// target of the link is watched for both new files and a changed mode.
TEST(ReadExtract, NeverWritesThroughASymbolicLink) {
  Scratch dir;
  fs::create_directories(dir.Path("outside"));
  // The mode is set explicitly so that it doesn't depend on the umask. The directory case carries
  // 0777, which would show up against 0755 if it were applied through the link.
  chmod(dir.Path("outside").c_str(), 0755);
  fs::create_directories(dir.Path("out"));
  // A relative link target is resolved from the directory holding the link, so ../outside seen
  // from out/ is the sibling directory made above.
  ASSERT_EQ(symlink("../outside", dir.Path("out/link").c_str()), 0);

  struct Case {
    const char* label;
    std::string archive;
  } cases[] = {
      {"file below a link", Writer().File("link/f", "x").Bytes()},
      {"directory that is a link", Writer().Dir("link", 040777).Bytes()},
      {"deep below a link", Writer().File("link/sub/f", "x").Bytes()},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.Path("a.zun"), std::ios::binary | std::ios::trunc) << c.archive;
    RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
    EXPECT_EQ(r.code, 28) << c.label << "\n" << r.out;
    // The message is matched up to "link" because all three stored names begin with it: link/f,
    // link and link/sub/f.
    EXPECT_NE(r.out.find("QOVZUN: could not open for writing link"), std::string::npos) << r.out;
    EXPECT_TRUE(Tree(dir.Path("outside")).empty()) << c.label;
    EXPECT_EQ(Mode(dir.Path("outside")), 0755u) << c.label;
    // The link must still be there as a link: replacing it with a real directory would give
    // "link/" and more names below it.
    EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"link"})) << c.label;
  }
}

// The attributes of a directory have to be applied even when the run stops at a damaged file
// inside it. The directory exists beforehand with another mode, so a skipped step is visible.
TEST(ReadExtract, ExistingDirectoryModesAreAppliedOnFailure) {
  Scratch dir;
  fs::create_directories(dir.Path("out/d"));
  chmod(dir.Path("out/d").c_str(), 0755);
  Writer w;
  w.Dir("d", 040750, 1500000000);
  // The checksum 7 doesn't fit the data abc, which makes this entry fail after the directory entry
  // has already been read.
  w.Header(EntryHead("RG", "d/f", 0100644, 3)).Block("UE", "abc").Checksum(7);
  w.Save(dir.Path("a.zun"));

  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 12) << r.out;
  EXPECT_EQ(Mode(dir.Path("out/d")), 0750u);
  // Creating or removing a file in a directory changes its modification time. The stored date
  // therefore survives only if it is set after the work on d/f has ended.
  EXPECT_EQ(MTime(dir.Path("out/d")), 1500000000);
  // The file with the bad checksum leaves nothing behind, neither under its own name nor under a
  // temporary one.
  EXPECT_TRUE(Tree(dir.Path("out/d")).empty());

  // With -h an existing directory keeps its mode whatever happens.
  chmod(dir.Path("out/d").c_str(), 0755);
  r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out"), "-h"});
  EXPECT_EQ(r.code, 12) << r.out;
  EXPECT_EQ(Mode(dir.Path("out/d")), 0755u);
}

TEST(ReadExtract, RegularEntryWithDirectoryBitsKeepsItsData) {
  Scratch dir;
  Writer w;
  // The mode 0x41ED is 040755 in octal, so its type bits say directory while the entry type is RG.
  // The entry type decides, and the five data bytes must be read and written as a file.
  w.Header(EntryHead("RG", "r", 0x41ED, 5)).Stored("hello");
  // The signed manifest (same bits, its own name) is not extracted.
  w.Header(EntryHead("RG", "SIGNATURE.VKM", 0x4180, 4)).Stored("text");
  w.Save(dir.Path("a.zun"));
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"r"}));
  EXPECT_EQ(ReadFile(dir.Path("out/r")), "hello");

  // A damaged one is found too.
  Writer bad;
  // If the directory bits made verify pass over the data, the wrong checksum 1 would go unnoticed
  // and the code would be 0 instead of 12.
  bad.Header(EntryHead("RG", "r", 0x41ED, 5)).Block("UE", "hello").Checksum(1);
  bad.Save(dir.Path("b.zun"));
  EXPECT_EQ(RunTool({"-df", dir.Path("b.zun")}).code, 12);
}

// Two different stored names that reduce to one target are a collision: the first one stays and
// the run ends with 40. The same stored name coming again is an update and replaces the earlier
// file.
TEST(ReadExtract, LowerAndFlatReportCollisionsAndKeepTheManifest) {
  Scratch dir;
  Writer w;
  // x/f again: a newer copy of the same stored name replaces it, also under -flat.
  w.File("A.TXT", "first").File("a.txt", "second").File("x/f", "xf").File("y/f", "yf").File("x/f", "xf2");
  w.Header(EntryHead("RG", "SIGNATURE.VKM", 0x4180, 4)).Stored("text");
  w.Save(dir.Path("a.zun"));

  // With -lower, A.TXT and a.txt both lead to a.txt, so the second is refused. x/f and y/f stay
  // apart because their directories are kept.
  RunResult lower = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("low"), "-lower"});
  EXPECT_EQ(lower.code, 40) << lower.out;
  EXPECT_NE(lower.out.find("a.txt was extracted before"), std::string::npos) << lower.out;
  EXPECT_NE(lower.out.find("QOVZUN: not all files could be extracted"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.Path("low/a.txt")), "first");
  EXPECT_EQ(Tree(dir.Path("low")), (std::set<std::string>{"a.txt", "x/", "x/f", "y/", "y/f"}));

  // With -flat the last three entries all lead to f. x/f writes xf, y/f is refused as another
  // name, and the second x/f replaces the content with xf2. A.TXT and a.txt remain two files since
  // -flat doesn't change case.
  RunResult flat = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("flat"), "-flat"});
  EXPECT_EQ(flat.code, 40) << flat.out;
  EXPECT_NE(flat.out.find("f was extracted before"), std::string::npos) << flat.out;
  EXPECT_EQ(ReadFile(dir.Path("flat/f")), "xf2");
  EXPECT_EQ(ReadFile(dir.Path("low/x/f")), "xf2");
  EXPECT_EQ(Tree(dir.Path("flat")), (std::set<std::string>{"A.TXT", "a.txt", "f"}));

  // A link entry over a file written before is refused the same way, by verify too, with the same
  // code.
  Writer over;
  // The entry has the same name as the file, but it is a link entry. Matching names alone don't
  // make it an update.
  over.File("f", "data").Header(EntryHead("LK", "f|/etc/passwd", 0x11FF));
  over.Save(dir.Path("over.zun"));
  RunResult overX = RunTool({"-xf", dir.Path("over.zun"), "-R", dir.Path("over")});
  // Verify has no files on disk to compare with, so it must keep track of the names it has tested
  // to reach the same code 40.
  RunResult overD = RunTool({"-df", dir.Path("over.zun")});
  EXPECT_EQ(overX.code, 40) << overX.out;
  EXPECT_EQ(overD.code, 40) << overD.out;
  EXPECT_NE(overD.out.find("f was tested before from another entry (f); f is not tested"), std::string::npos)
      << overD.out;
  EXPECT_NE(overD.out.find("QOVZUN: not all files could be tested"), std::string::npos) << overD.out;
  // Had the link replaced the file, this read would follow it and return other content than data.
  EXPECT_EQ(ReadFile(dir.Path("over/f")), "data");

  // The manifest is still recognised under -lower: -manifest gets it.
  RunResult manifest =
      RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("m"), "-lower", "-manifest", "m.txt", "m.txt"});
  EXPECT_EQ(ReadFile(dir.Path("m/m.txt")), "text") << manifest.out;
}

TEST(ReadExtract, ModesDatesAndSetIdBits) {
  Scratch dir;
  // The columns plain and keep hold the expected permission bits without and with -xkeepsbit. They
  // differ just for suid, where 04755 loses its set-id bit and becomes 0755. The dates cross both
  // 32-bit limits: 4102444800 is above 2147483647, and 5000000000 is above 4294967295.
  struct Row {
    const char* name;
    uint32_t mode;
    uint64_t date;
    unsigned plain;
    unsigned keep;
  } rows[] = {
      {"m400", 0100400, 1, 0400, 0400},
      {"m640", 0100640, 315532800, 0640, 0640},
      {"m777", 0100777, 2000000000, 0777, 0777},
      {"suid", 0104755, 4102444800ull, 0755, 04755},  // 2100-01-01
      {"far", 0100600, 5000000000ull, 0600, 0600},    // beyond 32 bits
  };
  Writer w;
  for (const Row& row : rows) w.File(row.name, "data", row.mode, row.date);
  w.Dir("dir", 041755, 1234567890);
  w.Save(dir.Path("a.zun"));

  RunResult plain = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("p")});
  RunResult keep = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("k"), "-xkeepsbit"});
  ASSERT_EQ(plain.code, 0) << plain.out;
  ASSERT_EQ(keep.code, 0) << keep.out;
  for (const Row& row : rows) {
    EXPECT_EQ(Mode(dir.Path(std::string("p/") + row.name)), row.plain) << row.name;
    EXPECT_EQ(Mode(dir.Path(std::string("k/") + row.name)), row.keep) << row.name;
    EXPECT_EQ(MTime(dir.Path(std::string("p/") + row.name)), static_cast<int64_t>(row.date)) << row.name;
  }
  // The sticky bit of a directory stays; set-id bits need -xkeepsbit.
  EXPECT_EQ(Mode(dir.Path("p/dir")), 01755u);
  EXPECT_EQ(Mode(dir.Path("k/dir")), 01755u);
  EXPECT_EQ(MTime(dir.Path("p/dir")), 1234567890);
  // Directories count as files here: five rows and one directory give 6.
  EXPECT_NE(plain.out.find("QOVZUN: 6 file(s) extracted"), std::string::npos) << plain.out;
}

// A chosen directory brings in everything below it, while entries not named, such as top, are
// passed over.
TEST(ReadExtract, SelectionByNamesAndDirectories) {
  Scratch dir;
  Writer()
      .File("top", "t")
      .Dir("d")
      .File("d/a", "a")
      .Dir("d/e")
      .File("d/e/b", "b")
      .File("other", "o")
      .Save(dir.Path("a.zun"));

  RunResult r = RunTool({"-xvf", dir.Path("a.zun"), "-R", dir.Path("out"), "d", "other"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"d/", "d/a", "d/e/", "d/e/b", "other"}));
  EXPECT_NE(r.out.find("x d/e/b\n"), std::string::npos) << r.out;
  // The five are d, d/a, d/e, d/e/b and other, so the directories below a chosen one are counted
  // too.
  EXPECT_NE(r.out.find("QOVZUN: 5 file(s) extracted"), std::string::npos) << r.out;

  // A name that matches nothing turns the result into 40, but the names that do match are still
  // extracted.
  RunResult missing = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("m"), "top", "nothere"});
  EXPECT_EQ(missing.code, 40) << missing.out;
  EXPECT_NE(missing.out.find("QOVZUN: not all files could be extracted"), std::string::npos);
  EXPECT_EQ(Tree(dir.Path("m")), (std::set<std::string>{"top"}));

  RunResult verify = RunTool({"-dvf", dir.Path("a.zun"), "nothere"});
  EXPECT_EQ(verify.code, 40) << verify.out;
  EXPECT_NE(verify.out.find("QOVZUN: not all files could be tested"), std::string::npos);
  EXPECT_NE(verify.out.find("QOVZUN: 0 file(s) tested"), std::string::npos);
}

TEST(ReadExtract, MoreOptions) {
  Scratch dir;
  // The absolute name lies inside the scratch directory, so writing to it as stored is harmless
  // and is removed with the rest.
  const std::string absolute = dir.Path("abs/f");
  Writer().File(absolute, "absolute").File("../up", "up").File("keep", "k").File("skip", "s").Save(dir.Path("A.ZUN"));

  // -xnopvalid: the names as stored (the user asked for it).
  RunResult raw = RunTool({"-xf", dir.Path("A.ZUN"), "-R", dir.Path("out"), "-xnopvalid"});
  EXPECT_EQ(raw.code, 0) << raw.out;
  EXPECT_EQ(ReadFile(absolute), "absolute");
  // Taken as stored, ../up is joined to out and lands one level above it, in the scratch
  // directory.
  EXPECT_EQ(ReadFile(dir.Path("up")), "up");

  // -A: the names to extract come from a file; -n: statistics; -g: the
  // archive name pattern matches without regard to case.
  WriteFile(dir.Path("names"), "# wanted\nkeep\n");
  // The archive was saved as A.ZUN and the pattern is a.z*, so it is found only because -g ignores
  // case.
  RunResult listed = RunTool({"-xnf", dir.Path("a.z*"), "-g", "-R", dir.Path("sel"), "-A", dir.Path("names")});
  EXPECT_EQ(listed.code, 0) << listed.out;
  EXPECT_EQ(Tree(dir.Path("sel")), (std::set<std::string>{"keep"}));
  EXPECT_NE(listed.out.find("Printing program statistics for QOVZUN..."), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Files processed: 1"), std::string::npos) << listed.out;
}

TEST(ReadExtract, VerifyWritesNothing) {
  Scratch dir;
  Writer().Dir("d").File("d/f", "abc").Save(dir.Path("a.zun"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Verify is run from inside the scratch directory, so a file written by mistake to the current
  // directory would appear in the tree checked at the end. It also makes the printed archive name
  // the plain a.zun.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  RunResult r = RunTool({"-dvf", "a.zun"});
  // The working directory belongs to the whole process, so it is restored before the checks, ahead
  // of later tests that rely on it.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: processing archive a.zun (version 2.01)\n"), std::string::npos);
  EXPECT_NE(r.out.find("d d/f\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: 2 file(s) tested"), std::string::npos) << r.out;
  EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"a.zun"}));
}

// Each archive goes through both commands, and both must give the listed code. A file name that
// reduces to nothing gives 28, a mode contradicting the entry type gives 10, and a directory named
// .. is accepted with 0.
TEST(ReadExtract, VerifyRefusesWhatExtractRefuses) {
  Scratch dir;
  struct Case {
    const char* label;
    std::string archive;
    int code;
  } const cases[] = {
      {"file named .", Writer().File(".", "x").Bytes(), 28},
      {"file named ..", Writer().File("..", "x").Bytes(), 28},
      {"file named a/..", Writer().File("a/..", "x").Bytes(), 28},
      {"directory with a file mode", Writer().Header(EntryHead("DR", "d", 0100755)).Bytes(), 10},
      {"link with a file mode", Writer().Header(EntryHead("LK", "l|t", 0100644)).Bytes(), 10},
      {"directory named ..", Writer().Dir("..", 040755).File("f", "x").Bytes(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(dir.Path("a.zun"), std::ios::binary | std::ios::trunc) << c.archive;
    // The target is removed so that an earlier case can't influence the extraction; verify needs
    // no such step.
    fs::remove_all(dir.Path("out"));
    RunResult x = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
    RunResult d = RunTool({"-df", dir.Path("a.zun")});
    EXPECT_EQ(x.code, c.code) << x.out;
    EXPECT_EQ(d.code, c.code) << d.out;
  }
}

TEST(ReadExtract, DirectoryEntryNeverChangesAFile) {
  // A plain file stands where the directory should go. The run must fail with 3, and neither the
  // content nor the mode may change: 0777 from the entry would replace 0640 if it were applied.
  Scratch dir;
  WriteFile(dir.Path("out/d"), "keep");
  chmod(dir.Path("out/d").c_str(), 0640);
  Writer().Dir("d", 040777).Save(dir.Path("a.zun"));
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(Mode(dir.Path("out/d")), 0640u);
  EXPECT_EQ(ReadFile(dir.Path("out/d")), "keep");
}

TEST(ReadExtract, FailedRenameIsAnErrorAndLeavesNoTemporaryFile) {
  Scratch dir;
  Writer().File("f", "abc").Save(dir.Path("a.zun"));
  // Putting a file inside out/f makes f a directory that isn't empty, and a file can't be renamed
  // over that. The failure thus comes at the last step, after the data has been written elsewhere.
  WriteFile(dir.Path("out/f/keep"), "k");
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 4) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: error writing to " + dir.Path("out/f")), std::string::npos) << r.out;
  // The tree is compared in full because a forgotten temporary file would have a name the test
  // can't predict.
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"f/", "f/keep"}));
}

TEST(ReadExtract, ForceReplacesAndLinksBecomeLinks) {
  Scratch dir;
  Writer w;
  w.File("f", "new");
  // A link entry with a target becomes a symbolic link; data stored with it
  // is checked and dropped.
  w.Header(EntryHead("LK", "l|target", 0x11FF, 6)).Stored("target");
  w.Save(dir.Path("a.zun"));
  WriteFile(dir.Path("out/f"), "old");
  // The target already holds an f with the content old, and -j lets the run replace it.
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out"), "-j"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.Path("out/f")), "new");
  struct stat st;
  // lstat looks at the link itself. Its target doesn't exist in out, so stat would fail here even
  // though the link is right.
  ASSERT_EQ(lstat(dir.Path("out/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(dir.Path("out/l")).string(), "target");

  // -flat and -lower change a link's own name, never its target.
  Writer named;
  named.Header(EntryHead("LK", "Dir/L|../Up/T", 0x11FF));
  named.Save(dir.Path("named.zun"));
  // Dir/L becomes L under -flat and dir/l under -lower, while ../Up/T has both separators and
  // capitals that either option would damage.
  const std::pair<const char*, const char*> renamed[] = {{"-flat", "L"}, {"-lower", "dir/l"}};
  for (const auto& [option, name] : renamed) {
    const std::string out = dir.Path(std::string("n") + option);
    RunResult r = RunTool({"-xf", dir.Path("named.zun"), "-R", out, option});
    EXPECT_EQ(r.code, 0) << option << "\n" << r.out;
    // This stops the test if the link is missing, since read_symlink throws for a path that isn't
    // a link.
    ASSERT_TRUE(fs::is_symlink(out + "/" + name)) << option << "\n" << r.out;
    EXPECT_EQ(fs::read_symlink(out + "/" + name).string(), "../Up/T") << option;
  }

  // A link entry without a target (named like a directory here) is written
  // as a file, never with the link's own all-set bits.
  Writer bare;
  // Without a bar in the name there is no link target, so d/ becomes an ordinary file d. Both
  // entries carry 0777 in their low bits, yet both files are expected with 0644.
  bare.Header(EntryHead("LK", "d/", 0x11FF)).Header(EntryHead("SC", "s", 0x11FF, 2)).Stored("sc");
  bare.Save(dir.Path("bare.zun"));
  RunResult plain = RunTool({"-xf", dir.Path("bare.zun"), "-R", dir.Path("bare")});
  EXPECT_EQ(plain.code, 0) << plain.out;
  EXPECT_EQ(Mode(dir.Path("bare/d")), 0644u);
  EXPECT_EQ(Mode(dir.Path("bare/s")), 0644u);
  EXPECT_EQ(ReadFile(dir.Path("bare/s")), "sc");

  // A link entry whose mode says regular file is refused before anything
  // is written.
  Writer bad;
  bad.Header(EntryHead("LK", "m", 0100644, 1)).Stored("x");
  bad.Save(dir.Path("b.zun"));
  RunResult refused = RunTool({"-xf", dir.Path("b.zun"), "-R", dir.Path("out2")});
  EXPECT_EQ(refused.code, 10) << refused.out;
  EXPECT_NE(refused.out.find("QOVZUN: file mode doesn't match file type for m"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Path("out2/m")));

  // So is a directory entry with a regular-file mode.
  Writer dr;
  dr.Header(EntryHead("DR", "d", 0100755));
  dr.Save(dir.Path("c.zun"));
  RunResult directory = RunTool({"-xf", dir.Path("c.zun"), "-R", dir.Path("out3")});
  EXPECT_EQ(directory.code, 10) << directory.out;
  EXPECT_FALSE(fs::exists(dir.Path("out3/d")));
}

TEST(ReadExtract, CountLineTotalsEveryArchive) {
  Scratch dir;
  Writer().File("a", "1").File("b", "2").Save(dir.Path("one.zun"));
  Writer().Dir("d").File("d/c", "3").Save(dir.Path("two.zun"));
  // Archive names may be separated by a space as well as by a comma.
  RunResult r = RunTool({"-xf", dir.Path("one.zun") + " " + dir.Path("two.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  // The count line appears after each archive and carries the total so far: 2 after one.zun, then
  // 4 after the two entries of two.zun.
  EXPECT_NE(r.out.find("QOVZUN: 2 file(s) extracted\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: 4 file(s) extracted\n"), std::string::npos) << r.out;

  // An archive that cannot be opened is reported and the run goes on.
  RunResult missing = RunTool({"-xf", dir.Path("nothere.zun") + " " + dir.Path("one.zun"), "-R", dir.Path("o2")});
  EXPECT_EQ(missing.code, 6) << missing.out;
  EXPECT_NE(missing.out.find("QOVZUN: error opening " + dir.Path("nothere.zun")), std::string::npos);
  // The archive that can't be opened still gets its count line, with 0, and the next one brings
  // the total to 2. Code 6 from the first stays the result of the run.
  EXPECT_NE(missing.out.find("QOVZUN: 0 file(s) extracted\n"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("QOVZUN: 2 file(s) extracted\n"), std::string::npos) << missing.out;
}

// The signed manifest is left out of a normal extraction and reported by no error. With -manifest
// it is written under the given name next to the other files.
TEST(ReadExtract, ManifestGoesToTheManifestFileOnly) {
  Scratch dir;
  Writer w;
  w.File("f", "abc");
  w.Header(EntryHead("RG", "SIGNATURE.VKM", 0x4180, 4)).Stored("text");
  w.Save(dir.Path("a.zun"));
  RunResult plain = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("p")});
  EXPECT_EQ(Tree(dir.Path("p")), (std::set<std::string>{"f"})) << plain.out;

  RunResult m = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("m"), "-manifest", "m.txt"});
  EXPECT_EQ(m.code, 0) << m.out;
  EXPECT_EQ(Tree(dir.Path("m")), (std::set<std::string>{"f", "m.txt"}));
  EXPECT_EQ(ReadFile(dir.Path("m/m.txt")), "text");
  // 0600 is the permission part of the stored mode 0x4180, which is 040600 in octal; its directory
  // bits have no effect on the file.
  EXPECT_EQ(Mode(dir.Path("m/m.txt")), 0600u);

  // A link left under the manifest file's name by an earlier archive of the
  // same run is replaced, never written through.
  WriteFile(dir.Path("victim"), "keep");
  // The mode 0640 differs from the manifest's 0600, so setting the mode through the link would be
  // noticed just as writing through it would.
  chmod(dir.Path("victim").c_str(), 0640);
  Writer().Header(EntryHead("LK", "m.txt|" + dir.Path("victim"), 0x11FF)).Save(dir.Path("l.zun"));
  RunResult linked =
      RunTool({"-xf", dir.Path("l.zun") + " " + dir.Path("a.zun"), "-R", dir.Path("l"), "-manifest", "m.txt"});
  EXPECT_EQ(linked.code, 0) << linked.out;
  EXPECT_EQ(ReadFile(dir.Path("victim")), "keep");
  EXPECT_EQ(Mode(dir.Path("victim")), 0640u);
  EXPECT_FALSE(fs::is_symlink(dir.Path("l/m.txt")));
  EXPECT_EQ(ReadFile(dir.Path("l/m.txt")), "text");
  EXPECT_EQ(Tree(dir.Path("l")), (std::set<std::string>{"f", "m.txt"}));
}

// Backup archives carry Windows backup streams; only the data stream is
// written. The next archive of the same run is read as the normal archive
// it is.
TEST(ReadExtract, BackupArchiveThenNormalArchive) {
  Scratch dir;
  // One stream is a 20-byte header followed by name and payload: id in 4 bytes, 4 zero bytes,
  // payload size in 8 and name length in 4. The stream with hello backup thus takes 20 + 12 = 32
  // bytes.
  auto stream = [](uint32_t id, const std::string& name16, const std::string& payload) {
    std::string s;
    zunfix::Le(s, id, 4);
    zunfix::Le(s, 0, 4);
    zunfix::Le(s, payload.size(), 8);
    zunfix::Le(s, name16.size(), 4);
    return s + name16 + payload;
  };
  // The data stream, id 1, sits between two others, so the reader must skip 40 payload bytes
  // before it and a named stream after it. The expected file holds hello backup alone.
  std::string data = stream(3, "", std::string(40, 's')) + stream(1, "", "hello backup") +
                     stream(4, std::string(":x\0\0", 4), "alternate");
  const uint64_t seconds = 1600000000;
  // Backup archives store dates as Windows file times, counted in units of 100 nanoseconds from
  // 1601. 11644473600 is the number of seconds between 1601 and 1970.
  const uint64_t fileTime = (seconds + 11644473600ull) * 10000000ull;
  Writer backup(std::string("ZUN\0", 4));
  Head h = EntryHead("RG", "b.txt", 0x8180, data.size());
  h.date = fileTime;
  backup.Header(h).Stored(data);
  // Sparse blocks name the offset of their bytes.
  std::string offset;
  zunfix::Le(offset, 4, 8);
  // The offset is 4 and the first stream ends at 2, so the gap is filled with two zero bytes and
  // the file becomes ab, two zeros, SP. The payload short has 5 bytes, fewer than the 8 of an
  // offset, and adds nothing.
  std::string sparse = stream(1, "", "ab") + stream(9, "", offset + "SP") + stream(9, "", "short");
  Head hs = EntryHead("RG", "s.txt", 0x8180, sparse.size());
  hs.date = fileTime;
  backup.Header(hs).Stored(sparse);
  backup.Save(dir.Path("b.zun"));
  Writer().File("n.txt", "normal", 0100644, 1700000000).Save(dir.Path("n.zun"));

  RunResult r = RunTool({"-xf", dir.Path("b.zun") + "," + dir.Path("n.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("(version 2.01 backup)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("n.zun (version 2.01)\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(dir.Path("out/b.txt")), "hello backup");
  EXPECT_EQ(MTime(dir.Path("out/b.txt")), static_cast<int64_t>(seconds));
  EXPECT_EQ(ReadFile(dir.Path("out/s.txt")), std::string("ab\0\0SP", 6));
  EXPECT_EQ(ReadFile(dir.Path("out/n.txt")), "normal");
  // If the backup setting carried over from the first archive, this date in seconds would be read
  // as a file time and come out wrong.
  EXPECT_EQ(MTime(dir.Path("out/n.txt")), 1700000000);

  // A backup stream cut inside its header is damage.
  Writer cut(std::string("ZUN\0", 4));
  // The three streams take 60, 32 and 33 bytes. Cutting 30 from the end leaves 3 bytes of the last
  // header, after a data stream that is complete.
  std::string partial = data.substr(0, data.size() - 30);
  Head hc = EntryHead("RG", "c.txt", 0x8180, partial.size());
  hc.date = fileTime;
  cut.Header(hc).Stored(partial);
  cut.Save(dir.Path("c.zun"));
  RunResult damaged = RunTool({"-xf", dir.Path("c.zun"), "-R", dir.Path("out2")});
  EXPECT_EQ(damaged.code, 12) << damaged.out;
  // Although the data stream was whole, the damage behind it means that no file may be left.
  EXPECT_TRUE(Tree(dir.Path("out2")).empty());
}

TEST(ReadExtract, OldFormatArchivesGoToTheLegacyEngineOnce) {
  Scratch dir;
  WriteFile(dir.Path("o1.zun"), "not a version-2 archive");
  WriteFile(dir.Path("o2.zun"), "neither is this one");
  const std::string list = dir.Path("o1.zun") + "," + dir.Path("o2.zun");
  for (const char* command : {"-xf", "-tf", "-df"}) {
    // Verify takes no target directory, so -R is passed just to the other two commands.
    RunResult r =
        std::string(command) == "-df" ? RunTool({command, list}) : RunTool({command, list, "-R", dir.Path("out")});
    // Each old archive is handed to the legacy engine on its own, once: its
    // report appears once per archive and its failure code stays.
    size_t reports = 0;
    for (size_t at = r.out.find("format error in header\n"); at != std::string::npos;
         at = r.out.find("format error in header\n", at + 1))
      ++reports;
    // A list handed over as a whole for each of its archives would give more than two reports, and
    // one that stopped after the first failure would give one.
    EXPECT_EQ(reports, 2u) << command << "\n" << r.out;
    EXPECT_EQ(r.code, 12) << command << "\n" << r.out;
  }
  // With -s no free-space report of the tool follows a legacy hand-over; the
  // legacy engine reports what its own archive needs.
  Writer().File("f", std::string(5000, 'x')).Save(dir.Path("new.zun"));
  // The old archive comes first, so the hand-over has happened by the time the tool reaches
  // new.zun and its 5000 bytes.
  RunResult space = RunTool({"-tsf", dir.Path("o1.zun") + "," + dir.Path("new.zun")});
  EXPECT_NE(space.out.find(" f\n"), std::string::npos) << space.out;
  // Equal first and last positions mean the text occurs at most once. The next check fails if it
  // is absent, so together they require exactly one report, printed before the tool starts on its
  // own archive.
  EXPECT_EQ(space.out.find("The extraction"), space.out.rfind("The extraction")) << space.out;
  EXPECT_LT(space.out.rfind("The extraction"), space.out.find("processing archive")) << space.out;
}

}  // namespace
