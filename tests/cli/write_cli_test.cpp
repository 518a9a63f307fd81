// The built qovzun creating and appending archives: files without read rights (run without
// root rights through setpriv), the log of inaccessible files, special files, and the archive
// of a real header tree checked by a byte-level reader of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio.h"

#include "tempdir.h"

namespace {

using qovtest::Put;
using qovtest::Slurp;

struct Result {
  int code = -1;
  std::string out;
};

class WriteCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qovtest::MakeTempDir("qovzun_wcli_");
    ASSERT_FALSE(dir_.empty());
    // Reachable for the unprivileged user of the permission cases.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  }
  void TearDown() override { qovtest::RemoveTree(dir_); }
  // Runs a shell command line in the test directory; "Q" stands for the program.
  Result Sh(const std::string& line) {
    std::string command = "cd '" + dir_ + "' && Q='" + QOVZUN_BIN + "' && " + line + " > '" + dir_ + "/.out' 2>&1";
    Result r;
    int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ + "/.out");
    return r;
  }
  bool Exists(const std::string& name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }

  std::string dir_;
};

const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

TEST_F(WriteCliTest, UnreadableFilesAreReportedAndTheArchiveIsNotKept) {
  ASSERT_EQ(0, Sh("mkdir t t/closed && echo a > t/a && echo s > t/secret && echo c > t/closed/c "
                  "&& chmod 000 t/secret && chmod 000 t/closed")
                   .code);
  Result r = Sh(std::string(kNobody) + " \"$Q\" -cvf x.zun t");
  EXPECT_EQ(44, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: file 't/secret' is inaccessible")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: file 't/closed/*' is inaccessible")) << r.out;
  EXPECT_FALSE(Exists("x.zun"));

  r = Sh(std::string(kNobody) + " \"$Q\" -cvif x.zun t");
  EXPECT_EQ(44, r.code) << r.out;
  ASSERT_TRUE(Exists("x.zun"));
  std::string bytes = Slurp(dir_ + "/x.zun");
  EXPECT_NE(std::string::npos, bytes.find(std::string("t/a") + '\0'));
  EXPECT_EQ(std::string::npos, bytes.find(std::string("t/secret") + '\0'));
}

TEST_F(WriteCliTest, RedirectedOutputListsInaccessibleFilesInTheLog) {
  ASSERT_EQ(0, Sh("echo a > a").code);
  Result r = Sh("\"$Q\" -cf x.zun -e a missing");
  EXPECT_EQ(44, r.code);
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: some files could not be accessed (see qovzun.log for details)"))
      << r.out;
  EXPECT_EQ("# List of inaccessible files\n# ==========================\nmissing\n", Slurp(dir_ + "/qovzun.log"));
  EXPECT_FALSE(Exists("x.zun"));
}

TEST_F(WriteCliTest, FifoAndLinkLoopsEndQuickly) {
  ASSERT_EQ(0, Sh("mkdir t && mkfifo t/fifo && ln -s loop t/loop && ln -s .. t/up && echo a > t/a").code);
  Result r = Sh("timeout 60 \"$Q\" -cif x.zun t");
  EXPECT_EQ(44, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("'t/fifo' is inaccessible")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("'t/loop' is inaccessible (broken link)")) << r.out;
}

// A tree 2,040 levels deep (names of 4,083 bytes), with a file every ten levels (so that files
// and new directories alternate) and one at the bottom: under a limit of 1,024 descriptors it is
// archived, verified and extracted whole, and an extraction into it again replaces its files.
TEST_F(WriteCliTest, ATreeDeeperThanTheDescriptorLimitIsArchivedAndExtracted) {
  constexpr int kDepth = 2040;
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level <= kDepth; ++level) {
    const char* name = level == 0 ? "t" : "d";
    ASSERT_EQ(0, mkdirat(fd, name, 0755)) << level;
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << level;
    if (level % 10 == 0 || level == kDepth) {
      const std::string body = "level " + std::to_string(level) + "\n";
      const int file = openat(fd, level == kDepth ? "f" : "a", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(static_cast<ssize_t>(body.size()), write(file, body.data(), body.size()));
      close(file);
    }
  }
  close(fd);
  const std::string listing = "find . -printf '%p %y %s %m\\n' | LC_ALL=C sort";
  Result r = Sh("{ ulimit -n 1024 && \"$Q\" -cf deep.zun t && \"$Q\" -df deep.zun && mkdir x && "
                "\"$Q\" -xf deep.zun -R x && \"$Q\" -xf deep.zun -R x; }");
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: " + std::to_string(kDepth + 1 + kDepth / 10 + 1) + " file(s) tested"))
      << r.out;
  const Result original = Sh("cd t && " + listing);
  const Result extracted = Sh("cd x/t && " + listing);
  ASSERT_EQ(0, original.code);
  EXPECT_EQ(original.out, extracted.out);
  EXPECT_NE(std::string::npos, extracted.out.find(" f 9 644\n")) << "the deepest file";
}

// Valid UTF-8 names are stored as they are; other names are converted from Latin-1.
TEST_F(WriteCliTest, NamesThatAreNotUtf8AreConvertedFromLatin1) {
  ASSERT_EQ(0, Sh("printf x > \"$(printf 'caf\\351')\" && printf y > \"$(printf '\\303\\251t\\303\\251')\"").code);
  Result r = Sh("\"$Q\" -cf u.zun \"$(printf 'caf\\351')\" \"$(printf '\\303\\251t\\303\\251')\"");
  ASSERT_EQ(0, r.code) << r.out;
  std::string bytes = Slurp(dir_ + "/u.zun");
  EXPECT_NE(std::string::npos, bytes.find(std::string("caf\xc3\xa9") + '\0'));
  EXPECT_NE(std::string::npos, bytes.find(std::string("\xc3\xa9t\xc3\xa9") + '\0'));
  EXPECT_EQ(std::string::npos, bytes.find(std::string("caf\xc3\x83")));  // nothing encoded twice
}

