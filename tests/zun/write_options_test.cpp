// The create and append options, links and special files, and the faults of the create side
// that are mended: growing and shrinking files, long names, dates outside the format, -p masking.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qovplat.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

class WriteOptionsTest : public WriteTest {
 protected:
  void MakeTree() {
    ASSERT_EQ(0, mkdir("d", 0755));
    ASSERT_EQ(0, mkdir("d/skip", 0755));
    ASSERT_EQ(0, mkdir("d/skip/deep", 0755));
    WriteFileBytes("d/a.txt", "a");
    WriteFileBytes("d/b.txt", "b");
    WriteFileBytes("d/skip/s", "s");
    WriteFileBytes("d/skip/deep/t", "t");
  }
};

TEST_F(WriteOptionsTest, ExcludeListLeavesOutFilesAndWholeDirectories) {
  MakeTree();
  WriteFileBytes("x.lst", "d/b.txt\nd/skip\n");
  ASSERT_EQ(0, Run({"-cf", "x.zun", "-X", "x.lst", "d"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"d", "d/a.txt"}), EntryNames(ParseArchiveFile("x.zun")));
}

// What one run excluded (its names, the directory it left out) is that run's own: a second run in
// the same process with another list of as many names leaves out only its own.
TEST_F(WriteOptionsTest, ExcludedNamesOfOneRunDoNotReachTheNext) {
  MakeTree();
  WriteFileBytes("x.lst", "d/b.txt\nd/skip\n");
  WriteFileBytes("y.lst", "d/a.txt\nd/none\n");
  ASSERT_EQ(0, Run({"-cf", "x.zun", "-X", "x.lst", "d"})) << output_;
  ASSERT_EQ(0, Run({"-cf", "y.zun", "-X", "y.lst", "d"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"d", "d/b.txt", "d/skip", "d/skip/deep", "d/skip/deep/t", "d/skip/s"}),
            EntryNames(ParseArchiveFile("y.zun")));
}

