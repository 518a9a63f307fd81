// Tests of the developer trace: header, entry forms, location field, level
// gating, time-stamp lines, cut texts and hex dumps.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <fnmatch.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dptrc.h"
#include "errinfo.h"
#include "tempdir.h"

namespace {

// Most tests here route trace output through Capture into this string and compare its text
// exactly; the header and fallback tests let the trace open its own file instead. Stamp lines
// depend on the clock, so a test usually writes one entry to use up the first stamp, clears the
// string, makes the entry it is about and compares from that entry's first characters on. Level,
// handle and hook are process-wide, which is why every test starts and ends with a reset.
std::string g_captured;

// One entry may arrive in several pieces, so the text is appended and tests clear the string
// themselves.
void Capture(const char* text, size_t len, void*) {
  g_captured.append(text, len);
}

// Runs each test in a fresh directory with the trace reset, capturing
// output through the hook unless a test opens the file itself.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qovtest::MakeTempDir("qovtrc");
    ASSERT_FALSE(dir_.empty());
    // On success getcwd returns the buffer it was given. The old directory must be known before
    // the change, or TearDown could not go back.
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    // The trace file name is relative, so the working directory decides where it is created and
    // keeps the tests' files apart.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    DpTrcReset();
    g_captured.clear();
  }
  void TearDown() override {
    DpTrcReset();
    // The process leaves the directory before it is removed.
    ASSERT_EQ(chdir(old_), 0);
    qovtest::RemoveTree(dir_);
    ASSERT_FALSE(std::filesystem::exists(dir_));
  }
  void Hook(int level) {
    trc_level = level;
    // The trace's variables are set directly instead of through CTrcStart, so no header is written
    // ahead of the entries.
    trc_output_hook = Capture;
    trc_file = stdout;  // a file handle: no prefix, entry level 3
  }
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A missing file gives an empty string, so it shows up in the caller's comparison.
  static std::string ReadFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The captured text from the first occurrence of start on (a stamp line
  // may precede an entry when a second boundary passes).
  static std::string From(const std::string& s, const std::string& start) {
    // When the start is not found the whole text is returned, so the failed comparison shows what
    // was really written.
    const size_t p = s.find(start);
    return p == std::string::npos ? s : s.substr(p);
  }
  static bool IsStamp(const std::string& line) {
    return fnmatch("[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]",
                   line.c_str(), 0) == 0;
  }
  std::string dir_;
  char old_[4096];
};

TEST_F(TraceTest, StartWritesHeaderToTraceFile) {
  CTrcHandle h = CTrcStart(2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(trc_file, h);
  EXPECT_EQ(trc_level, 2);
  const std::string dashes(51, '-');
  // The file is read while the trace still has it open, so the header must already have left the
  // stream's buffer.
  EXPECT_EQ(ReadFile("dev_qovmanifest.trc"),
            "\n" + dashes + "\ntrc file: \"dev_qovmanifest.trc\", trc level: 2, release: \"754\"\n" + dashes + "\n");
  // A second start keeps the open file and its level.
  DpTrc(h, "first\n");
  // The level asked for with a second start is ignored: 3 is passed and 2 stays in force.
  EXPECT_EQ(CTrcStart(3), h);
  EXPECT_EQ(trc_level, 2);
  EXPECT_NE(ReadFile("dev_qovmanifest.trc").find("first\n"), std::string::npos);
}

TEST_F(TraceTest, NothingIsWrittenWhileTraceIsOff) {
  DPTRC_ERR("%s: failed\n", "X");
  DPTRC_INFO(1, "info\n");
  struct stat st;
  // The macros must not create the file as a side effect when the level lets nothing through.
  EXPECT_NE(stat("dev_qovmanifest.trc", &st), 0);
}

// A directory in the way, and a FIFO planted under the name (never waited on): the trace goes to
// standard error at once.
TEST_F(TraceTest, UnopenableFileFallsBackToStandardError) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    ASSERT_EQ(fifo ? mkfifo("dev_qovmanifest.trc", 0600) : mkdir("dev_qovmanifest.trc", 0755), 0);
    testing::internal::CaptureStderr();
    CTrcHandle h = CTrcStart(1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, stderr);
    // The message has to be the very first text on standard error, ahead of any header.
    EXPECT_EQ(err.rfind("*** ERROR => CTrcOpen: fopen dev_qovmanifest.trc\n", 0), 0u) << err;
    // remove takes away an empty directory as well as a FIFO, so one call serves both rounds.
    ASSERT_EQ(remove("dev_qovmanifest.trc"), 0);
    // Without the reset the second round would keep standard error as its open handle and never
    // meet the FIFO.
    DpTrcReset();
  }
}