// ---- a byte-level walk over a real archive ----

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

struct Entry {
  std::string type, name;
  uint32_t mode = 0, date = 0;
  uint64_t size = 0;
};

// Walks the archive from the tables: header, entries, block chains with their lengths.
bool Walk(const std::string& b, std::vector<Entry>& entries, std::string& error) {
  if (b.size() < 8 || b.substr(0, 8) != "ZUN 2.01") {
    error = "header";
    return false;
  }
  size_t at = 8;
  while (at < b.size()) {
    if (b.size() - at < 34) return (error = "entry header", false);
    Entry e;
    e.type = b.substr(at, 2);
    e.mode = Le32(b, at + 2);
    if (Le32(b, at + 10) != 0 || Le32(b, at + 22) != 0 || Le32(b, at + 26) != 0) return (error = "zero fields", false);
    e.size = Le32(b, at + 6) + (static_cast<uint64_t>(Le32(b, at + 14)) << 32);
    e.date = Le32(b, at + 18);
    uint16_t userInfo = static_cast<uint16_t>(static_cast<uint8_t>(b[at + 30]) | static_cast<uint8_t>(b[at + 31]) << 8);
    uint16_t nameLength =
        static_cast<uint16_t>(static_cast<uint8_t>(b[at + 32]) | static_cast<uint8_t>(b[at + 33]) << 8);
    at += 34;
    if (userInfo != 0 || nameLength == 0 || b.size() - at < nameLength || b[at + nameLength - 1] != 0)
      return (error = "name", false);
    e.name = b.substr(at, nameLength - 1);
    at += nameLength;
    if (e.size != 0 && (e.mode & 0xF000) != 0x4000) {
      uint64_t stored = 0;
      for (;;) {
        if (b.size() - at < 6) return (error = "block header", false);
        std::string code = b.substr(at, 2);
        uint32_t length = Le32(b, at + 2);
        if (length > 65536) return (error = "block length", false);
        at += 6 + length;
        if (at > b.size()) return (error = "block data", false);
        if (code == "UD" || code == "UE")
          stored += length;
        else if (code != "DA" && code != "ED")
          return (error = "block code " + code, false);
        if (code == "UE" || code == "ED") {
          at += 4;
          break;
        }
      }
      if (at > b.size()) return (error = "checksum", false);
    }
    entries.push_back(e);
  }
  return true;
}

// Depth first, names in byte order, each directory before its contents.
void ExpectedWalk(const std::string& root, const std::string& name, std::vector<std::string>& out) {
  out.push_back(name);
  struct stat st;
  if (stat((root + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> children;
  DIR* dir = opendir((root + "/" + name).c_str());
  if (dir == nullptr) return;
  while (dirent* d = readdir(dir)) {
    std::string child = d->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  closedir(dir);
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) ExpectedWalk(root, name + "/" + child, out);
}

// The header tree of the system, created and appended to, walked by the reader above.
TEST_F(WriteCliTest, HeaderTreeCreatedAndAppendedFollowsTheFormat) {
  const std::string root = "/usr/include";
  if (access((root + "/linux").c_str(), F_OK) != 0) GTEST_SKIP() << "no kernel headers here";
  Result r = Sh("\"$Q\" -cvf a.zun -C " + root + " stdio.h linux");
  ASSERT_EQ(0, r.code) << r.out;
  // -C goes with create only: append from inside the tree.
  r = Sh("cd " + root + " && \"$Q\" -avf '" + dir_ + "/a.zun' stdlib.h");
  ASSERT_EQ(0, r.code) << r.out;
  std::vector<Entry> entries;
  std::string error;
  ASSERT_TRUE(Walk(Slurp(dir_ + "/a.zun"), entries, error)) << error;
  // The file list is sorted before the walk.
  std::vector<std::string> expected;
  ExpectedWalk(root, "linux", expected);
  expected.push_back("stdio.h");
  expected.push_back("stdlib.h");
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(expected, names);
  // Every entry against the file system: kind, mode, size, date.
  for (const Entry& e : entries) {
    struct stat st;
    ASSERT_EQ(0, stat((root + "/" + e.name).c_str(), &st)) << e.name;
    bool dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(dir ? "DR" : "RG", e.type) << e.name;
    EXPECT_EQ((dir ? 0x4000u : 0x8000u) | (st.st_mode & 07777), e.mode) << e.name;
    EXPECT_EQ(dir ? 0u : static_cast<uint64_t>(st.st_size), e.size) << e.name;
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), e.date) << e.name;
  }
}

TEST_F(WriteCliTest, AppendRefusesAnOldFormatArchiveAndLeavesItReadable) {
  const std::string tool = std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/old_archive.py";
  Result r = Sh("echo '[{\"type\": \"F\", \"name\": \"a.txt\", \"mode\": \"644\", \"date\": 1000000000, "
                "\"data\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}]' | python3 '" + tool + "' old.zun && cp old.zun keep.zun && "
                "echo new > c");
  ASSERT_EQ(0, r.code) << r.out;
  r = Sh("\"$Q\" -af old.zun c");
  EXPECT_EQ(100, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: invalid archive old.zun")) << r.out;
  r = Sh("cmp old.zun keep.zun && \"$Q\" -tf old.zun");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("a.txt")) << r.out;
}

}  // namespace