TEST_F(WriteOptionsTest, RenameStoresTheNewNameWithTheOldData) {
  MakeTree();
  WriteFileBytes("r.lst", "d/a.txt|renamed/a\n");
  ASSERT_EQ(0, Run({"-cf", "r.zun", "-T", "r.lst", "d/a.txt", "d/b.txt"})) << output_;
  RawArchive a = ParseArchiveFile("r.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"renamed/a", "d/b.txt"}), EntryNames(a));
  EXPECT_EQ("a", a.entries[0].storedData);
}

TEST_F(WriteOptionsTest, AbsolutePathsPutTheWorkingDirectoryInFront) {
  MakeTree();
  ASSERT_EQ(0, Run({"-cf", "p.zun", "-P", "d/a.txt"})) << output_;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ((std::vector<std::string>{std::string(cwd) + "/d/a.txt"}), EntryNames(ParseArchiveFile("p.zun")));
}

TEST_F(WriteOptionsTest, ChangeDirectoryKeepsTheArchiveInTheStartDirectory) {
  MakeTree();
  ASSERT_EQ(0, Run({"-cf", "c.zun", "-C", "d", "a.txt", "skip"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"a.txt", "skip", "skip/deep", "skip/deep/t", "skip/s"}),
            EntryNames(ParseArchiveFile("c.zun")));
}

TEST_F(WriteOptionsTest, MissingChangeDirectoryIsRefused) {
  MakeTree();
  EXPECT_EQ(100 + ENOENT, Run({"-cf", "c.zun", "-C", "nothere", "a"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: can not change to dir nothere"));
  EXPECT_NE(0, access("c.zun", F_OK));
}

TEST_F(WriteOptionsTest, IncludeListNamesTheFiles) {
  MakeTree();
  WriteFileBytes("i.lst", "d/b.txt\nd/a.txt\n");
  ASSERT_EQ(0, Run({"-cf", "i.zun", "-A", "i.lst"})) << output_;
  EXPECT_EQ((std::vector<std::string>{"d/a.txt", "d/b.txt"}), EntryNames(ParseArchiveFile("i.zun")));
}

struct PermCase {
  const char* value;
  uint32_t fileMode;
  uint32_t dirMode;
};

TEST_F(WriteOptionsTest, PermissionValueReplacesOnlyThePermissionBits) {
  const PermCase cases[] = {
      {"644", 0x81A4, 0x41A4},
      {"4755", 0x89ED, 0x49ED},
      {"1", 0x8001, 0x4001},
  };
  ASSERT_EQ(0, mkdir("d", 0700));
  WriteFileBytes("d/f", "f");
  for (const PermCase& c : cases) {
    ASSERT_EQ(0, Run({"-cf", "p.zun", "-p", c.value, "d"})) << c.value << output_;
    RawArchive a = ParseArchiveFile("p.zun");
    ASSERT_EQ(2u, a.entries.size());
    EXPECT_EQ(c.dirMode, a.entries[0].mode) << c.value;
    EXPECT_EQ(c.fileMode, a.entries[1].mode) << c.value;
  }
}

TEST_F(WriteOptionsTest, PermissionValueCanNeverChangeTheTypeBits) {
  ASSERT_EQ(0, mkdir("d", 0700));
  WriteFileBytes("d/f", "f");
  ASSERT_EQ(0, Run({"-cf", "p.zun", "d"}, [](COptions* o) { o->permValue = 0170644; }));
  RawArchive a = ParseArchiveFile("p.zun");
  ASSERT_EQ(2u, a.entries.size());
  EXPECT_EQ(0x41A4u, a.entries[0].mode);
  EXPECT_EQ(0x81A4u, a.entries[1].mode);
}

// ---- links and special files ----

TEST_F(WriteOptionsTest, FollowedLinksAreStoredAsWhatTheyPointTo) {
  MakeTree();
  ASSERT_EQ(0, symlink("a.txt", "d/to_file"));
  ASSERT_EQ(0, symlink("skip/deep", "d/to_dir"));
  ASSERT_EQ(0, Run({"-cf", "l.zun", "d"})) << output_;
  RawArchive a = ParseArchiveFile("l.zun");
  ASSERT_EQ("", a.error);
  const RawEntry* file = FindEntry(a, "d/to_file");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ("RG", file->type);
  EXPECT_EQ(0x8000u, file->mode & 0xF000);
  EXPECT_EQ("a", file->storedData);
  const RawEntry* dir = FindEntry(a, "d/to_dir");
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ("DR", dir->type);
  EXPECT_NE(nullptr, FindEntry(a, "d/to_dir/t"));
}

TEST_F(WriteOptionsTest, WithoutResolutionALinkIsStoredWithItsTarget) {
  ASSERT_EQ(0, mkdir("d", 0755));
  ASSERT_EQ(0, symlink("some/where", "d/l"));
  ASSERT_EQ(0, Run({"-crf", "l.zun", "d/l"})) << output_;
  RawArchive a = ParseArchiveFile("l.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(1u, a.entries.size());
  EXPECT_EQ("LK", a.entries[0].type);
  EXPECT_EQ("d/l|some/where", a.entries[0].name);
  EXPECT_EQ(0x1000u, a.entries[0].mode & 0xF000);
  EXPECT_EQ(0u, a.entries[0].Size());
}

// A FIFO, a link that loops and a dangling link end the walk quickly with a report each; a
// directory link back to an ancestor is not followed round.
TEST_F(WriteOptionsTest, SpecialFilesAndBadLinksAreReportedNotOpened) {
  ASSERT_EQ(0, mkdir("d", 0755));
  WriteFileBytes("d/ok", "ok");
  ASSERT_EQ(0, mkfifo("d/fifo", 0644));
  ASSERT_EQ(0, symlink("loop", "d/loop"));
  ASSERT_EQ(0, symlink("nothere", "d/dangling"));
  ASSERT_EQ(0, symlink(".", "d/self"));
  EXPECT_EQ(44, Run({"-cif", "s.zun", "d"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'd/fifo' is inaccessible (not a regular file)")) << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'd/loop' is inaccessible (broken link)"));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'd/dangling' is inaccessible (broken link)"));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'd/self' is skipped (link loop)"));
  RawArchive a = ParseArchiveFile("s.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"d", "d/ok"}), EntryNames(a));
}

// A link back to an ancestor alone is no failure: it is skipped with its warning, the rest is
// archived and the run ends well (no -i needed).
TEST_F(WriteOptionsTest, LinkLoopIsSkippedAndTheRunGoesOn) {
  ASSERT_EQ(0, mkdir("d", 0755));
  ASSERT_EQ(0, mkdir("d/sub", 0755));
  WriteFileBytes("d/sub/ok", "ok");
  ASSERT_EQ(0, symlink("..", "d/sub/up"));
  EXPECT_EQ(0, Run({"-cf", "s.zun", "d"})) << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'd/sub/up' is skipped (link loop)"));
  RawArchive a = ParseArchiveFile("s.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"d", "d/sub", "d/sub/ok"}), EntryNames(a));
}

// ---- header and data agree ----

void Grow(const std::string& path) {
  if (path != "g") return;
  FILE* f = fopen("g", "ab");
  std::string more(70000, 'M');
  fwrite(more.data(), 1, more.size(), f);
  fclose(f);
}

void Shrink(const std::string& path) {
  if (path == "s") (void)!truncate("s", 70000);
  if (path == "z") (void)!truncate("z", 0);
}

// A file that grows while it is read contributes exactly its header's size, and is reported as
// changed: the run ends as one with an inaccessible file (44; without -i no archive is kept).
TEST_F(WriteOptionsTest, AFileThatGrowsContributesExactlyItsHeaderSizeAndIsReported) {
  std::string original(1000, 'o');
  WriteFileBytes("g", original);
  WriteFileBytes("h", "after");
  SetFileOpenHookForTest(&Grow);
  ASSERT_EQ(44, Run({"-cif", "g.zun", "g", "h"})) << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'g' is inaccessible (changed while it was read)\n"))
      << output_;
  RawArchive a = ParseArchiveFile("g.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(2u, a.entries.size());
  EXPECT_EQ(1000u, a.entries[0].Size());
  EXPECT_EQ(original, a.entries[0].storedData);
  EXPECT_EQ(BitwiseChecksum(original), a.entries[0].checksum);
  EXPECT_EQ("after", a.entries[1].storedData);
  WriteFileBytes("g", original);
  EXPECT_EQ(44, Run({"-cf", "n.zun", "g", "h"})) << output_;
  EXPECT_NE(0, access("n.zun", F_OK));
}

TEST_F(WriteOptionsTest, AFileThatShrinksGetsItsHeaderPatchedAndIsReported) {
  std::string original;
  for (int i = 0; i < 200000; ++i) original.push_back(static_cast<char>('a' + i % 26));
  WriteFileBytes("s", original);
  WriteFileBytes("z", "will be empty");
  WriteFileBytes("zz", "after");
  SetFileOpenHookForTest(&Shrink);
  ASSERT_EQ(44, Run({"-cif", "s.zun", "s", "z", "zz"})) << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 's' shrank while it was read; 70000 bytes stored\n"
                                            "QOVZUN: file 's' is inaccessible (changed while it was read)\n"))
      << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'z' shrank while it was read; 0 bytes stored"));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'z' is inaccessible (changed while it was read)"));
  EXPECT_EQ(std::string::npos, output_.find("'zz' is inaccessible"));
  RawArchive a = ParseArchiveFile("s.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(3u, a.entries.size());
  EXPECT_EQ(70000u, a.entries[0].Size());
  EXPECT_EQ(original.substr(0, 70000), a.entries[0].storedData);
  EXPECT_EQ(BitwiseChecksum(original.substr(0, 70000)), a.entries[0].checksum);
  EXPECT_EQ(0u, a.entries[1].Size());
  EXPECT_TRUE(a.entries[1].blockCodes.empty());
  EXPECT_EQ("after", a.entries[2].storedData);
}

// What the walk found is what is read: something put in a file's place after the walk looked at
// it (a FIFO, a link, another file), or a file rewritten in place, is reported as changed and
// never read; the run never waits on a FIFO, and the other files are stored.
struct SwapCase {
  const char* label;
  const char* name;      // the object given on the command line
  void (*swap)();        // what happens to it between the walk and the read
  bool stored;           // its entry is in the archive (with the data read)
};

void SwapInFifo() {
  (void)!unlink("v");
  (void)!mkfifo("v", 0644);
}
void SwapInLink() {
  (void)!unlink("v");
  (void)!symlink("secret", "v");
}
void SwapInOtherFile() {
  WriteFileBytes("v.new", "other data of the same size ");
  (void)!rename("v.new", "v");
}
void RewriteInPlace() {
  // Same size, new content and modification time.
  FILE* f = fopen("v", "r+b");
  fputs("REWRITTEN", f);
  fclose(f);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  (void)!utimensat(AT_FDCWD, "v", times, 0);
}
void RetargetLink() {
  (void)!unlink("l");
  (void)!symlink("secret", "l");
}

const SwapCase* g_swap = nullptr;
void SwapAtOpen(const std::string& path) {
  if (g_swap != nullptr && path == g_swap->name) g_swap->swap();
}

TEST_F(WriteOptionsTest, WhatIsReadIsWhatTheWalkFound) {
  const SwapCase cases[] = {
      {"FIFO swapped in", "v", &SwapInFifo, false},
      {"link swapped in", "v", &SwapInLink, false},
      {"other file renamed over it", "v", &SwapInOtherFile, false},
      {"rewritten in place", "v", &RewriteInPlace, true},
      {"followed link pointed elsewhere", "l", &RetargetLink, false},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.label);
    (void)!system("rm -f v l v.new secret s.zun");
    WriteFileBytes("v", "the data the walk looked at");
    WriteFileBytes("target", "the link's first target data");
    WriteFileBytes("secret", "what the swap leads to instead");
    ASSERT_EQ(0, symlink("target", "l"));
    WriteFileBytes("after", "after");
    g_swap = &c;
    SetFileOpenHookForTest(&SwapAtOpen);
    const int code = Run({"-cif", "s.zun", c.name, "after"});
    SetFileOpenHookForTest(nullptr);
    g_swap = nullptr;
    EXPECT_EQ(44, code) << output_;
    EXPECT_NE(std::string::npos,
              output_.find(std::string("QOVZUN: file '") + c.name + "' is inaccessible (changed while it was read)\n"))
        << output_;
    RawArchive a = ParseArchiveFile("s.zun");
    ASSERT_EQ("", a.error);
    // The file list comes sorted: "after" first.
    ASSERT_EQ((c.stored ? std::vector<std::string>{"after", c.name} : std::vector<std::string>{"after"}), EntryNames(a));
    EXPECT_EQ("after", a.entries.front().storedData);
    for (const auto& entry : a.entries) EXPECT_EQ(std::string::npos, entry.storedData.find("what the swap leads"));
  }
}

// What a name leads to is swapped between the moment the open looked at it and the moment it opens it
// for its data: the open takes the file it looked at, and what was swapped in (a FIFO, a device) is
// never opened. An open of the FIFO would show among the FIFO's inotify events.
const SwapCase* g_lookSwap = nullptr;
void SwapAfterTheLook(const char* path) {
  if (g_lookSwap != nullptr && std::string(path) == g_lookSwap->name) {
    const SwapCase* swap = g_lookSwap;
    g_lookSwap = nullptr;  // once
    swap->swap();
  }
}
void PointLinkAtFifo() {
  (void)!unlink("l");
  (void)!symlink("fifo", "l");
}
void PointLinkAtDevice() {
  (void)!unlink("l");
  (void)!symlink("/dev/zero", "l");
}
void RenameFifoOverFile() {
  (void)!rename("fifo", "v");
}

TEST_F(WriteOptionsTest, TheOpenTakesTheFileItLookedAt) {
  const SwapCase cases[] = {
      {"followed link pointed at a FIFO", "l", &PointLinkAtFifo, true},
      {"followed link pointed at a device", "l", &PointLinkAtDevice, true},
      {"FIFO renamed over the file", "v", &RenameFifoOverFile, true},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.label);
    (void)!system("rm -f v l fifo target s.zun");
    WriteFileBytes("v", "the data the walk looked at");
    WriteFileBytes("target", "the data the walk looked at");
    ASSERT_EQ(0, symlink("target", "l"));
    ASSERT_EQ(0, mkfifo("fifo", 0644));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, "fifo", IN_OPEN), 0);
    g_lookSwap = &c;
    PlatSetOpenHookForTests(&SwapAfterTheLook);
    const int code = Run({"-cf", "s.zun", c.name});
    PlatSetOpenHookForTests(nullptr);
    EXPECT_EQ(nullptr, g_lookSwap) << "the open never looked";
    g_lookSwap = nullptr;
    char events[4096];
    EXPECT_GT(0, read(watch, events, sizeof events)) << "the FIFO was opened";
    close(watch);
    EXPECT_EQ(0, code) << output_;
    RawArchive a = ParseArchiveFile("s.zun");
    ASSERT_EQ("", a.error);
    ASSERT_EQ(std::vector<std::string>{c.name}, EntryNames(a));
    EXPECT_EQ("the data the walk looked at", a.entries.front().storedData);
  }
}

