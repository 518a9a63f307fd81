// Log manager, listing lines, statistics and the usage text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "front_fixture.h"
#include "entry_info.h"
#include "log_man.h"
#include "options.h"

namespace {

using front::ReadFile;
using front::TempDir;
using front::WriteFile;

// Runs TZ-bound code in a fixed zone and restores the old one.
class ZoneGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer be valid
  // once setenv has changed the variable.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different zones, so m_had decides between restoring a value
  // and removing the variable. The tzset call makes the C library take up the change.
  ~ZoneGuard() {
    if (m_had)
      ::setenv("TZ", m_old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

// The expected date from the date command, run in the given zone. LC_ALL=C keeps the month names
// English whatever the tester's locale is. If the command cannot be started the result is a text
// that no listing date equals.
std::string DateOracle(const char* zone, long long seconds) {
  const std::string command =
      std::string("TZ=") + zone + " LC_ALL=C date -d @" + std::to_string(seconds) + " '+%d %b %Y %H:%M'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no date>";
  char buffer[128] = {};
  const char* got = std::fgets(buffer, sizeof buffer, pipe);
  ::pclose(pipe);
  std::string text = got != nullptr ? buffer : "";
  // The command ends its line with a newline, which the listing's date field does not have.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class LogManTest : public front::FrontTest {};

// A line is ten letters, the size right-aligned in twelve, a blank, the date right-aligned in
// twenty, a blank and the name.
TEST_F(LogManTest, ListingLineLayout) {
  ZoneGuard zone("UTC");
  // 0x41ED is a directory with 0755, but the line shows the owner's rwx alone; the group and other
  // places stay dashes.
  CEntryInfo dir("d", 0x41ED, 0, 0, 0, 0, false);
  EXPECT_EQ(dir.GetText(), "drwx------           0    01 Jan 1970 00:00 d");
  CEntryInfo file("f.txt", 0x8180, 5, 0, 86400, 0, false);
  EXPECT_EQ(file.GetText(), "-rw-------           5    02 Jan 1970 00:00 f.txt");
  // The size comes in two halves, low then high: 0 and 1 make 4294967296. The true at the end
  // turns the first letter into s.
  CEntryInfo big("big", 0x8100, 0, 1, 0, 0, true);
  EXPECT_EQ(big.GetText().substr(0, 22), "sr--------  4294967296");
  // The same flag is set here, yet the link letter wins. The four high bits show as h, s, a and c
  // behind the owner's letters.
  CEntryInfo link("l", 0x1000 | 0x1C0 | 0x40000 | 0x80000 | 0x100000 | 0x200000, 0, 0, 0, 0, true);
  EXPECT_EQ(link.GetText().substr(0, 10), "lrwxhsac--");
}

// Control characters and bytes that are not UTF-8 become C-style escapes;
// everything else, UTF-8 letters and backslashes included, stays as it is.
TEST(ShownName, EscapesWhatCouldForgeALineAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Some literals are split in two because a hex escape swallows every hex digit after it: the b
  // and e of "ber" would otherwise join the byte before them. The row with the NUL gives its
  // length, or the string would end there. In the last row the broken sequence must not take the
  // newline with it; that is escaped on its own.
  const Case cases[] = {
      {"", ""},
      {"plain/name.txt", "plain/name.txt"},
      {"back\\slash \\n", "back\\slash \\n"},
      {"a\nb", "a\\nb"},
      {"\r\t\v\f\a\b", "\\r\\t\\v\\f\\a\\b"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"\xc3\xbc" "ber \xe5\x90\x8d\xe5\x89\x8d \xf0\x9f\x93\x81", "\xc3\xbc" "ber \xe5\x90\x8d\xe5\x89\x8d \xf0\x9f\x93\x81"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                   // U+00A0 is a letter of the text
      {"csi\xc2\x9b" "2J", "csi\\xC2\\x9B2J"},            // U+009B is a control
      {"nel\xc2\x85", "nel\\xC2\\x85"},                   // U+0085, the next line
      {"latin1 \xff\xfe", "latin1 \\xFF\\xFE"},           // not UTF-8
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
      {"cut \xe5\x90", "cut \\xE5\\x90"},
      {"cut then line \xe5\n", "cut then line \\xE5\\n"},
  };
  for (const Case& c : cases) {
    // Since backslashes stay as they are, a real newline and a typed backslash with n look the
    // same once shown. The result is for reading and cannot be turned back into the name.
    const std::string shown = ShownName(c.name);
    EXPECT_EQ(shown, c.shown) << c.shown;
    // Once shown, a text passes through again unchanged.
    EXPECT_EQ(ShownName(shown), shown) << c.shown;
  }
  // Every byte alone: only printable ASCII stays as it is.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string shown = ShownName(std::string(1, static_cast<char>(byte)));
    // A byte from 0x80 up is never complete UTF-8 by itself, and 0x7F is a control character, so
    // both belong to the escaped side.
    if (byte >= 0x20 && byte < 0x7F)
      EXPECT_EQ(shown, std::string(1, static_cast<char>(byte))) << byte;
    else
      EXPECT_EQ(shown[0], '\\') << byte;
  }
}

// A listing line ends with the shown name: a name cannot add a line of its own.
TEST_F(LogManTest, ListingLineShowsTheNameEscaped) {
  ZoneGuard zone("UTC");
  // The part after the newline imitates a message of the program; the expected line keeps it
  // behind the escape, on the entry's own line.
  CEntryInfo file("a\nQOVZUN: 0 file(s) extracted", 0x8180, 5, 0, 86400, 0, false);
  EXPECT_EQ(file.GetText(), "-rw-------           5    02 Jan 1970 00:00 a\\nQOVZUN: 0 file(s) extracted");
}

TEST_F(LogManTest, ListingDatesAgreeWithDate) {
  // One zone east of UTC, one west, and UTC itself: for a time at midnight UTC the western zone
  // shows the day before.
  for (const char* zoneName : {"Europe/Berlin", "UTC", "America/New_York"}) {
    ZoneGuard zone(zoneName);
    // The values include one in summer time, one past signed 32-bit seconds and one about 28 hours
    // before the end of the year 9999, far enough that no zone here tips over into a five-digit
    // year.
    for (long long seconds : {0LL, 1000000000LL, 1719792000LL, 4102444800LL, 253402200000LL}) {
      CEntryInfo entry("n", 0x8180, 1, 0, static_cast<uint64_t>(seconds), 0, false);
      const std::string line = entry.GetText();
      // letters(10) + size(12) + blank + date(20) + blank + name
      const std::string date = line.substr(23, 20);
      const std::string expected = DateOracle(zoneName, seconds);
      // A date such as "01 Jan 1970 00:00" has 17 characters, so three blanks go in front to fill
      // the twenty.
      EXPECT_EQ(date, std::string(20 - expected.size(), ' ') + expected) << zoneName << " " << seconds;
    }
  }
}

TEST_F(LogManTest, DatesTheCalendarCannotShowStayEmpty) {
  ZoneGuard zone("UTC");
  // 253402300800 is the first second of the year 10000 in UTC. Such dates leave twenty blanks, so
  // the name stays in its column.
  for (uint64_t date : {0x7FFFFFFFFFFFFFFFULL, 253402300800ULL, 400000000000ULL}) {
    CEntryInfo entry("n", 0x8180, 1, 0, date, 0, false);
    EXPECT_EQ(entry.GetText(), "-rw-------           1                      n") << date;
  }
}

TEST_F(LogManTest, BackupArchiveDatesAreFileTimes) {
  ZoneGuard zone("UTC");
  const uint64_t fileTime = 116444736000000000ULL + 86400ULL * 10000000ULL;
  CEntryInfo entry("n", 0x8180, 1, 0, fileTime & 0xFFFFFFFFULL, static_cast<uint32_t>(fileTime >> 32), false);
  // Set after construction, so GetText() has to interpret the two date halves when it is called.
  // The value is the 1970 point plus 86400 seconds, hence 2 January.
  entry.backupDates = true;
  EXPECT_EQ(entry.GetText(), "-rw-------           1    02 Jan 1970 00:00 n");
}

// 3725 seconds are one hour (3600), two minutes (120) and five seconds, each shown with two
// digits. The text ends without a newline.
TEST_F(LogManTest, StatisticsText) {
  CStatistics statistics;
  statistics.elapsedSeconds = 3725;
  statistics.filesProcessed = 17;
  EXPECT_EQ(statistics.GetText(),
            "Printing program statistics for QOVZUN...\ntime elapsed: 01:02:05 (hh:mm:ss)\nFiles processed: 17");
}

TEST_F(LogManTest, LogFilesByIndex) {
  TempDir dir;
  CConsoleLogMan logMan;
  // No log is open yet, so index 0 is refused just like a negative one.
  EXPECT_FALSE(logMan.WriteLog(-1, "x"));
  EXPECT_FALSE(logMan.WriteLog(0, "x"));
  WriteFile("one.log", "old content\n");
  // Opening empties an existing file: the old content is gone in the check below.
  EXPECT_EQ(logMan.OpenLog("one.log"), 0);
  EXPECT_EQ(logMan.OpenLog("two.log"), 1);
  // A failed open returns -1 and uses up no index, so the count stays at 2 and index 2 remains
  // invalid.
  EXPECT_EQ(logMan.OpenLog("nodir/three.log"), -1);
  EXPECT_EQ(logMan.GetLogCount(), 2);
  EXPECT_TRUE(logMan.WriteLog(0, "first"));
  EXPECT_TRUE(logMan.WriteLog(1, "second"));
  EXPECT_FALSE(logMan.WriteLog(2, "x"));
  // Read while logMan still has the file open, so WriteLog must pass each line on at once, with
  // its newline added, and not hold it in a buffer.
  EXPECT_EQ(ReadFile("one.log"), "first\n");
  EXPECT_EQ(ReadFile("two.log"), "second\n");
}

TEST_F(LogManTest, LogsAreNeverOpenedThroughALink) {
  TempDir dir;
  WriteFile("victim", "keep me\n");
  // The link's target exists and is writable, so an ordinary open would succeed and empty it. The
  // open must fail, and the victim's content shows that nothing was truncated on the way.
  ASSERT_EQ(::symlink("victim", "files.log"), 0);
  CConsoleLogMan logMan;
  EXPECT_EQ(logMan.OpenLog("files.log"), -1);
  EXPECT_EQ(ReadFile("victim"), "keep me\n");
}

TEST_F(LogManTest, UsageTextSections) {
  const std::string usage = CUsage().GetText();
  // The start is compared word for word, as rfind with position 0 matches nowhere else.
  EXPECT_EQ(usage.rfind("usage:\n\ncreate a new archive:\nQOVZUN -c[vir][f archive] [-P] [-C directory]\n"
                        "   [-A filename] [-T filename] [-X filename]\n   [-p value] [-V] file1 file2 ...\n\n",
                        0),
            0u);
  // Together with the next check this demands exactly two newlines at the end: one closes the last
  // line, the other makes a single blank line.
  EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");
  EXPECT_NE(usage.substr(0, usage.size() - 2).back(), '\n');
  // Each sample begins with a newline, which ties it to the start of a line. The blanks before
  // some line ends are part of the text.
  for (const char* line :
       {"\nmerge two archives:\nQOVZUN -m[v]f \"source target\"\n", "\n-manifest FILE: external manifest FILE\n",
        "\n-key FILE     : use FILE for signature operations (default: QOV) \n",
        "\n-pwd PASSWORD : Password of PSE (default: no password)  \n",
        "\n-j            : forcibly extracts files (includes option -h) by first deleting\n"
        "                then creating existing files with current user as owner\n",
        "\n-y ALGORITHM  : signature hash algorithm (default: SHA256)\n\nexamples:\n",
        "\nQOVZUN -M -manifest qov.manifest\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
