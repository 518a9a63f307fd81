// File-system utilities: free space, volumes, attributes, times, undo of a
// failed create or append.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "command.h"
#include "except.h"
#include "front_fixture.h"
#include "fs_util.h"
#include "options.h"

namespace {

using front::ReadFile;
using front::TempDir;
using front::WriteFile;

class FsUtilTest : public front::FrontTest {};

// A second opinion on free space, taken from the stat command: the blocks open to ordinary users
// times the fundamental block size, in bytes. A failure gives -2, which no real result can equal.
double ShellFreeSpace(const std::string& path) {
  const std::string command = "stat -f -c '%a %S' '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -2;
  unsigned long long blocks = 0;
  unsigned long long size = 0;
  // Both numbers must have been read. If the command fails and prints nothing usable, got is not 2
  // and the zeros above are not taken for a full disk.
  const int got = std::fscanf(pipe, "%llu %llu", &blocks, &size);
  ::pclose(pipe);
  return got == 2 ? static_cast<double>(blocks) * static_cast<double>(size) : -2;
}

TEST_F(FsUtilTest, FreeSpaceAgreesWithStat) {
  TempDir dir;
  const double ours = CUtils::GetDiskFreeSpace(".", false);
  const double theirs = ShellFreeSpace(".");
  // Stops here if the command gave -2 or 0, so the comparison below works on a real figure.
  ASSERT_GT(theirs, 0);
  // The volume is shared with other work: allow for a little movement.
  EXPECT_NEAR(ours, theirs, 64.0 * 1024 * 1024);
}

TEST_F(FsUtilTest, FreeSpaceOfAMissingPathThrows38) {
  try {
    CUtils::GetDiskFreeSpace("/nothere/at/all", false);
    // Reached only when the call returns normally; an exception of another type would leave the
    // test and fail it as well.
    FAIL();
  } catch (const CExcept& e) {
    EXPECT_EQ(e.GetCode(), 38);
    EXPECT_EQ(e.GetText(), "QOVZUN: error in CUtils::GetDiskFreeSpace() for /nothere/at/all (error 38). " +
                               std::string(std::strerror(ENOENT)) + "\n");
  }
}

// A fresh subdirectory lies on its parent's device, while /proc is a file system of its own on
// Linux. A path that does not exist is an error naming that path, not a plain "different".
TEST_F(FsUtilTest, SameVolumeMeansSameDevice) {
  TempDir dir;
  std::filesystem::create_directory("sub");
  EXPECT_TRUE(CUtils::IsSameVolume(".", "sub"));
  EXPECT_FALSE(CUtils::IsSameVolume(".", "/proc"));
  try {
    CUtils::IsSameVolume(".", "missing");
    FAIL();
  } catch (const CDiskSpaceExcept& e) {
    EXPECT_EQ(e.GetText(), "QOVZUN: error determining disk space for missing");
    EXPECT_EQ(e.GetCode(), 30);
  }
}

// The low bits are the usual permission bits, written in hex: 0x100 is owner read, 0x80 owner
// write and 0x40 owner execute. So 0x180 is 0600 and 0x1C0 is 0700. Windows attributes with no
// such counterpart sit in higher bits.
TEST_F(FsUtilTest, AttributeMapping) {
  // The execute bit comes from the name's ending, here in capitals and below in mixed case, not
  // from an attribute.
  EXPECT_EQ(AttributesToMode("RUN.BAT", WIN_ATTR_NORMAL), 0x1C0u);
  // 0x4000 marks the directory and 0x100 leaves the owner read access; the read-only attribute has
  // removed 0x80.
  EXPECT_EQ(AttributesToMode("dir", WIN_ATTR_DIRECTORY | WIN_ATTR_READONLY), 0x4100u);
  EXPECT_EQ(AttributesToMode("x.Exe", WIN_ATTR_ARCHIVE), 0x1001C0u);
  EXPECT_EQ(AttributesToMode("f", WIN_ATTR_HIDDEN | WIN_ATTR_SYSTEM | WIN_ATTR_COMPRESSED | WIN_ATTR_SPARSE),
            0x100u | 0x80u | 0x40000u | 0x80000u | 0x200000u | 0x2000000u);
  // On the way back a missing write bit means read-only, and NORMAL stands for a mode with nothing
  // else to report. 0x40180 is therefore hidden alone, and 0x40100 is hidden and read-only.
  EXPECT_EQ(ModeToAttributes(0x180), WIN_ATTR_NORMAL);
  EXPECT_EQ(ModeToAttributes(0x100), WIN_ATTR_READONLY);
  EXPECT_EQ(ModeToAttributes(0x40180), WIN_ATTR_HIDDEN);
  EXPECT_EQ(ModeToAttributes(0x40100), WIN_ATTR_HIDDEN | WIN_ATTR_READONLY);
  EXPECT_EQ(ModeToAttributes(0x180 | 0x80000 | 0x100000), WIN_ATTR_SYSTEM | WIN_ATTR_ARCHIVE);
  // A true first argument gives 0 even for a .lnk name. Otherwise the ending decides, in capitals
  // too: 2 for .lnk and 1 for the other name.
  EXPECT_EQ(CUtils::GetLinkKind(true, "a.lnk"), 0);
  EXPECT_EQ(CUtils::GetLinkKind(false, "a.LNK"), 2);
  EXPECT_EQ(CUtils::GetLinkKind(false, "a.txt"), 1);
}

// Going read-only clears the write bits of all three classes, 0664 to 0444. Going back gives write
// access to the owner alone, so the result is 0644 and the group's write bit from the start stays
// lost.
TEST_F(FsUtilTest, ReadOnlyAttributeTakesTheWriteBits) {
  TempDir dir;
  WriteFile("f", "x");
  ASSERT_EQ(::chmod("f", 0664), 0);
  SetAttributes("f", 0x100);
  struct stat info;
  ASSERT_EQ(::stat("f", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
  SetAttributes("f", 0x180);
  ASSERT_EQ(::stat("f", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_THROW(SetAttributes("missing", 0x180), CSetFileAttrExcept);
}

// The limit of signed 32-bit seconds is 2147483647; the values used here lie beyond it, and
// 4294967296 is 2 to the power of 32, which would become 0 if cut to 32 bits.
TEST_F(FsUtilTest, TimesAreSetWithoutAYear2038Limit) {
  TempDir dir;
  WriteFile("f", "x");
  std::filesystem::create_directory("d");
  SetFileAttributesAndTimes("f", 0x8180, 5000000000ULL, 0, false);
  struct stat info;
  ASSERT_EQ(::stat("f", &info), 0);
  EXPECT_EQ(info.st_mtime, 5000000000LL);
  EXPECT_EQ(info.st_atime, 5000000000LL);
  // Zero is a real time to be set, not a sign for "no time given".
  EXPECT_TRUE(SetDirectoryTimes("d", 0, false));
  ASSERT_EQ(::stat("d", &info), 0);
  EXPECT_EQ(info.st_mtime, 0);
  EXPECT_TRUE(SetDirectoryTimes("d", 4294967296LL, false));
  ASSERT_EQ(::stat("d", &info), 0);
  EXPECT_EQ(info.st_mtime, 4294967296LL);
  // The directory function reports failure by its result, the file function in the next line by an
  // exception.
  EXPECT_FALSE(SetDirectoryTimes("missing", 0, false));
  EXPECT_THROW(SetFileAttributesAndTimes("missing", 0x8180, 0, 0, false), CChgDateExcept);
  // With the mode 0x1000, which the listing shows as a link, a missing path raises nothing, unlike
  // the regular file mode above.
  EXPECT_NO_THROW(SetFileAttributesAndTimes("missing", 0x1000, 0, 0, false));

  // In a backup archive the date is a Windows file time.
  const uint64_t fileTime = 116444736000000000ULL + 60ULL * 10000000ULL;
  // The file time travels as two halves, low 32 bits first, and the last argument says to read
  // them that way. The sum above is the 1970 point plus 60 seconds of ten million steps each, so
  // 60 is expected.
  SetFileAttributesAndTimes("f", 0x8180, fileTime & 0xFFFFFFFFULL, static_cast<uint32_t>(fileTime >> 32), true);
  ASSERT_EQ(::stat("f", &info), 0);
  EXPECT_EQ(info.st_mtime, 60);
  // With file times the missing file is reported as an open error, not as the date error seen
  // above.
  EXPECT_THROW(SetFileAttributesAndTimes("missing", 0x8180, 0, 0, true), COpenExcept);
}

TEST_F(FsUtilTest, FileTimeText) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string text = "unchanged";
  // The halves are passed low first. Together they are the 1970 point, so the text is exactly the
  // epoch in the zone set above.
  EXPECT_TRUE(FileTimeToLocalText(static_cast<uint32_t>(116444736000000000ULL & 0xFFFFFFFF),
                                  static_cast<uint32_t>(116444736000000000ULL >> 32), text));
  EXPECT_EQ(text, "01 Jan 1970 00:00");
  ::unsetenv("TZ");
  ::tzset();
}

// File times (100 ns since 1601) and seconds + nanoseconds since 1970, both ways.
TEST(FileTime, ConvertsBothWays) {
  struct Case {
    uint64_t fileTime;
    int64_t seconds;
    int32_t nanoseconds;
  };
  // Take the third row: 116444736012345678 minus the 1970 point leaves 12345678 steps. Ten million
  // steps make one second, and the remaining 2345678 steps of 100 ns are 234567800 ns.
  const Case cases[] = {
      {116444736000000000ULL, 0, 0},                       // 1970-01-01
      {116444736000000001ULL, 0, 100},                     // one step: 100 ns
      {116444736012345678ULL, 1, 234567800},               // the steps below a second
      {116444735990000000ULL, -1, 0},                      // before 1970
      {0, -11644473600LL, 0},                              // 1601-01-01
      {UINT64_MAX, 1833029933770LL, 955161500},            // the last one the halves hold
      {116444736000000000ULL + (1ULL << 32) * 10000000ULL, 4294967296LL, 0},  // past 32-bit seconds
  };
  for (const Case& c : cases) {
    const UnixTime time = FromFileTime(c.fileTime);
    EXPECT_EQ(time.seconds, c.seconds) << c.fileTime;
    EXPECT_EQ(time.nanoseconds, c.nanoseconds) << c.fileTime;
    // The overload for two halves must agree with the one for the whole value; the cast keeps the
    // low 32 bits.
    const UnixTime halves = FromFileTime(static_cast<uint32_t>(c.fileTime), static_cast<uint32_t>(c.fileTime >> 32));
    EXPECT_EQ(halves.seconds, c.seconds) << c.fileTime;
    EXPECT_EQ(halves.nanoseconds, c.nanoseconds) << c.fileTime;
    // The way back is exact because one step is 100 ns, so the nanoseconds from a file time lose
    // nothing.
    EXPECT_EQ(ToFileTime(time), c.fileTime) << c.fileTime;
  }
  EXPECT_EQ(ToFileTime(UnixTime{-11644473601LL, 0}), 0u);  // before 1601: the earliest file time
  EXPECT_EQ(ToFileTime(UnixTime{1, 99}), 116444736010000000ULL);  // below one step: dropped
}

TEST_F(FsUtilTest, AbsolutePaths) {
  TempDir dir;
  // Asked from the system and not taken from dir.Path(), because the temporary path may lead
  // through a symbolic link.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(MakeAbsolutePath("a/b"), cwd + "/a/b");
  EXPECT_EQ(MakeAbsolutePath("/x/y"), "/x/y");
  EXPECT_EQ(MakeAbsolutePath(""), "");
  // Non-zero means success, and a directory that already exists counts as success. Missing parents
  // are not created: the third call returns 0.
  EXPECT_NE(CUtils::CreateDirectory("newdir", false), 0);
  EXPECT_NE(CUtils::CreateDirectory("newdir", false), 0);
  EXPECT_EQ(CUtils::CreateDirectory("no/such/parent", false), 0);
  EXPECT_TRUE(CUtils::DeleteFile("newdir") == false);
}

// The failed create removes exactly the archive it opened, even after the
// command changed into a directory holding a file of the same name.
TEST_F(FsUtilTest, UndoRemovesTheOpenedArchiveNotItsNamesake) {
  TempDir dir;
  WriteFile("a.zux", "partial");
  std::filesystem::create_directory("sub");
  WriteFile("sub/a.zux", "user data");
  // Noted while the name still leads to the right file. The true marks an archive this run
  // created, so undoing means removing it.
  NoteArchiveOpened("a.zux", true);
  ASSERT_EQ(::chdir("sub"), 0);
  DeleteArchiveFile(dir.Path());
  // Back to the start, since the two checks below use relative names.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists("a.zux"));
  EXPECT_EQ(ReadFile("sub/a.zux"), "user data");
}

TEST_F(FsUtilTest, UndoCutsAnAppendBack) {
  TempDir dir;
  WriteFile("a.zux", "0123456789");
  // The false marks an archive that existed before. Its ten bytes at this moment are what the undo
  // must return to, so the note has to come before the append.
  NoteArchiveOpened("a.zux", false);
  {
    // The inner block closes the stream, so the added bytes are in the file before the undo cuts
    // it.
    std::ofstream out("a.zux", std::ios::app | std::ios::binary);
    out << "half entry";
  }
  DeleteArchiveFile(dir.Path());
  EXPECT_EQ(ReadFile("a.zux"), "0123456789");
}

TEST_F(FsUtilTest, UndoTouchesNothingUnnotedOrReplaced) {
  TempDir dir;
  WriteFile("a.zux", "existing");
  // Nothing has been noted in this test so far, so the undo has no archive to act on and must
  // leave the file alone.
  DeleteArchiveFile(dir.Path());
  EXPECT_EQ(ReadFile("a.zux"), "existing");

  NoteArchiveOpened("a.zux", true);
  WriteFile("other", "someone else's");
  // The rename puts a different file under the noted name. The undo must therefore recognise the
  // archive by more than its path, or it would delete this one.
  ASSERT_EQ(::rename("other", "a.zux"), 0);
  DeleteArchiveFile(dir.Path());
  EXPECT_EQ(ReadFile("a.zux"), "someone else's");
}

}  // namespace