// ---- names ----

std::string LongPath(size_t total) {
  // Components of 200 bytes joined by '/', the last one cut to reach the total.
  std::string path;
  while (path.size() + 201 < total) {
    path.append(200, 'n');
    path.push_back('/');
  }
  path += std::string(total - path.size(), 'f');
  return path;
}

TEST_F(WriteOptionsTest, ANameOf4095BytesIsStoredWhole) {
  std::string path = LongPath(4095);
  ASSERT_EQ(4095u, path.size());
  std::string command = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  ASSERT_EQ(0, std::system(command.c_str()));
  WriteFileBytes(path, "long");
  ASSERT_EQ(0, Run({"-cf", "n.zun", path})) << output_;
  RawArchive a = ParseArchiveFile("n.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(1u, a.entries.size());
  EXPECT_EQ(path, a.entries[0].name);
  EXPECT_EQ(4096u, a.entries[0].nameLength);
  EXPECT_EQ("long", a.entries[0].storedData);
}

TEST_F(WriteOptionsTest, ANameTheReaderCouldNotReadIsReportedNotWritten) {
  // With -P the working directory goes in front, which carries the name past the limit.
  std::string path = LongPath(4090);
  std::string command = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
  ASSERT_EQ(0, std::system(command.c_str()));
  WriteFileBytes(path, "long");
  WriteFileBytes("short", "s");
  EXPECT_EQ(44, Run({"-cif", "n.zun", "-P", "short", path}));
  EXPECT_NE(std::string::npos, output_.find("is inaccessible (name too long)")) << output_;
  RawArchive a = ParseArchiveFile("n.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(1u, a.entries.size());
}

// A directory named like a drive ("x:", "C:") is stored as it is, but a name below it ("x:/y") would
// be extracted as "y", one level up: like other names that cannot come back, it is reported and not
// written. Colons elsewhere are ordinary.
TEST_F(WriteOptionsTest, ANameBelowADirectoryNamedLikeADriveIsReportedNotWritten) {
  ASSERT_EQ(0, mkdir("x:", 0755));
  ASSERT_EQ(0, mkdir("C:", 0755));
  ASSERT_EQ(0, mkdir("12:00", 0755));
  WriteFileBytes("x:/y", "y");
  WriteFileBytes("C:/z", "z");
  WriteFileBytes("12:00/t", "t");
  WriteFileBytes("a:b", "ab");
  EXPECT_EQ(44, Run({"-cif", "n.zun", "x:", "C:", "12:00", "a:b"}));
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'x:/y' is inaccessible (name would be extracted as 'y')\n"))
      << output_;
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: file 'C:/z' is inaccessible (name would be extracted as 'z')\n"))
      << output_;
  RawArchive a = ParseArchiveFile("n.zun");
  ASSERT_EQ("", a.error);
  EXPECT_EQ((std::vector<std::string>{"12:00", "12:00/t", "C:", "a:b", "x:"}), EntryNames(a));
}

// ---- dates ----

TEST_F(WriteOptionsTest, DatesOutsideTheFormatAreClampedAndReported) {
  WriteFileBytes("old", "o");
  WriteFileBytes("future", "f");
  WriteFileBytes("now", "n");
  SetMtime("old", -86400);
  SetMtime("future", 7258118400LL);  // 2200-01-01
  SetMtime("now", 4294967295LL);
  ASSERT_EQ(0, Run({"-cf", "t.zun", "old", "future", "now"})) << output_;
  RawArchive a = ParseArchiveFile("t.zun");
  ASSERT_EQ("", a.error);
  ASSERT_EQ(3u, a.entries.size());
  EXPECT_EQ(0xFFFFFFFFu, FindEntry(a, "future")->date);
  EXPECT_EQ(0u, FindEntry(a, "old")->date);
  EXPECT_EQ(0xFFFFFFFFu, FindEntry(a, "now")->date);
  EXPECT_NE(std::string::npos, output_.find("QOVZUN: modification time of 'old' is outside the range of the archive "
                                            "format; stored as 0"));
  EXPECT_NE(std::string::npos, output_.find("'future' is outside the range"));
  EXPECT_EQ(std::string::npos, output_.find("'now' is outside"));
}

}  // namespace