struct LocationCase {
  const char* file;
  int line;
  const char* field;  // what stands between the brackets
};

TEST_F(TraceTest, ErrorEntryEndsWithLocation) {
  const LocationCase cases[] = {
      {"/src/base/ni/nixxi.cpp", 1234, "nixxi.cpp    1234"},
      {"C:\\work\\nixxi.cpp", 7, "nixxi.cpp    7"},
      {"averyveryverylongname.cpp", 12, "averyveryver 12"},
      {"a.c", 123456, "a.c          12345"},
  };
  Hook(1);
  for (const auto& c : cases) {
    g_captured.clear();
    DpTrcSetLocation(c.file, c.line);
    DpTrcErrno(trc_file, "x");  // stamp line first, so the next entry stands alone
    g_captured.clear();
    DpTrcErr(trc_file, "%s: open failed (rc=%d)\n", "NiOpen", -3);
    // The line end of the caller's format moves behind the bracket, so the location stays on the
    // same line as the message.
    EXPECT_EQ(From(g_captured, "*** "), std::string("*** ERROR => NiOpen: open failed (rc=-3) [") + c.field + "]\n")
        << c.file;
  }
}

TEST_F(TraceTest, WarningAndErrnoForms) {
  Hook(1);
  DpTrcSetLocation("ssl.cpp", 42);
  DpTrc(trc_file, "x\n");
  g_captured.clear();
  DpTrcWarning(trc_file, "%s: slow\n", "F");
  EXPECT_EQ(From(g_captured, "*** "), "*** WARNING => F: slow [ssl.cpp      42]\n");
  g_captured.clear();
  errno = ENOENT;
  DpTrcErrno(trc_file, "%s: open", "F");
  // This format has no line end of its own; the entry still closes with one after the location.
  EXPECT_EQ(From(g_captured, "*** "), "*** ERROR => F: open (2: No such file or directory) [ssl.cpp      42]\n");
  // Tracing must leave errno as it was, because callers may still examine it afterwards.
  EXPECT_EQ(errno, ENOENT);
}

// The location belongs to the thread that set it: another thread that sets its own and writes
// an error entry between this thread's DpTrcSetLocation and its entry changes neither line.
TEST_F(TraceTest, ErrorLocationIsPerThread) {
  Hook(1);
  DpTrcSetLocation("/src/base/ni/nimain.cpp", 11);
  std::string other;
  std::thread t([&other] {
    DpTrcSetLocation("/src/sec/qssl/qsslother.cpp", 22);
    // Both threads use the captured string without a lock; that works because the main thread does
    // nothing but wait in join meanwhile.
    g_captured.clear();
    DpTrcErr(trc_file, "%s: failed\n", "Other");
    other = From(g_captured, "*** ");
  });
  // The main entry is made only after the other thread has set its location, so a shared location
  // would put "qsslother.cp 22" into the main line.
  t.join();
  g_captured.clear();
  DpTrcErr(trc_file, "%s: failed\n", "Main");
  EXPECT_EQ(From(g_captured, "*** "), "*** ERROR => Main: failed [nimain.cpp   11]\n");
  EXPECT_EQ(other, "*** ERROR => Other: failed [qsslother.cp 22]\n");
}

TEST_F(TraceTest, MacrosFollowTheLevel) {
  struct {
    // An error needs level 1, and an information entry needs at least its own number; the table
    // covers each level from 0 to 3.
    int level;
    bool err, info2, info3;
  } cases[] = {{0, false, false, false}, {1, true, false, false}, {2, true, true, false}, {3, true, true, true}};
  for (const auto& c : cases) {
    Hook(c.level);
    g_captured.clear();
    DPTRC_ERR("E%d\n", 1);
    DPTRC_INFO(2, "I2\n");
    DPTRC_INFO(3, "I3\n");
    EXPECT_EQ(g_captured.find("*** ERROR => E1") != std::string::npos, c.err) << c.level;
    EXPECT_EQ(g_captured.find("I2\n") != std::string::npos, c.info2) << c.level;
    EXPECT_EQ(g_captured.find("I3\n") != std::string::npos, c.info3) << c.level;
    // The nesting count must be back at 0 whether or not the level let the entries through, or
    // later entries would count as nested.
    EXPECT_EQ(trc_in_trace.load(), 0);
  }
}

