// Listing lines, the free-space report with a stand-in for the volume
// queries, and merging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>
#include <string>

#include "app_context.h"
#include "command.h"
#include "free_space.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Head;
using zunfix::Writer;

namespace {

// Runs the command through popen and returns what it printed, with trailing newlines cut so the
// text can sit inside a line. A popen that fails gives an empty string. Output longer than the
// buffer is joined piece by piece.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The listing line as the format describes it, the date from date(1).
std::string ExpectedLine(const std::string& zone, uint32_t mode, uint64_t size, int64_t date, const std::string& name) {
  // Ten columns, of which the first four can change: group and other permissions stay dashes
  // whatever the mode says. So 040755 gives "drwx------" and 0100644 gives "-rw-------".
  std::string letters = "----------";
  if ((mode & 0xF000) == 0x4000) letters[0] = 'd';
  if ((mode & 0xF000) == 0x1000) letters[0] = 'l';
  if (mode & 0x100) letters[1] = 'r';
  if (mode & 0x80) letters[2] = 'w';
  if (mode & 0x40) letters[3] = 'x';
  // The zone is set for the date command alone, in its own process, so the expected text does not
  // depend on what this process has cached about its time zone.
  std::string dateText = Shell("TZ=" + zone + " date -d @" + std::to_string(date) + " '+%d %b %Y %H:%M'");
  char line[512];
  // The size follows the letters directly, right-aligned in 12 columns: 5 becomes eleven spaces
  // and the digit. A double holds the sizes used here exactly.
  std::snprintf(line, sizeof line, "%s%12.0f %20s %s", letters.c_str(), static_cast<double>(size), dateText.c_str(),
                name.c_str());
  return line;
}

TEST(ReadList, LinesMatchDateInSeveralZones) {
  Scratch dir;
  // The rows cover the edges: date 0, a date shortly before 2^31 seconds (2145916800), one beyond
  // it (4102444800), and a size that does not fit into 32 bits.
  struct Row {
    std::string name;
    uint32_t mode;
    uint64_t size;
    int64_t date;
  } rows[] = {
      {"empty", 0100644, 0, 0},           {"five", 0100600, 5, 1700000000},
      {"dir", 040755, 0, 1234567890},     {"exe", 0100755, 70000, 2145916800},
      {"future", 0100444, 1, 4102444800}, {"big", 0100644, (1ull << 32) + 7, 1600000000},
  };
  Writer w;
  for (const Row& row : rows) {
    Head h;
    h.type = (row.mode & 0xF000) == 0x4000 ? "DR" : "RG";
    h.name = row.name;
    h.mode = row.mode;
    // The size is split over two header fields: (1 << 32) + 7 is written as 7 here and 1 in
    // size_high. A listing that ignored the high part would show 7.
    h.size_low = row.size & 0xFFFFFFFFu;
    h.size_high = static_cast<uint32_t>(row.size >> 32);
    h.date = static_cast<uint64_t>(row.date);
    w.Header(h);
    // Listing decodes nothing: a compressed block stands for data of any size (stored blocks
    // would have to carry all of it).
    if (row.size != 0 && h.type == "RG")
      w.Block(row.size < 100 ? "UE" : "ED", std::string(row.size < 100 ? row.size : 1, 'x')).Checksum(0);
  }
  w.Save(dir.Path("a.zun"));

  const char* saved = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves just to tell an unset TZ from an empty one.
  std::string savedZone = saved ? saved : "";
  // Besides whole hours the zones bring in half-hour offsets (Kolkata) and a half-hour daylight
  // saving shift (Lord Howe).
  for (std::string zone : {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"}) {
    setenv("TZ", zone.c_str(), 1);
    // The tool runs in this same process, and localtime_r need not look at TZ again by itself, so
    // the new zone has to be loaded before the listing.
    tzset();
    RunResult r = RunTool({"-tvf", dir.Path("a.zun")});
    EXPECT_EQ(r.code, 0) << r.out;
    for (const Row& row : rows)
      EXPECT_NE(r.out.find(ExpectedLine(zone, row.mode, row.size, row.date, row.name) + "\n"), std::string::npos)
          << zone << " " << row.name << "\n"
          << r.out << "\nwant: " << ExpectedLine(zone, row.mode, row.size, row.date, row.name);
  }
  if (saved)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ReadList, SelectionAndManifestAreListed) {
  Scratch dir;
  Writer w;
  w.File("a", "1").Dir("d").File("d/b", "2").File("c", "3");
  // The manifest keeps the default type "RG" although its mode 0x4180 (octal 040600) carries the
  // directory bit. The stored size 4 matches the data "text".
  Head m;
  m.name = "SIGNATURE.VKM";
  m.mode = 0x4180;
  m.size_low = 4;
  w.Header(m).Stored("text");
  w.Save(dir.Path("a.zun"));

  RunResult all = RunTool({"-tf", dir.Path("a.zun")});
  EXPECT_EQ(all.code, 0) << all.out;
  // The leading space and the newline pin down the whole name: " a\n" is not satisfied by a path
  // that merely ends in a.
  for (const char* name : {" a\n", " d\n", " d/b\n", " c\n", " SIGNATURE.VKM\n"})
    EXPECT_NE(all.out.find(name), std::string::npos) << name << all.out;

  // Naming the directory also selects what lies below it, while its neighbours a and c drop out.
  RunResult some = RunTool({"-tf", dir.Path("a.zun"), "d"});
  EXPECT_NE(some.out.find(" d/b\n"), std::string::npos) << some.out;
  EXPECT_EQ(some.out.find(" a\n"), std::string::npos) << some.out;
  EXPECT_EQ(some.out.find(" c\n"), std::string::npos) << some.out;
}

// ---- free-space report ----

class FreeSpace : public ::testing::Test {
 protected:
  // The options and the exit code live in the global context. It is built anew for each test, so
  // that a code 30 from one report does not show up in the next test.
  void SetUp() override {
    DestroyAppContext();
    GetAppContext();
  }
  void TearDown() override { DestroyAppContext(); }

  // Builds queries that need no real volume: every path has the same free space, and every pair of
  // paths gets the same answer about sharing a volume. If asked is given, it collects the queried
  // paths and must outlive the queries.
  static SpaceQueries Fixed(double freeBytes, std::vector<std::string>* asked = nullptr, bool oneVolume = false) {
    SpaceQueries q;
    q.freeSpace = [freeBytes, asked](const std::string& path) {
      if (asked) asked->push_back(path);
      return freeBytes;
    };
    q.sameVolume = [oneVolume](const std::string&, const std::string&) { return oneVolume; };
    return q;
  }
};

TEST_F(FreeSpace, NothingNeededForEmptyFiles) {
  Scratch dir;
  // The options keep a bare pointer into this string, so it must be a named variable that lives as
  // long as the report is used.
  std::string base = dir.Path();
  GetOptions()->extractDir = base.c_str();
  // Zero free bytes are still enough when nothing is needed, hence exit code 0 below.
  CSpaceInfo info(FrontToolContext(), Fixed(0));
  info.AddEntry("empty", 0);
  EXPECT_EQ(info.GetText(),
            "\nThe extraction does not require free disk space (maybe\n"
            "the extraction will only overwrite existing files of\n"
            "greater or equal size or the uncompressed size of each\n"
            "file in the archive is zero).");
  EXPECT_EQ(GetAppContext()->exitCode, 0u);
}

// A file that replaces an existing one is written in full beside it; the old
// file's space comes back only after the rename, for the entries after it.
TEST_F(FreeSpace, ReplacedFilesStayUntilTheNewOneIsWritten) {
  Scratch dir;
  WriteFile(dir.Path("f"), std::string(10240, 'x'));
  std::string base = dir.Path();
  GetOptions()->extractDir = base.c_str();
  // With no free space the whole 2048 bytes are missing, although the old file of 10240 bytes is
  // larger than the new one.
  CSpaceInfo alone(FrontToolContext(), Fixed(0));
  alone.AddEntry("f", 2048);
  ASSERT_EQ(alone.Records().size(), 1u);
  EXPECT_EQ(alone.Records()[0].bytes, 2048.0);
  EXPECT_EQ(alone.GetText(), "\nThere is free space missing... \n\t              2 KB in " + base);
  EXPECT_EQ(GetAppContext()->exitCode, 30u);

  // The running need goes 2048, then 2048 - 10240 = -8192 after the replacement, -4096 after new
  // and +4096 after more. The record keeps the highest value, 4096, not the last or the sum.
  CSpaceInfo then(FrontToolContext(), Fixed(1e12));
  then.AddEntry("f", 2048);     // needs 2 KB, then frees 8 KB
  then.AddEntry("new", 4096);   // fits into what f gave back
  then.AddEntry("more", 8192);  // the most at one time: 4 KB
  ASSERT_EQ(then.Records().size(), 1u);
  EXPECT_EQ(then.Records()[0].bytes, 4096.0);
}

TEST_F(FreeSpace, NeedsAddUpPerDirectory) {
  Scratch dir;
  fs::create_directories(dir.Path("sub"));
  std::string base = dir.Path();
  GetOptions()->extractDir = base.c_str();
  std::vector<std::string> asked;
  CSpaceInfo info(FrontToolContext(), Fixed(1e12, &asked));
  info.AddEntry("one", 1024);
  info.AddEntry("two", 1024);
  info.AddEntry("sub/deeper/missing/three", 10240);  // counted where it exists: sub
  ASSERT_EQ(info.Records().size(), 2u);
  EXPECT_EQ(info.Records()[0].directory, base);
  EXPECT_EQ(info.Records()[1].directory, base + "/sub");
  EXPECT_EQ(info.GetText(), "\nThe extraction requires approximately...\n\t              2 KB in " + base +
                                "\n\t             10 KB in " + base + "/sub");
  // Three entries lead to two queries, one per record and in record order: one and two share the
  // answer for the base directory.
  EXPECT_EQ(asked, (std::vector<std::string>{base, base + "/sub"}));
  EXPECT_EQ(GetAppContext()->exitCode, 0u);

  // Nested directories on one volume share one record.
  CSpaceInfo merged(FrontToolContext(), Fixed(1e12, nullptr, true));
  merged.AddEntry("one", 1024);
  merged.AddEntry("sub/three", 10240);
  ASSERT_EQ(merged.Records().size(), 1u);
  EXPECT_EQ(merged.Records()[0].bytes, 11264.0);
}

TEST_F(FreeSpace, MissingSpaceIsReportedWithCode30) {
  Scratch dir;
  WriteFile(dir.Path("old"), std::string(1024, 'x'));
  std::string base = dir.Path();
  GetOptions()->extractDir = base.c_str();
  CSpaceInfo info(FrontToolContext(), Fixed(1000));
  info.AddEntry("old", 1024 + 3072);  // written beside the old 1024 bytes: needs 4096
  // 4096 needed less 1000 free leaves 3096 bytes, about 3.02 KB, which is printed as 3.
  EXPECT_EQ(info.GetText(), "\nThere is free space missing... \n\t              3 KB in " + base);
  EXPECT_EQ(GetAppContext()->exitCode, 30u);
}

TEST_F(FreeSpace, CurrentDirectoryIsNamed) {
  Scratch dir;
  char cwd[4096];
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before the comparisons.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  GetOptions()->extractDir = nullptr;
  CSpaceInfo info(FrontToolContext(), Fixed(1e12));
  info.AddEntry("../../x", 4096);  // normalised like extraction: ./x
  // The text has to be fetched before changing back, since it names the directory that is current
  // at that moment.
  std::string text = info.GetText();
  ASSERT_EQ(chdir(cwd), 0);
  char real[4096];
  // The report shows the path with symbolic links resolved, which can differ from the name the
  // scratch directory was created under.
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  EXPECT_EQ(text, std::string("\nThe extraction requires approximately...\n\t              4 KB in ") + real);
}

// The current directory is written out up to 260 characters; a longer one is
// named in words.
TEST_F(FreeSpace, LongCurrentDirectoryIsNamedInWords) {
  Scratch dir;
  char real[4096];
  ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
  // The lengths below must count the resolved path, because that is the name the report prints.
  const std::string base = real;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  GetOptions()->extractDir = nullptr;
  struct Case {
    size_t length;
    bool named;
  };
  for (const Case& c : {Case{260, true}, Case{261, false}}) {
    // Leaves room for at least one letter after the slash, and keeps the unsigned subtraction in
    // the next line from wrapping.
    ASSERT_LT(base.size() + 1, c.length);
    // Pads the path to the exact length: a base of 20 characters gets a slash and 239 letters for
    // 260, and 240 letters for 261.
    const std::string deep = base + "/" + std::string(c.length - base.size() - 1, 'd');
    ASSERT_EQ(deep.size(), c.length);
    fs::create_directory(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    CSpaceInfo info(FrontToolContext(), Fixed(1e12));
    info.AddEntry("x", 4096);
    std::string text = info.GetText();
    // Going back before the check means a failed comparison cannot leave later tests inside a
    // directory that is about to be removed.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(text, "\nThe extraction requires approximately...\n\t              4 KB in " +
                        (c.named ? deep : std::string("the current directory")))
        << c.length;
  }
}

TEST(ReadList, FreeSpaceReportThroughTheCommand) {
  Scratch dir;
  Writer().File("f", std::string(5000, 'x')).Save(dir.Path("a.zun"));
  fs::create_directory(dir.Path("out"));
  RunResult r = RunTool({"-tsf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  // 5000 bytes are about 4.88 KB and appear as 5, so the figure is rounded to the nearest KB
  // rather than cut.
  EXPECT_NE(r.out.find("The extraction requires approximately...\n\t              5 KB in " + dir.Path("out")),
            std::string::npos)
      << r.out;
}

// ---- merge ----

TEST(ReadMerge, AppendsTheSourceEntries) {
  Scratch dir;
  Writer().File("s1", "source one").Dir("sd").File("sd/s2", "two").Save(dir.Path("src.zun"));
  Writer().File("t1", "target").Save(dir.Path("dst.zun"));
  std::string before = ReadFile(dir.Path("dst.zun"));
  std::string source = ReadFile(dir.Path("src.zun"));

  // Both archive names travel in one argument, separated by a space, source first and target
  // second.
  RunResult r = RunTool({"-mf", dir.Path("src.zun") + " " + dir.Path("dst.zun")});
  EXPECT_EQ(r.code, 0) << r.out;
  // The first 8 bytes of an archive are its magic and version. The target already has its own, so
  // the merge appends the source from byte 8 on, unchanged.
  EXPECT_EQ(ReadFile(dir.Path("dst.zun")), before + source.substr(8));

  RunResult x = RunTool({"-xf", dir.Path("dst.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(x.code, 0) << x.out;
  EXPECT_EQ(Tree(dir.Path("out")), (std::set<std::string>{"t1", "s1", "sd/", "sd/s2"}));
  EXPECT_EQ(ReadFile(dir.Path("out/sd/s2")), "two");

  // Into itself, by its name, through a symbolic link and through a hard
  // link: the entries it had are copied once.
  fs::create_symlink(dir.Path("src.zun"), dir.Path("sym.zun"));
  fs::create_hard_link(dir.Path("src.zun"), dir.Path("hard.zun"));
  // In this loop src.zun is the target each time, so it grows from round to round: its 3 entries
  // become 6, then 12, then 24. The expected bytes are doubled in step, without the 8-byte start.
  std::string self = source;
  for (const char* other : {"src.zun", "sym.zun", "hard.zun"}) {
    RunResult m = RunTool({"-mf", dir.Path(other) + " " + dir.Path("src.zun")});
    EXPECT_EQ(m.code, 0) << other << "\n" << m.out;
    self += self.substr(8);
    EXPECT_EQ(ReadFile(dir.Path("src.zun")), self) << other;
  }
}

// Bytes another writer adds to the source while it is merged are never
// copied: the target gets the source as it was read, or nothing.
TEST(ReadMerge, SourceGrowingMeanwhileIsNotCopiedTorn) {
  Scratch dir;
  std::string big;
  // 256 KiB of data, four stored chunks, give the other thread time to append while the merge is
  // reading.
  for (int i = 0; i < 64; ++i) big += std::string(4096, static_cast<char>('a' + i % 26));
  // Whether the two overlap is a matter of timing, so the attempt is repeated, with both archives
  // written afresh each round.
  for (int round = 0; round < 24; ++round) {
    Writer().File("big", big).File("small", "s").Save(dir.Path("src.zun"));
    Writer().File("t1", "target").Save(dir.Path("dst.zun"));
    const std::string source = ReadFile(dir.Path("src.zun"));
    const std::string before = ReadFile(dir.Path("dst.zun"));
    std::atomic<bool> stop{false};
    std::thread grower([&] {
      // A header of an entry whose data never comes, written again and again.
      const std::string torn = Writer().File("late", std::string(1000, 'x')).Bytes().substr(8, 60);
      // The 60 bytes of torn are a 39-byte entry header, a 6-byte block header claiming 1000
      // bytes, and the first 15 of those.
      while (!stop.load()) {
        // The temporary stream is closed at the end of the statement, so each piece reaches the
        // file at once instead of waiting in a buffer.
        std::ofstream(dir.Path("src.zun"), std::ios::binary | std::ios::app) << torn;
        std::this_thread::yield();
      }
    });
    RunResult m = RunTool({"-mf", dir.Path("src.zun") + " " + dir.Path("dst.zun")});
    stop = true;
    // The thread uses locals of this round by reference and must have ended before they go away.
    grower.join();
    const std::string after = ReadFile(dir.Path("dst.zun"));
    // Compared inside EXPECT_TRUE, so a failure does not print archives of this size.
    EXPECT_TRUE(after == before || after == before + source.substr(8)) << m.out;
    // The exit code must agree with the outcome: an untouched target goes with an error, a changed
    // one with success.
    EXPECT_EQ(after == before, m.code != 0) << m.out;
  }
}

TEST(ReadMerge, RefusalsLeaveTheTargetAsItWas) {
  Scratch dir;
  Writer().File("t1", "target").Save(dir.Path("dst.zun"));
  const std::string before = ReadFile(dir.Path("dst.zun"));
  WriteFile(dir.Path("text.zun"), "this is not an archive at all");
  Writer("ZUN ", "2.00").File("old", "x").Save(dir.Path("v200.zun"));
  // The explicit length 4 keeps the NUL in the magic. Without it the string would end after three
  // characters and shift all bytes that follow.
  Writer(std::string("ZUN\0", 4)).File("b", "x").Save(dir.Path("backup.zun"));
  {
    Writer w;
    // An ordinary entry comes first, so the manifest is met only after reading past it.
    w.File("f", "x");
    Head m;
    m.name = "SIGNATURE.VKM";
    m.mode = 0x4180;
    m.size_low = 4;
    w.Header(m).Stored("text");
    w.Save(dir.Path("signed.zun"));
  }
  {
    // The last 100 bytes are the 4-byte checksum and 96 of the 500 data bytes, while the block
    // header still claims all 500.
    std::string b = Writer().File("f", std::string(500, 'f')).Bytes();
    WriteFile(dir.Path("cut.zun"), b.substr(0, b.size() - 100));
  }

  struct Case {
    const char* source;
    int code;
    const char* message;
  } cases[] = {
      {"text.zun", 100, "QOVZUN: invalid archive "},
      {"v200.zun", 100, "must not be merged"},
      {"backup.zun", 100, "must not be merged"},
      {"signed.zun", 53, "QOVZUN: signed archives must not be merged (error 53). "},
      {"cut.zun", 5, "QOVZUN: error reading from "},
  };
  for (const Case& c : cases) {
    RunResult r = RunTool({"-mf", dir.Path(c.source) + " " + dir.Path("dst.zun")});
    EXPECT_EQ(r.code, c.code) << c.source << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.source << "\n" << r.out;
    // Checked after every case, so a refusal that had already written something is tied to the
    // source that caused it.
    EXPECT_EQ(ReadFile(dir.Path("dst.zun")), before) << c.source;
  }

  // The target is checked as well.
  RunResult signedTarget = RunTool({"-mf", dir.Path("dst.zun") + " " + dir.Path("signed.zun")});
  EXPECT_EQ(signedTarget.code, 53) << signedTarget.out;

  // One name and three names: both sides of the required two.
  for (std::string names :
       {dir.Path("dst.zun"), dir.Path("dst.zun") + " " + dir.Path("dst.zun") + " " + dir.Path("dst.zun")}) {
    RunResult r = RunTool({"-mf", names});
    EXPECT_EQ(r.code, 100) << r.out;
    EXPECT_NE(r.out.find("QOVZUN: merging only supported for exactly two archives"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(dir.Path("dst.zun")), before);
}

// A copy that fails part-way (here: the file-size limit) cuts the target
// back to its old length.
TEST(ReadMerge, FailedCopyTruncatesTheTargetBack) {
  Scratch dir;
  std::string big;
  // At least 160000 bytes in all, well over the 65536-byte limit set below, so the copy starts and
  // then fails on the way.
  for (int i = 0; i < 40; ++i) big += std::to_string(i * 7919) + std::string(4000, static_cast<char>('a' + i % 26));
  Writer().File("big", big).Save(dir.Path("src.zun"));
  Writer().File("t1", "target").Save(dir.Path("dst.zun"));
  const std::string before = ReadFile(dir.Path("dst.zun"));

  // The limit applies to a whole process, and a lowered hard limit cannot normally be raised
  // again, so the merge runs in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceeding the limit raises SIGXFSZ, which would end the child. Ignored, it turns into a
    // failed write that the tool can handle and clean up after.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    RunResult r = RunTool({"-mf", dir.Path("src.zun") + " " + dir.Path("dst.zun")});
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, and
    // hands the tool's code over as the exit status.
    _exit(r.code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal. The exit status is meaningful only in the first
  // case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_EQ(ReadFile(dir.Path("dst.zun")), before);
}

}  // namespace
