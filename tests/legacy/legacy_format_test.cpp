// The old archive's table: entry lines, the reader, the listing and the
// include file.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "legacy_fixture.h"

namespace {

using legacytest::EngineResult;
using legacytest::LegacyTest;
using legacytest::OldArchive;
using legacytest::WriteFile;
namespace fs = std::filesystem;

// One table line and what the scan must make of it. When ok is false only the result is compared,
// so the empty name and the zeros behind it are fillers. The number columns follow the order in
// the line: mode, size, compressed length, date, checksum.
struct LineCase {
  const char* line;
  bool ok;
  const char* name;
  uint32_t mode;
  uint32_t size;
  int32_t clen;
  int64_t date;
  uint32_t checksum;
};

// The name may hold blanks, so a line is not simply split into words. "F a b 644 10 20 1000000000
// 123" gives the name "a b", but without the 123 it is refused: the checksum may be left out, and
// then counts as 0, only behind a name of one word.
TEST(LegacyFormat, TableLines) {
  // Mode is read as octal, so 999999 fails. The date may be negative (-5) while mode, size,
  // compressed length and checksum may not. 4294967295 still fits the 32-bit checksum, whereas a
  // size of 9999999999 is refused rather than wrapped. The literals with \x01 are split in two
  // because a hex escape would swallow the digits behind it.
  const LineCase cases[] = {
      {"F a b 644 10 20 1000000000 123\n", true, "a b", 0644, 10, 20, 1000000000, 123},
      {"F x 644 10 20 1000000000\n", true, "x", 0644, 10, 20, 1000000000, 0},
      {"D d 755 0 0 1000000000\n", true, "d", 0755, 0, 0, 1000000000, 0},
      {"F x 644 10 20 1000000000 9\r\n", true, "x", 0644, 10, 20, 1000000000, 9},
      {"F x 644 10 20 -5 7\n", true, "x", 0644, 10, 20, -5, 7},
      {"F two  blanks 600 1 9 0 4294967295\n", true, "two  blanks", 0600, 1, 9, 0, 4294967295u},
      {"F x 644 1a 20 1000000000 5\n", false, "", 0, 0, 0, 0, 0},
      {"F a b 644 10 2x 1000000000 5\n", false, "", 0, 0, 0, 0, 0},
      {"F a b 644 10 20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 -1 20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 10 -20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"F x -644 10 20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 10 20 1000000000 -1\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 9999999999 20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"F x 999999 10 20 1000000000\n", false, "", 0, 0, 0, 0, 0},
      {"\n", false, "", 0, 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0, 0},
      {"F 1 2 3 4\n", false, "", 0, 0, 0, 0, 0},
      // The numbers stand between blanks or tabs: a control byte or a letter among them is
      // damage, never a line that loses its checksum (or another field) behind it.
      {"F x 644 10 20 1000000000\t7\n", true, "x", 0644, 10, 20, 1000000000, 7},
      {"F x 644 10 20 1000000000 \x01" "5\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 10 20 10000\x01" "00000 5\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 1\v0 20 1000000000 5\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 10 20 1000000000 5\r7\n", false, "", 0, 0, 0, 0, 0},
      {"F x 644 10 20 1000000000 5x\n", false, "", 0, 0, 0, 0, 0},
      {"F a b 644 10 20 1000\f000000 5\n", false, "", 0, 0, 0, 0, 0},
  };
  for (const LineCase& c : cases) {
    // A zeroed record for each row, so no field of the row before can satisfy a comparison.
    OldTableLine line{};
    EXPECT_EQ(OldScanTableLine(c.line, line), c.ok) << c.line;
    // The fields are compared only after a second scan has filled the same record again, which
    // also shows that a scan does not depend on a blank record.
    if (!c.ok || !OldScanTableLine(c.line, line)) continue;
    EXPECT_EQ(line.name, c.name) << c.line;
    EXPECT_EQ(line.mode, c.mode) << c.line;
    EXPECT_EQ(line.size, c.size) << c.line;
    EXPECT_EQ(line.compressedLength, c.clen) << c.line;
    EXPECT_EQ(line.date, c.date) << c.line;
    EXPECT_EQ(line.checksum, c.checksum) << c.line;
  }
}

// The listing prints local time, so these tests pin the zone to UTC; without that the expected
// date texts would hold only on some machines.
class LegacyReader : public LegacyTest {
 protected:
  // The old zone is copied before setenv, as the pointer from getenv may not survive the change.
  // tzset makes the C library take up the new value.
  void SetUp() override {
    LegacyTest::SetUp();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // A zone that was not set is removed again instead of being set to an empty text, which the C
  // library does not treat as the same thing.
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    LegacyTest::TearDown();
  }
  std::string savedTz_;
  // Tells an unset zone from an empty one, since savedTz_ is empty for both.
  bool hadTz_ = false;
};

// Second 1000000000 is 9 September 2001, 01:46:40 UTC, shown without its year. Only the owner's
// permissions appear: 0644 is listed as -rw------- and 0755 as drwx------. The raw line needs its
// final 0, because the name has a blank in it.
TEST_F(LegacyReader, VerboseListing) {
  OldArchive()
      .File("hello.txt", "hello world\nhello world\n", 0644)
      .Dir("sub", 0755)
      .Raw("F sub/a b.txt 600 0 0 1000000000 0")
      .Write(root_ / "old.zun");
  EngineResult r = Engine({"-tvf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out,
            "-rw-------         24  Sep 09 01:46   hello.txt\n"
            "drwx------          0  Sep 09 01:46   sub\n"
            "-rw-------          0  Sep 09 01:46   sub/a b.txt\n");
  // Without verbose nothing is listed.
  r = Engine({"-tf", "old.zun"});
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.out, "");
}

// A selecting name matches the entry itself and what lies below it, but ends at a separator: "dir"
// takes dir and dir/file and leaves dirx out, although that begins with the same letters.
TEST_F(LegacyReader, ListingSelectsByNamePrefix) {
  OldArchive()
      .Dir("dir")
      .File("dir/file", "in dir\n", 0400)
      .File("dirx", "not in dir\n", 0200)
      .Write(root_ / "old.zun");
  EngineResult r = Engine({"-tvf", "old.zun", "dir"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out,
            "drwx------          0  Sep 09 01:46   dir\n"
            "-r--------          7  Sep 09 01:46   dir/file\n");
}

// 9999999999 is 20 November 2286, 17:46:39 UTC. It lies above 2147483647, so a date squeezed into
// 32 signed bits anywhere between table and listing would change this text.
TEST_F(LegacyReader, DatesBeyond2038AreListed) {
  OldArchive().Raw("F far 644 0 0 9999999999 0").Write(root_ / "old.zun");
  EngineResult r = Engine({"-tvf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "-rw-------          0  Nov 20 17:46   far\n");
}

struct DamageCase {
  const char* what;
  // A std::string and not a C string, because one row carries a NUL that must reach the file.
  std::string bytes;
  int code;
  const char* message;
};

// Listing, extraction and comparison of a damaged table must all end with the same code and
// message, so the table is judged before the command matters.
TEST_F(LegacyReader, DamagedTablesGiveTheirCodes) {
  const std::string header = "# old\n";
  // The first row has a size of 10 but no compressed bytes; an entry with 0 for both is valid. The
  // overlong line has well-formed numbers, so its length alone fails it. The line cut at "10"
  // could still pass as one with a short date, which is why the missing end must count. The
  // explicit lengths 5 and 28 keep the bytes exact, the NUL included.
  const DamageCase cases[] = {
      {"file without data", header + "F x 644 10 0 1000000000\n#\n", 12, "format error in header"},
      {"letter among the numbers", header + "F x 644 10 2z 1000000000 1\n#\n", 12, "format error in header"},
      {"negative size", header + "F x 644 -10 20 1000000000\n#\n", 12, "format error in header"},
      {"overlong line", header + "F " + std::string(5000, 'a') + " 644 1 9 0 0\n#\n", 12, "format error in header"},
      {"binary bytes", header + std::string("\x01\x02\xff\xfe\n", 5), 12, "format error in header"},
      // A table must end with its '#' line: one cut short is damage, not fewer entries.
      {"cut before the closing line", header + "D d 755 0 0 1000000000\nF d/x 644 0 0 1000000000\n", 12,
       "format error in header"},
      {"cut inside a line", header + "D d 755 0 0 1000000000\nF d/x 644 0 0 10", 12, "format error in header"},
      {"no line at all", "", 12, "format error in header"},
      {"control byte before the checksum", header + "F x 644 0 0 1000000000 \x01" "5\n#\n", 12,
       "format error in header"},
      {"NUL inside the numbers", header + std::string("F x 644 0 0 1000000000\0 5\n#\n", 28), 12,
       "format error in header"},
  };
  for (const DamageCase& c : cases) {
    WriteFile(root_ / "bad.zun", c.bytes);
    for (const char* command : {"-tvf", "-xvf", "-dvf"}) {
      EngineResult r = Engine({command, "bad.zun"});
      EXPECT_EQ(r.ok, 0) << c.what;
      EXPECT_EQ(r.code, c.code) << c.what << " " << command;
      EXPECT_EQ(r.message, c.message) << c.what << " " << command;
    }
  }
  // An archive that can't be opened has code 4 and the system's text, apart from the 12 of a
  // damaged one.
  EngineResult r = Engine({"-tvf", "missing.zun"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.message, std::string(std::strerror(ENOENT)) + " missing.zun");
}

// Fills the record by hand and reads the table without the option parser or a command run. The
// caller must give the record to OldFreeOptions, after a failed read too, since it may already
// hold entries. The message is dropped because the callers look only at the result, the code and
// the record.
OldOptions* ReadWith(const char* archive, char command, int* ok, int* code) {
  OldOptions* options = OldNewOptions(Console());
  options->command = command;
  options->archive = strdup(archive);
  options->workingDirectory = strdup(fs::current_path().c_str());
  char* message = nullptr;
  *ok = OldReadArchive(options, nullptr, code, &message);
  std::free(message);
  return options;
}

TEST_F(LegacyReader, DataStartAndEntries) {
  // Comments and the closing line only: no entries, the data start at the end.
  WriteFile(root_ / "empty.zun", "# one\n# two\n#\n");
  int ok = 0;
  int code = -1;
  OldOptions* o = ReadWith("empty.zun", 't', &ok, &code);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(o->entries.head, nullptr);
  // The three lines take 6 + 6 + 2 bytes, so the data start at 14, which is the size of the file.
  EXPECT_EQ(o->dataStart, static_cast<int64_t>(fs::file_size("empty.zun")));
  OldFreeOptions(o);

  OldArchive archive;
  archive.File("a", "aaaa\n").Dir("d", 0750);
  archive.Write(root_ / "two.zun");
  o = ReadWith("two.zun", 't', &ok, &code);
  EXPECT_EQ(ok, 1);
  ASSERT_NE(o->entries.head, nullptr);
  const std::string bytes = archive.Bytes();
  // The search begins at offset 10 to get past the opening of the file; the 2 steps over the '#'
  // and its line end to the first data byte.
  EXPECT_EQ(o->dataStart, static_cast<int64_t>(bytes.find("#\n", 10) + 2));
  const OldFileSpec* d = o->entries.head->next;
  ASSERT_NE(d, nullptr);
  // 0x4000 is the directory type bit. The line scan returns the bare permissions, so the reader
  // adds the bit from the letter D: 0750 becomes 0x41E8.
  EXPECT_EQ(d->mode, 0x4000u | 0750u);
  OldFreeOptions(o);
}

TEST_F(LegacyReader, TableWithoutEndLineIsDamage) {
  OldArchive().File("a", "some data\n").NoEndLine().Write(root_ / "noend.zun");
  // The stream bytes are read as one more table line: a format error.
  EngineResult r = Engine({"-tf", "noend.zun"});
  EXPECT_EQ(r.code, 12);
  // A table that ends at the end of the file was cut before its closing
  // line: whatever it still lists, it is a format error for every command,
  // after the entries read so far.
  WriteFile(root_ / "noend2.zun", "F a 644 10 20 1000000000\n");
  int ok = 0;
  int code = -1;
  OldOptions* o = ReadWith("noend2.zun", 'd', &ok, &code);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(code, 12);
  // The failed read still leaves the entry it had accepted in the list, so a filled list is no
  // sign of success.
  ASSERT_NE(o->entries.head, nullptr);
  EXPECT_EQ(o->dataStart, static_cast<int64_t>(fs::file_size("noend2.zun")));
  OldFreeOptions(o);
  for (const char* command : {"-tvf", "-df", "-xf"}) {
    r = Engine({command, "noend2.zun"});
    EXPECT_EQ(r.ok, 0) << command;
    EXPECT_EQ(r.code, 12) << command;
    EXPECT_EQ(r.message, "format error in header") << command;
  }
  // The entry was known, yet extraction must not have begun to write it.
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

// Each line gives its first word as a name, and '#' lines are skipped. The empty line ends the
// reading with code 9: "first" and "second" stay in the list and "third" is never reached.
TEST_F(LegacyReader, IncludeFileNames) {
  WriteFile(root_ / "names", "# comment\nfirst rest of line\nsecond\n\nthird\n");
  OldOptions* o = OldNewOptions(Console());
  o->workingDirectory = strdup("/base");
  int code = -1;
  char* message = nullptr;
  EXPECT_EQ(OldReadIncludeFile(o, "names", &code, &message), 0);
  EXPECT_EQ(code, 9);
  EXPECT_STREQ(message, "format error in include-file (A-option) names");
  std::free(message);
  ASSERT_NE(o->names.head, nullptr);
  EXPECT_STREQ(o->names.head->name, "first");
  EXPECT_STREQ(o->names.head->fullPath, "/base/first");
  // Marks a name that came from the include file; a spec made without a list has 0 here.
  EXPECT_EQ(o->names.head->origin, 'A');
  ASSERT_NE(o->names.head->next, nullptr);
  EXPECT_STREQ(o->names.head->next->name, "second");
  EXPECT_EQ(o->names.head->next->next, nullptr);
  OldFreeOptions(o);

  o = OldNewOptions(Console());
  EXPECT_EQ(OldReadIncludeFile(o, "no-such-list", &code, &message), 0);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(std::string(message), std::string(std::strerror(ENOENT)) + " no-such-list");
  std::free(message);
  // A null file name is refused with code 6. Every failing call sets a message of its own, so the
  // one before must be freed first.
  EXPECT_EQ(OldReadIncludeFile(o, nullptr, &code, &message), 0);
  EXPECT_EQ(code, 6);
  std::free(message);
  OldFreeOptions(o);
}

// The names in the include file act like names on the command line: only the listed entry is
// written, into the current directory as no target is given.
TEST_F(LegacyReader, IncludeFileSelectsEntries) {
  OldArchive().File("keep", "k\n").File("skip", "s\n").Write(root_ / "old.zun");
  WriteFile(root_ / "names", "keep\n");
  fs::create_directory("out");
  EngineResult r = Engine({"-xvf", "old.zun", "-A", "names"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_TRUE(fs::exists("keep"));
  EXPECT_FALSE(fs::exists("skip"));
}

}  // namespace