TEST_F(TraceTest, TimeStampBeforeFirstEntryAndEvery40th) {
  Hook(2);
  // The entries must stay within one second; try again when a second
  // boundary fell inside the run.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The entry count and the time of the last stamp have to start afresh for each attempt, or the
    // 40-entry rhythm would be shifted.
    DpTrcReset();
    Hook(2);
    g_captured.clear();
    const time_t before = time(nullptr);
    for (int i = 1; i <= 81; ++i) DpTrc(trc_file, "entry %d\n", i);
    // A changed second adds a stamp of its own, so such a run is thrown away instead of being
    // judged.
    if (time(nullptr) != before) continue;
    std::vector<std::string> lines = Lines(g_captured);
    std::vector<int> stamped;  // entries preceded by a stamp line
    // The line after a stamp reads "entry N", and skipping six characters leaves the number for
    // atoi.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (IsStamp(lines[i])) stamped.push_back(std::atoi(lines[i + 1].c_str() + 6));
    EXPECT_EQ(stamped, (std::vector<int>{1, 41, 81}));
    // 81 entries and 3 stamps make 84 lines; at level 2 a stamp brings no empty line with it.
    EXPECT_EQ(lines.size(), 84u);
    return;
  }
  GTEST_SKIP() << "could not stay within one second";
}

TEST_F(TraceTest, TimeStampAfterSecondChanges) {
  Hook(2);
  DpTrc(trc_file, "first\n");
  DpTrc(trc_file, "second\n");
  // Read after the second entry, so once the clock has left this second the third entry must lie
  // in a later one than the second.
  const time_t t0 = time(nullptr);
  while (time(nullptr) == t0) usleep(10000);
  DpTrc(trc_file, "third\n");
  std::vector<std::string> lines = Lines(g_captured);
  std::vector<std::string> kinds;
  for (const std::string& l : lines) kinds.push_back(IsStamp(l) ? "stamp" : l);
  // A second boundary may also have passed between the first two entries.
  if (kinds.size() == 6u)
    EXPECT_EQ(kinds, (std::vector<std::string>{"stamp", "first", "stamp", "second", "stamp", "third"}));
  else
    EXPECT_EQ(kinds, (std::vector<std::string>{"stamp", "first", "second", "stamp", "third"}));
}

TEST_F(TraceTest, LevelOneStampHasEmptyLineBefore) {
  Hook(1);
  DpTrc(trc_file, "a\n");
  std::vector<std::string> lines = Lines(g_captured);
  // At level 1 one entry gives three lines: the empty one, the stamp and the text.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(IsStamp(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], "a");
}

TEST_F(TraceTest, LongErrorFormatIsCutTo1024) {
  Hook(1);
  DpTrcSetLocation("f.c", 1);
  DpTrc(trc_file, "x\n");
  g_captured.clear();
  std::string fmt(2000, 'a');
  // "%d" starts at position 1018, "%s" at 1020, and "%5d" covers 1022 to 1024, so the cut falls
  // inside the last one. What remains uses 5 and "zz"; the argument 6 is passed but never printed.
  fmt.replace(1018, 7, "%d%s%5d");  // a conversion cut in the middle is dropped whole
  DpTrcErr(trc_file, fmt.c_str(), 5, "zz", 6);
  const std::string first = "*** ERROR => Dptrc fmt string truncated\n";
  const std::string got = From(g_captured, "*** ");
  // The notice about the cut is an error entry of its own and comes before the shortened one.
  ASSERT_EQ(got.rfind(first, 0), 0u);
  const std::string entry = From(got.substr(first.size()), "*** ");
  EXPECT_EQ(entry, "*** ERROR => " + std::string(1018, 'a') + "5zz [f.c          1]\n");
}

TEST_F(TraceTest, OverlongEntryIsCutAndFlagged) {
  Hook(2);
  DpTrc(trc_file, "x\n");
  g_captured.clear();
  std::string big(9000, 'b');
  DpTrc(trc_file, "%s!", big.c_str());
  // The notice begins with a line end because the cut entry has none.
  const std::string tail = "\n*** WARNING => data was truncated\n";
  ASSERT_GT(g_captured.size(), tail.size());
  EXPECT_EQ(g_captured.substr(g_captured.size() - tail.size()), tail);
  // 8191 characters are what a buffer of 8192 holds beside its terminator.
  EXPECT_EQ(g_captured.size() - tail.size(), 8191u);
}

TEST_F(TraceTest, FormatterResults) {
  // The size includes the terminator: "plain" in 4 bytes leaves "pla" and gives -2. A cut text is
  // still terminated, and the reported length is that of the text kept.
  struct {
    size_t size;
    const char* fmt;
    const char* arg;
    int rc;
    const char* out;
  } cases[] = {
      {16, "plain", nullptr, 0, "plain"}, {4, "plain", nullptr, -2, "pla"}, {16, "%s", "abc", 0, "abc"},
      {16, "%s\n", "abc", 0, "abc\n"},    {3, "%s", "abc", -2, "ab"},       {16, "<%s>", "abc", 0, "<abc>"},
      {5, "<%s>", "abc", -2, "<abc"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // Starts at a value no result can have, so a length left unset would be noticed.
    int len = -5;
    // The formatter takes a va_list, which only a variadic function can supply, so the lambda is
    // there to make one.
    auto call = [&](size_t size, const char* fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int rc = DpTrcVSprintfU(buf, size, fmt, ap, &len);
      va_end(ap);
      return rc;
    };
    EXPECT_EQ(call(c.size, c.fmt, c.arg), c.rc) << c.fmt;
    EXPECT_STREQ(buf, c.out) << c.fmt;
    EXPECT_EQ(len, static_cast<int>(std::strlen(c.out)));
  }
}

TEST_F(TraceTest, WildcardPatterns) {
  // A pattern needs to match only the beginning of the text: "abc" fits "abcdef", but not "ab",
  // which ends too early. A backslash makes the star an ordinary character, and a lone star also
  // fits the empty text.
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abcdef", "abc", true}, {"abcdef", "a*f", true}, {"abcdef", "a?c", true}, {"abcdef", "abd", false},
      {"a*c", "a\\*c", true},  {"abc", "a\\*c", false}, {"ab", "abc", false},    {"", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(DpTrcWildcardMatch(c.text, c.pattern), c.match) << c.text << " " << c.pattern;
}

std::vector<DpTrcPatternRow> g_rows;
std::string g_hit;
void OnHit(CTrcHandle, const char* p) {
  g_hit = p;
}

TEST_F(TraceTest, PatternListReportsMatches) {
  Hook(2);
  g_rows = {{"conn*refused", OnHit}, {nullptr, nullptr}};
  // The trace holds a pointer into the vector, so the rows live at namespace level and not inside
  // the test.
  trc_pattern_list = g_rows.data();
  DpTrc(trc_file, "x\n");
  g_captured.clear();
  g_hit.clear();
  // The pattern begins in the middle of the entry, and its star covers " was ".
  DpTrc(trc_file, "the conn was refused\n");
  EXPECT_EQ(g_hit, "conn*refused");
  EXPECT_NE(g_captured.find("\nDpTrc: found match for pattern >conn*refused< in output\n"), std::string::npos);
}

TEST_F(TraceTest, HexDumpMasksPasswordValue) {
  const std::string data = "user=bob&password=secret&x=1";
  char line[256];
  // The mask state is carried from one line to the next. "password" starts at offset 9 and its
  // last letter falls on the second line, so with separate states the word would never be seen
  // whole.
  DpTrcMaskState mask;
  DpTrcHexDumpLine(line, data.data(), 0, 0, 0, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()), 2, 11, DpTrcByteIdentity, true, &mask);
  std::string l0(line);
  DpTrcHexDumpLine(line, data.data() + 16, 16, 1, 16, reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()), 2, 11, DpTrcByteIdentity, false, &mask);
  std::string l1(line);
  // Offsets, then four groups of four bytes; "password" stays visible,
  // "=secret&" is masked, "x=1" visible again.
  const size_t p0 = l0.find("  000000  ");
  ASSERT_NE(p0, std::string::npos) << l0;
  // Only the text after the offset column is compared, because what stands before it changes from
  // run to run.
  EXPECT_EQ(l0.substr(p0 + 10), "75736572 3d626f62 26706173 73776f72 |user=bob&passwor|\n");
  const size_t p1 = l1.find("  000016  ");
  ASSERT_NE(p1, std::string::npos) << l1;
  // The "d" at offset 16 ends the word, the eight bytes from "=" to "&" are masked in both
  // columns, and "x=1" shows again. Twelve bytes fill three groups, so ten blanks keep the text
  // column in place.
  EXPECT_EQ(l1.substr(p1 + 10), "64xxxxxx xxxxxxxx xx783d31" + std::string(10, ' ') + "|d........x=1    |\n");
}

TEST_F(TraceTest, BadErrorRecordIsDumped) {
  Hook(1);
  const unsigned char bad[4] = {'*', 'E', 'R', 0x01};
  // A damaged record is both refused with -6 and reported in the trace, so the call's result and
  // its output are checked.
  EXPECT_EQ(ErrCpNetToInt(bad, 4), -6);
  EXPECT_NE(g_captured.find("*** ERROR => ErrCpNetToInt: bad err info (eyecatcher destroyed)"), std::string::npos);
  EXPECT_NE(g_captured.find("Address   Offset  bad err info\n" + std::string(72, '-') + "\n"), std::string::npos)
      << g_captured;
  EXPECT_NE(g_captured.find("2a455223" + std::string(28, ' ') + "|*ER#            |"), std::string::npos) << g_captured;
  // Writing the report must leave the trace level as the test set it.
  EXPECT_EQ(trc_level, 1);
}

}  // namespace
