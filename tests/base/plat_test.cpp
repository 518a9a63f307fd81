// Tests of the platform layer: find-first/next against ls, file status against stat, files on
// descriptors, free space against df, times, last error and dynamic loading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cat.h"
#include "qovplat.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// A temporary tree with a helper to fill it.
class TempTree {
 public:
  const std::string& root() const { return dir_.Path(); }
  std::string at(const std::string& name) const { return dir_.Path(name); }
  // The fatal assertion returns only from this helper: if the file cannot be opened, the failure
  // is recorded but the calling test goes on. An existing file is cut and rewritten in place, so
  // it keeps its inode and any hard links to it.
  void file(const std::string& name, const std::string& content) const {
    FILE* f = fopen(at(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }

 private:
  qovtest::TempDir dir_{"qovplat."};
};

// Runs the command through the shell and collects its standard output by byte count. The exit
// status is dropped and a failed popen gives an empty string, so a broken command shows up only as
// a mismatch in the caller. The final newline is kept, which is why expected values in the tests
// end in "\n".
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// getline drops the newline and adds no empty entry after the last one: "a\nb\n" gives exactly two
// lines. A file name containing a newline would be split, so the trees compared with ls use none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The two vectors run in parallel: names[i] is the name stored in data[i].
struct Found {
  std::vector<std::string> names;
  std::vector<PlatFindData> data;
};

// Walks a whole search. PlatFindFirst already delivers the first entry, so the loop stores before
// it asks for the next one. A search that finds nothing returns an empty result, and the caller
// can still read the last error.
Found FindAll(const std::string& pattern) {
  Found found;
  PlatFindData d;
  PlatFind* f = PlatFindFirst(pattern.c_str(), &d);
  if (!f) return found;
  do {
    found.names.push_back(d.name);
    found.data.push_back(d);
  } while (PlatFindNext(f, &d));
  // The end of the list must be told apart from a real failure, so the error is checked here,
  // before PlatFindClose has a chance to change it.
  EXPECT_EQ(PlatGetLastError(), PLAT_ERR_NO_MORE_FILES);
  PlatFindClose(f);
  return found;
}

// The pointer leads into found.data, so it holds only as long as the Found object lives unchanged.
// A missing name gives nullptr, which callers have to check before they use it.
const PlatFindData* ByName(const Found& found, const std::string& name) {
  for (const PlatFindData& d : found.data)
    if (d.name == name) return &d;
  return nullptr;
}

// A tree with every kind of entry: files, a subdirectory, a FIFO, a socket, a dangling link, links to
// a file and to a directory, and names that sort around "." in byte order.
class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.file("b.txt", "bb");
    tree_.file("A.txt", "a");
    tree_.file("-dash", "");
    tree_.file(".hidden", "h");
    tree_.file("x y", "spaces");
    // The directory has to exist before sub/inner can be written into it.
    ASSERT_EQ(mkdir(tree_.at("sub").c_str(), 0755), 0);
    tree_.file("sub/inner", "123");
    ASSERT_EQ(mkfifo(tree_.at("fifo").c_str(), 0644), 0);
    // Link targets are relative to the directory that holds the link, so "b.txt" and "sub" resolve
    // inside the tree whatever the current directory is.
    ASSERT_EQ(symlink("does-not-exist", tree_.at("dangling").c_str()), 0);
    ASSERT_EQ(symlink("b.txt", tree_.at("tofile").c_str()), 0);
    ASSERT_EQ(symlink("sub", tree_.at("todir").c_str()), 0);
    sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string sockPath = tree_.at("sock");
    // sun_path is a short fixed array, and a long temporary directory can exceed it. The strict
    // comparison leaves room for the terminating zero. When the path does not fit or bind fails,
    // haveSocket_ stays false and the tests leave the socket out of what they expect.
    if (sockPath.size() < sizeof addr.sun_path) {
      memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
      haveSocket_ = bind(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  // Closing the descriptor does not remove the name that bind created; the socket's entry stays in
  // the directory.
  void TearDown() override { close(sock_); }

  TempTree tree_;
  int sock_ = -1;
  bool haveSocket_ = false;
};

TEST_F(Find, StarAgreesWithLsA) {
  // The names are compared unsorted, so the search itself must deliver byte order. That order does
  // not begin with the dot entries: '-' is 0x2D and '.' is 0x2E, so "-dash" comes before ".",
  // "..", and ".hidden".
  Found found = FindAll(tree_.at("*"));
  // Independent judge: ls -a in byte order (C locale), unsorted-by-us input.
  std::vector<std::string> ls = Lines(Shell("cd '" + tree_.root() + "' && LC_ALL=C ls -a"));
  EXPECT_EQ(found.names, ls);
  EXPECT_NE(ByName(found, "."), nullptr);
  EXPECT_NE(ByName(found, ".."), nullptr);
}

TEST_F(Find, TypeMappingAndSizes) {
  Found found = FindAll(tree_.at("*"));
  // `type` describes the entry itself and `target` what it leads to once links are followed. For
  // anything but a link the two are equal; a dangling link has the target type PLAT_TYPE_NONE but
  // is still listed.
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t target;
  } cases[] = {
      {".", PLAT_TYPE_DIR, PLAT_TYPE_DIR},          {"b.txt", PLAT_TYPE_FILE, PLAT_TYPE_FILE},
      {"sub", PLAT_TYPE_DIR, PLAT_TYPE_DIR},        {"fifo", PLAT_TYPE_SPECIAL, PLAT_TYPE_SPECIAL},
      {"dangling", PLAT_TYPE_LINK, PLAT_TYPE_NONE}, {"tofile", PLAT_TYPE_LINK, PLAT_TYPE_FILE},
      {"todir", PLAT_TYPE_LINK, PLAT_TYPE_DIR},
  };
  for (const Case& c : cases) {
    const PlatFindData* d = ByName(found, c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->type, c.type) << c.name;
    EXPECT_EQ(d->targetType, c.target) << c.name;
  }
  if (haveSocket_) {
    EXPECT_EQ(ByName(found, "sock")->type, PLAT_TYPE_SPECIAL);
  }
  EXPECT_EQ(ByName(found, "b.txt")->size, 2u);
  EXPECT_EQ(ByName(found, "tofile")->size, 2u);  // the target's size
  EXPECT_EQ(ByName(found, "sub")->size, 0u);     // directories report 0
  // Mode and time agree with stat(1).
  std::string st = Shell("stat -c '%a %Y' '" + tree_.at("b.txt") + "'");
  const PlatFindData* b = ByName(found, "b.txt");
  // Builds the same text as stat's '%a %Y': the permission bits in octal, including the set-id and
  // sticky bits kept by 07777, then the time in decimal seconds. The stream has to be switched
  // back with std::dec, or the time would be printed in octal too.
  std::ostringstream mine;
  mine << std::oct << (b->mode & 07777) << std::dec << " " << b->mtime << "\n";
  EXPECT_EQ(mine.str(), st);
  // The top four bits of the 16-bit mode hold the file type, and the PLAT_TYPE_FILE constant uses
  // the same value, so the two can be compared directly.
  EXPECT_EQ(b->mode & 0xF000u, PLAT_TYPE_FILE);
}

TEST_F(Find, WildcardPatterns) {
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.txt", {"A.txt", "b.txt"}},
      {"?.txt", {"A.txt", "b.txt"}},
      {"a.txt", {}},  // case-sensitive: no match (and no wildcard: the path itself)
      {"s*", {"sock", "sub"}},
      {"sub/*", {".", "..", "inner"}},
      {"*z*", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.names;
    // Without a bound socket "s*" finds only "sub". Erasing a name that is not in the list changes
    // nothing, so the other rows pass through untouched.
    if (!haveSocket_) std::erase(expected, "sock");
    Found found = FindAll(tree_.at(c.pattern));
    EXPECT_EQ(found.names, expected) << c.pattern;
  }
  PlatFindData d;
  // Clearing the error first proves that ENOENT comes from this very search, as a call that
  // succeeds leaves an older value standing.
  PlatSetLastError(0);
  EXPECT_EQ(PlatFindFirst(tree_.at("*z*").c_str(), &d), nullptr);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
}

TEST_F(Find, PlainPathFindsItself) {
  // A path without wildcards yields one entry, named by its last component: "sub/" loses its slash
  // and comes back as "sub". The dangling link is found as a link, since the search looks at the
  // entry and not at its target.
  struct Case {
    const char* path;
    const char* name;
    uint32_t type;
  } cases[] = {
      {"sub", "sub", PLAT_TYPE_DIR},       {"sub/", "sub", PLAT_TYPE_DIR},
      {"b.txt", "b.txt", PLAT_TYPE_FILE},  {"dangling", "dangling", PLAT_TYPE_LINK},
      {"fifo", "fifo", PLAT_TYPE_SPECIAL}, {"x y", "x y", PLAT_TYPE_FILE},
  };
  for (const Case& c : cases) {
    Found found = FindAll(tree_.at(c.path));
    // This must be the fatal form, because the lines below index element 0 and would read past an
    // empty vector.
    ASSERT_EQ(found.names.size(), 1u) << c.path;
    EXPECT_EQ(found.names[0], c.name);
    EXPECT_EQ(found.data[0].type, c.type) << c.path;
  }
  PlatFindData d;
  EXPECT_EQ(PlatFindFirst(tree_.at("missing").c_str(), &d), nullptr);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  EXPECT_EQ(PlatFindFirst(tree_.at("nodir/*").c_str(), &d), nullptr);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  EXPECT_EQ(PlatFindFirst("", &d), nullptr);
}

TEST_F(Find, RelativePatternUsesTheCurrentDirectory) {
  std::string cwd;
  ASSERT_TRUE(PlatGetCwd(&cwd));
  ASSERT_TRUE(PlatChangeDir(tree_.root().c_str()));
  Found found = FindAll("*.txt");
  Found sub = FindAll("sub/*");
  // The current directory belongs to the whole process, so it is put back before the results are
  // judged. Both searches are finished by then, and their results no longer depend on it.
  ASSERT_TRUE(PlatChangeDir(cwd.c_str()));
  EXPECT_EQ(found.names, (std::vector<std::string>{"A.txt", "b.txt"}));
  EXPECT_EQ(sub.names.size(), 3u);
}

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", ".", true},
      {"*", "..", true},
      {"?", "", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"*.*", "noext", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**a", "bba", true},
      {"A", "a", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // The dot is an ordinary character, so "*.*" does not match a name without one. In the last row
  // the name has no 'b' at all: a matcher that backtracks through each star would try a great many
  // splits before it could answer false, while one that returns only to the latest star answers
  // quickly.
  for (const Case& c : cases) EXPECT_EQ(PlatWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// ---------------------------------------------------------------------------------------------------

TEST(PlatFile, OpenRefusesSpecialFilesWithoutHanging) {
  TempTree tree;
  ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(tree.at("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("fifo", tree.at("tofifo").c_str()), 0);
  // Opening a FIFO for reading would wait for a writer for ever; here it must fail at once.
  EXPECT_EQ(PlatOpen(tree.at("fifo").c_str(), PLAT_OPEN_READ), -1);
  EXPECT_EQ(PlatGetLastError(), ENXIO);
  // The refusal has to look at what the link leads to: the link itself is no obstacle to a plain
  // read, but the FIFO behind it is.
  EXPECT_EQ(PlatOpen(tree.at("tofifo").c_str(), PLAT_OPEN_READ), -1);
  EXPECT_EQ(PlatOpen(tree.at("fifo").c_str(), PLAT_OPEN_CREATE), -1);
  EXPECT_EQ(PlatOpen(tree.at("dir").c_str(), PLAT_OPEN_READ), -1);
  EXPECT_EQ(PlatGetLastError(), EISDIR);
  // A character device counts as special like the FIFO and gives the same ENXIO, although the
  // system itself would open it without trouble.
  EXPECT_EQ(PlatOpen("/dev/null", PLAT_OPEN_READ), -1);
  EXPECT_EQ(PlatGetLastError(), ENXIO);
  EXPECT_EQ(PlatOpen(tree.at("missing").c_str(), PLAT_OPEN_READ), -1);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  EXPECT_FALSE(PlatErrorText(ENOENT).empty());
  EXPECT_EQ(PlatErrorText(ENOENT), std::string(strerror(ENOENT)));
  EXPECT_EQ(PlatErrorText(0), "");
}

TEST(PlatFile, ListDirectoryAgreesWithLsA) {
  TempTree tree;
  tree.file("b", "x");
  tree.file("a", "");
  ASSERT_EQ(mkdir(tree.at("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", tree.at("dangling").c_str()), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(PlatListDirectory(tree.root().c_str(), &names));
  // The listing is sorted here before it is compared, so the test does not depend on the order in
  // which PlatListDirectory returns names. The dot entries are part of the list, as in the output
  // of ls -a.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, Lines(Shell("cd '" + tree.root() + "' && LC_ALL=C ls -a")));
  std::vector<std::string> none;
  EXPECT_FALSE(PlatListDirectory(tree.at("missing").c_str(), &none));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  // A plain file in place of a directory is reported as ENOTDIR, distinct from the ENOENT of a
  // missing path. Neither failure may leave names in the vector, which is checked last.
  EXPECT_FALSE(PlatListDirectory(tree.at("a").c_str(), &none));
  EXPECT_EQ(PlatGetLastError(), ENOTDIR);
  EXPECT_TRUE(none.empty());
}

TEST(PlatFile, OpenAnyNoFollowTakesFifosButNoLinks) {
  TempTree tree;
  tree.file("f", "data");
  ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("f", tree.at("link").c_str()), 0);
  const int file = PlatOpenAnyNoFollow(tree.at("f").c_str());
  ASSERT_GE(file, 0);
  EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The access mode is a small field and not a set of independent flags (O_RDONLY is 0), so it has
  // to be masked out and compared as a whole.
  EXPECT_EQ(fcntl(file, F_GETFL) & O_ACCMODE, O_RDWR);
  close(file);
  // Read-write on a FIFO opens at once on Linux, without a peer.
  const int fifo = PlatOpenAnyNoFollow(tree.at("fifo").c_str());
  EXPECT_GE(fifo, 0);
  if (fifo >= 0) close(fifo);
  EXPECT_EQ(PlatOpenAnyNoFollow(tree.at("link").c_str()), -1);
  EXPECT_EQ(PlatGetLastError(), ELOOP);
  EXPECT_EQ(PlatOpenAnyNoFollow(tree.at("missing").c_str()), -1);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
}

TEST(PlatFile, ReadWriteSeekTruncate) {
  TempTree tree;
  std::string path = tree.at("f.bin");
  PlatFd fd(PlatOpen(path.c_str(), PLAT_OPEN_CREATE));
  ASSERT_TRUE(fd.valid());
  std::string payload(100000, '\0');
  // The bytes repeat only after 256 positions because 7 is odd, so a read from a slightly wrong
  // offset shows. The block read back from offset 10 begins with 70, 77, 84.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  size_t done = 0;
  ASSERT_TRUE(PlatWrite(fd.get(), payload.data(), payload.size(), &done));
  EXPECT_EQ(done, payload.size());
  uint64_t pos = 0;
  ASSERT_TRUE(PlatSeek(fd.get(), 0, PLAT_SEEK_CURRENT, &pos));
  EXPECT_EQ(pos, payload.size());
  ASSERT_TRUE(PlatSeek(fd.get(), 10, PLAT_SEEK_BEGIN, &pos));
  std::string back(20, '\0');
  ASSERT_TRUE(PlatRead(fd.get(), back.data(), back.size(), &done));
  EXPECT_EQ(back, payload.substr(10, 20));
  // PlatTruncateHere cuts at the current position, so this seek decides the new length: 5000 of
  // the 100000 bytes remain, and the position is then exactly at the end.
  ASSERT_TRUE(PlatSeek(fd.get(), 5000, PLAT_SEEK_BEGIN, nullptr));
  ASSERT_TRUE(PlatTruncateHere(fd.get()));
  // Reading at the end gives 0 bytes and no error.
  ASSERT_TRUE(PlatRead(fd.get(), back.data(), back.size(), &done));
  EXPECT_EQ(done, 0u);
  // An offset from the end is negative to go back: 5000 - 10 gives 4990. The following read asks
  // for 20 bytes and gets the 10 that are left, still as a success, so callers must look at the
  // count.
  ASSERT_TRUE(PlatSeek(fd.get(), -10, PLAT_SEEK_END, &pos));
  EXPECT_EQ(pos, 4990u);
  ASSERT_TRUE(PlatRead(fd.get(), back.data(), back.size(), &done));
  EXPECT_EQ(done, 10u);  // short read at the end of the file
  EXPECT_EQ(Shell("stat -c %s '" + path + "'"), "5000\n");
  fd.reset();
  // Existing file, read-write in place: position 0, content kept.
  PlatFd rw(PlatOpen(path.c_str(), PLAT_OPEN_READWRITE | PLAT_OPEN_SEQUENTIAL));
  ASSERT_TRUE(rw.valid());
  // Two bytes written at position 0 replace the first two and leave the length alone. The size of
  // 5000 checked below would be 2 if opening had cut the file.
  ASSERT_TRUE(PlatWrite(rw.get(), "XY", 2, &done));
  rw.reset();
  PlatStatInfo info;
  ASSERT_TRUE(PlatStat(path.c_str(), true, &info));
  EXPECT_EQ(info.size, 5000u);
  EXPECT_EQ(info.type, PLAT_TYPE_FILE);
  EXPECT_FALSE(PlatSeek(-1, 0, PLAT_SEEK_BEGIN, nullptr));
  EXPECT_EQ(PlatGetLastError(), EBADF);
  // A failing read captures its error.
  EXPECT_FALSE(PlatRead(-1, back.data(), 1, &done));
  EXPECT_EQ(PlatGetLastError(), EBADF);
}

TEST(PlatFile, NoFollowRefusesLinks) {
  TempTree tree;
  tree.file("real", "r");
  ASSERT_EQ(symlink("real", tree.at("link").c_str()), 0);
  EXPECT_EQ(PlatOpen(tree.at("link").c_str(), PLAT_OPEN_CREATE | PLAT_OPEN_NOFOLLOW), -1);
  EXPECT_EQ(PlatGetLastError(), ELOOP);
  // Without PLAT_OPEN_NOFOLLOW the same link is followed and opens its target, so the refusal
  // above comes from the flag.
  int fd = PlatOpen(tree.at("link").c_str(), PLAT_OPEN_READ);
  EXPECT_GE(fd, 0);
  PlatClose(fd);
}

TEST(PlatFile, StatAgreesWithStat1) {
  TempTree tree;
  tree.file("f", "12345");
  ASSERT_EQ(symlink("f", tree.at("l").c_str()), 0);
  PlatStatInfo info;
  // The second argument chooses whether a link is followed: false reports on the link itself, true
  // on the file behind it. That is why stat below needs -L to agree.
  ASSERT_TRUE(PlatStat(tree.at("l").c_str(), false, &info));
  EXPECT_EQ(info.type, PLAT_TYPE_LINK);
  ASSERT_TRUE(PlatStat(tree.at("l").c_str(), true, &info));
  EXPECT_EQ(info.type, PLAT_TYPE_FILE);
  EXPECT_EQ(info.size, 5u);
  std::ostringstream mine;
  mine << info.inode << " " << info.mtime << " " << info.links << "\n";
  EXPECT_EQ(mine.str(), Shell("stat -L -c '%i %Y %h' '" + tree.at("l") + "'"));
  std::string target;
  ASSERT_TRUE(PlatReadLink(tree.at("l").c_str(), &target));
  // The link's text comes back as it was stored, relative and unresolved, so a caller has to join
  // it with the link's directory itself.
  EXPECT_EQ(target, "f");
  ASSERT_TRUE(PlatStat(tree.root().c_str(), true, &info));
  EXPECT_EQ(info.type, PLAT_TYPE_DIR);
  EXPECT_EQ(info.size, 0u);
  ASSERT_EQ(symlink("gone", tree.at("d").c_str()), 0);
  EXPECT_FALSE(PlatStat(tree.at("d").c_str(), true, &info));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
}

// Undoing an archive touches only the very file that was noted: a new one is removed, an appended one
// is cut back; a replaced file or a link in its place is left alone.
TEST(PlatFile, UndoArchiveTouchesOnlyTheNotedFile) {
  TempTree tree;
  struct Case {
    bool isNew;
    bool replace;   // another file takes the name before the undo
    bool link;      // the name becomes a link to the noted file
    bool kept;      // the name still exists afterwards
    uint64_t size;  // its size afterwards
  };
  // The files start with 10 bytes. A new archive under its own name is removed, and an appended
  // one is cut back to the 4 bytes passed to the call. In the other three rows the name no longer
  // leads straight to the noted file, so the 10 bytes found under it must survive.
  const Case cases[] = {
      {true, false, false, false, 0}, {false, false, false, true, 4}, {true, true, false, true, 10},
      {false, true, false, true, 10}, {false, false, true, true, 10},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = qovtest::Cat("a", std::to_string(n++), ".zux");
    const std::string path = tree.at(name);
    tree.file(name, "0123456789");
    PlatStatInfo noted;
    ASSERT_TRUE(PlatStat(path.c_str(), true, &noted));
    if (c.replace || c.link) {
      // Renaming keeps device and inode, so the ".old" name now leads to the noted file. Because
      // that file still exists, the replacement created below cannot be given the same inode
      // number, which would make the two look alike.
      ASSERT_TRUE(PlatRename(path.c_str(), (path + ".old").c_str()));
      if (c.link) {
        ASSERT_EQ(symlink((path + ".old").c_str(), path.c_str()), 0);
      } else {
        tree.file(name, "abcdefghij");
      }
    }
    // PlatUndoArchive must hand errno back as it found it, so that an error being reported during
    // clean-up is not overwritten. EPERM is merely a marker whose survival can be checked.
    errno = EPERM;
    PlatUndoArchive(path.c_str(), noted.device, noted.inode, c.isNew, 4);
    EXPECT_EQ(errno, EPERM);
    PlatStatInfo after;
    EXPECT_EQ(PlatStat(path.c_str(), true, &after), c.kept);
    if (c.kept) {
      EXPECT_EQ(after.size, c.size);
    }
    // Following the link would reach the noted inode and pass a comparison of device and inode
    // alone. The size of the file behind it shows that it was not cut through the link.
    if (c.link) {
      ASSERT_TRUE(PlatStat((path + ".old").c_str(), true, &after));
      EXPECT_EQ(after.size, 10u);
    }
  }
}

TEST(PlatFile, DuplicateLeadsToTheSameFile) {
  TempTree tree;
  const std::string path = tree.at("dup.txt");
  PlatFd fd(PlatOpen(path.c_str(), PLAT_OPEN_CREATE));
  ASSERT_TRUE(fd.valid());
  PlatFd copy(PlatDuplicate(fd.get()));
  ASSERT_TRUE(copy.valid());
  EXPECT_EQ(fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(PlatWriteAll(copy.get(), "ab", 2));
  const std::string other = tree.at("other.txt");
  PlatFd second(PlatOpen(other.c_str(), PLAT_OPEN_CREATE));
  ASSERT_TRUE(second.valid());
  // From here on the second descriptor leads to dup.txt, and its old tie to other.txt is gone.
  // Duplicates share one file position, so "cd" lands behind "ab" and the size is 4; with a
  // position of its own it would overwrite "ab" and leave 2. other.txt stays empty.
  ASSERT_TRUE(PlatDuplicateTo(fd.get(), second.get()));
  ASSERT_TRUE(PlatWriteAll(second.get(), "cd", 2));
  PlatStatInfo info;
  ASSERT_TRUE(PlatStat(path.c_str(), true, &info));
  EXPECT_EQ(info.size, 4u);
  ASSERT_TRUE(PlatStat(other.c_str(), true, &info));
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(PlatDuplicate(-1), -1);
  EXPECT_EQ(PlatGetLastError(), EBADF);
  EXPECT_FALSE(PlatDuplicateTo(-1, second.get()));
  EXPECT_EQ(PlatGetLastError(), EBADF);
}

TEST(PlatNames, CreateDirectoryRenameDelete) {
  TempTree tree;
  EXPECT_TRUE(PlatCreateDirectory(tree.at("d").c_str()));
  EXPECT_TRUE(PlatCreateDirectory(tree.at("d").c_str()));  // existing directory: success
  tree.file("f", "x");
  EXPECT_FALSE(PlatCreateDirectory(tree.at("f").c_str()));  // a file is in the way
  EXPECT_EQ(PlatGetLastError(), EEXIST);
  tree.file("g", "new");
  // Renaming onto an existing file replaces it without an error; the content read back is that of
  // "g".
  EXPECT_TRUE(PlatRename(tree.at("g").c_str(), tree.at("f").c_str()));
  EXPECT_EQ(Shell("cat '" + tree.at("f") + "'"), "new");
  EXPECT_TRUE(PlatExists(tree.at("f").c_str()));
  EXPECT_TRUE(PlatDeleteFile(tree.at("f").c_str()));
  EXPECT_FALSE(PlatExists(tree.at("f").c_str()));
  EXPECT_FALSE(PlatDeleteFile(tree.at("f").c_str()));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  EXPECT_TRUE(PlatChmod(tree.at("d").c_str(), 0750));
  EXPECT_EQ(Shell("stat -c %a '" + tree.at("d") + "'"), "750\n");
  EXPECT_TRUE(PlatRemoveDirectory(tree.at("d").c_str()));
}

TEST(PlatTimes, SixtyFourBitDates) {
  TempTree tree;
  tree.file("f", "x");
  struct Case {
    // The values cross the limits of narrower types. 2147483648 is one more than a signed 32-bit
    // number can hold, 4294967296 + 7 would come out as 7 if it were cut to 32 bits, and -86400 is
    // one day before 1970.
    int64_t seconds;
  } cases[] = {{0}, {1000000000}, {2147483648ll}, {4294967296ll + 7}, {-86400}};
  for (const Case& c : cases) {
    ASSERT_TRUE(PlatSetTimes(tree.at("f").c_str(), c.seconds, c.seconds)) << c.seconds;
    EXPECT_EQ(Shell("stat -c %Y '" + tree.at("f") + "'"), std::to_string(c.seconds) + "\n");
    PlatStatInfo info;
    ASSERT_TRUE(PlatStat(tree.at("f").c_str(), true, &info));
    EXPECT_EQ(info.mtime, c.seconds);
    EXPECT_EQ(info.atime, c.seconds);
  }
  PlatFd fd(PlatOpen(tree.at("f").c_str(), PLAT_OPEN_READWRITE));
  // The two times differ on purpose, to show the order of the arguments: access time first, then
  // modification time, which is what stat's %Y prints.
  ASSERT_TRUE(PlatSetTimesFd(fd.get(), 5, 4102444800ll));
  EXPECT_EQ(Shell("stat -c %Y '" + tree.at("f") + "'"), "4102444800\n");
  // A link's own times, without touching its target.
  ASSERT_EQ(symlink("f", tree.at("l").c_str()), 0);
  // The last argument turns off following, so only the link gets 77. stat without -L likewise
  // reports on the link itself, and the second command shows that the target kept its time.
  ASSERT_TRUE(PlatSetTimes(tree.at("l").c_str(), 77, 77, false));
  EXPECT_EQ(Shell("stat -c %Y '" + tree.at("l") + "'"), "77\n");
  EXPECT_EQ(Shell("stat -c %Y '" + tree.at("f") + "'"), "4102444800\n");
  EXPECT_FALSE(PlatSetTimes(tree.at("missing").c_str(), 1, 1));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
}

TEST(PlatFreeSpace, AgreesWithDf) {
  TempTree tree;
  uint64_t bytes = 0;
  ASSERT_TRUE(PlatFreeSpace(tree.root().c_str(), &bytes));
  // df reports in 1024-byte blocks; other processes may write meanwhile, so allow a margin.
  std::string df = Shell("df -P -k '" + tree.root() + "' | tail -1 | awk '{print $4}'");
  ASSERT_FALSE(df.empty());
  // The fourth column of df is the space available to ordinary users, in blocks of 1024 bytes.
  // stoull stops at the newline that Shell leaves in the text.
  uint64_t dfBytes = std::stoull(df) * 1024;
  // Both values are unsigned, so the smaller is subtracted from the larger; the other way round
  // would wrap to a huge number. The margin of 64 << 20 is 67108864 bytes.
  uint64_t diff = bytes > dfBytes ? bytes - dfBytes : dfBytes - bytes;
  EXPECT_LE(diff, 64ull << 20);
  EXPECT_FALSE(PlatFreeSpace(tree.at("missing").c_str(), &bytes));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
}

TEST(PlatLastError, PerThreadAndKeptOnSuccess) {
  PlatSetLastError(0);
  PlatStatInfo info;
  EXPECT_FALSE(PlatStat("/no/such/path/at/all", true, &info));
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  EXPECT_TRUE(PlatStat("/", true, &info));
  EXPECT_EQ(PlatGetLastError(), ENOENT);  // success leaves it alone
  // Starting from -1 makes sure the 0 below was really read by the new thread. That thread begins
  // with no error although this one still holds ENOENT, and join makes its write visible before
  // the comparison.
  int other = -1;
  std::thread([&] { other = PlatGetLastError(); }).join();
  EXPECT_EQ(other, 0);
}

TEST(PlatDl, LoadsAndLooksUp) {
  void* lib = PlatDlOpen("libm.so.6");
  ASSERT_NE(lib, nullptr) << PlatDlErrorText();
  // dlsym deals in untyped pointers, so the cast has to state the true signature of cos. The
  // pointer may be called only while the library stays open, hence the call comes before
  // PlatDlClose.
  auto cosine = reinterpret_cast<double (*)(double)>(PlatDlSym(lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(PlatDlSym(lib, "no_such_function_here"), nullptr);
  EXPECT_FALSE(PlatDlErrorText().empty());
  // Found on the system path, it reports where it came from.
  const std::string where = PlatDlLoadedPath(lib);
  EXPECT_EQ(where.substr(0, 1), "/") << where;
  EXPECT_NE(where.find("libm.so.6"), std::string::npos) << where;
  EXPECT_TRUE(PlatDlClose(lib));
  EXPECT_EQ(PlatDlLoadedPath(nullptr), "");
  EXPECT_EQ(PlatDlOpen("libqov-does-not-exist.so"), nullptr);
  EXPECT_FALSE(PlatDlErrorText().empty());
  EXPECT_EQ(PlatDlOpen(""), nullptr);
}

// Reads in binary and by count, so zero bytes survive. A file that cannot be opened gives a marker
// text instead of an empty string, which keeps a missing file apart from an empty one in
// comparisons.
std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

TEST(PlatFile, WriteAllWritesEverythingOrFails) {
  TempTree tree;
  std::string payload(3 << 20, '\0');
  // i * 13 alone repeats every 256 bytes, so a lost or doubled block of 4096 would go unnoticed.
  // The second term shifts the pattern by one every 4099 bytes: byte 3 is 39, while byte 4099,
  // which is 4096 further on, is 40.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 4099);
  PlatFd fd(PlatOpen(tree.at("all").c_str(), PLAT_OPEN_CREATE));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(PlatWriteAll(fd.get(), payload.data(), payload.size()));
  fd.reset();
  // Compared as a truth value, so that a mismatch does not print three megabytes of binary data.
  EXPECT_TRUE(ReadFile(tree.at("all")) == payload);
  // A pipe takes a large buffer in pieces: the writer must go on until all of it is through.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::string received;
  // The reader must already be running when the write starts. A pipe holds far less than the
  // payload, so without someone draining it PlatWriteAll would block for ever.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(PlatWriteAll(pipeFds[1], payload.data(), payload.size()));
  // Closing the writing end is what lets read return 0 and the reader finish. Joining first would
  // wait for ever, and the reading end may be closed only once the thread no longer uses it.
  close(pipeFds[1]);
  reader.join();
  close(pipeFds[0]);
  EXPECT_TRUE(received == payload) << received.size();
  // Failures keep the system's error: a full device, a descriptor open for reading only, none at all.
  struct Case {
    const char* what;
    int fd;
    int error;
  };
  // The Linux device /dev/full answers writes with ENOSPC, which stands in for a full disk. The
  // PlatFd objects own the descriptors, while the table below holds only their numbers, so they
  // have to outlive the loop.
  PlatFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  PlatFd readOnly(open(tree.at("all").c_str(), O_RDONLY | O_CLOEXEC));
  const Case cases[] = {{"/dev/full", full.get(), ENOSPC}, {"read only", readOnly.get(), EBADF}, {"none", -1, EBADF}};
  for (const Case& c : cases) {
    PlatSetLastError(0);
    EXPECT_FALSE(PlatWriteAll(c.fd, "x", 1)) << c.what;
    EXPECT_EQ(PlatGetLastError(), c.error) << c.what;
  }
}

// What someone may plant under the name of a log or output file: a FIFO with no reader, one with
// a reader, and a second name of another file. `open` must refuse each at once (never waiting),
// with ENXIO or EMLINK, and leave the other file as it was.
template <typename Open>
void ExpectOnlyPlainFilesAreWritten(TempTree& tree, Open open) {
  const std::string fifo = tree.at("planted.fifo");
  const std::string other = tree.at("other");
  const std::string second = tree.at("second.name");
  // The helper can run more than once on the same tree, so names left by an earlier round are
  // removed first. A failure is ignored because on the first round there is nothing to remove.
  unlink(fifo.c_str());
  unlink(second.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tree.file("other", "keep");
  ASSERT_EQ(link(other.c_str(), second.c_str()), 0);
  PlatSetLastError(0);
  EXPECT_FALSE(open(fifo));
  EXPECT_EQ(PlatGetLastError(), ENXIO);
  {
    // Opening for reading with O_NONBLOCK succeeds without a writer. With this reader present, a
    // non-blocking open for writing would succeed as well, so the refusal now has to come from a
    // check of the file's type. The leading :: reaches the system call, since the parameter `open`
    // hides it.
    PlatFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    PlatSetLastError(0);
    EXPECT_FALSE(open(fifo));
    EXPECT_EQ(PlatGetLastError(), ENXIO);
    char byte;
    // With no writer the read returns 0, or -1 on an error; a result of 1 would mean that a byte
    // got into the FIFO.
    EXPECT_LE(read(reader.get(), &byte, 1), 0) << "nothing reached the reader";
  }
  PlatSetLastError(0);
  // A hard link is an ordinary file to look at, and refusing to follow links does not catch it.
  // Only its link count, 2 here, gives it away, hence EMLINK.
  EXPECT_FALSE(open(second));
  EXPECT_EQ(PlatGetLastError(), EMLINK);
  EXPECT_EQ(ReadFile(other), "keep");
}

TEST(PlatLog, StreamCreatesCutsAppendsAndRefusesLinks) {
  TempTree tree;
  const std::string path = tree.at("trace.log");
  // The mask is fixed so that the mode checked below does not depend on the environment: 0666
  // without 022 is 0644. It applies to the whole process, so the old value is put back afterwards.
  const mode_t mask = umask(022);
  std::FILE* f = PlatOpenLogStream(path.c_str(), false);
  ASSERT_NE(f, nullptr);
  fputs("one\n", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(mask);
  f = PlatOpenLogStream(path.c_str(), true);
  ASSERT_NE(f, nullptr);
  fputs("two\n", f);
  fclose(f);
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  f = PlatOpenLogStream(path.c_str(), false);
  ASSERT_NE(f, nullptr);
  fputs("three\n", f);
  fclose(f);
  EXPECT_EQ(ReadFile(path), "three\n");
  // A link planted under the log's name is refused in both modes; its target stays as it was.
  tree.file("victim", "keep");
  ASSERT_EQ(symlink("victim", tree.at("planted.log").c_str()), 0);
  for (bool append : {false, true}) {
    EXPECT_EQ(PlatOpenLogStream(tree.at("planted.log").c_str(), append), nullptr) << append;
    EXPECT_EQ(PlatGetLastError(), ELOOP) << append;
  }
  EXPECT_EQ(ReadFile(tree.at("victim")), "keep");
  EXPECT_EQ(PlatOpenLogStream(tree.at("no/such/dir.log").c_str(), false), nullptr);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  for (bool append : {false, true}) {
    ExpectOnlyPlainFilesAreWritten(tree, [append](const std::string& path) {
      std::FILE* stream = PlatOpenLogStream(path.c_str(), append);
      if (stream != nullptr) fclose(stream);
      return stream != nullptr;
    });
  }
}

TEST(PlatOutput, CreatesCutsRefusesLinksAndNeverWaitsForAReader) {
  TempTree tree;
  const std::string path = tree.at("out");
  // The old content is longer than what is written later. Without the cut, "new" would only cover
  // the first three bytes and leave "new and long".
  tree.file("out", "old and long");
  const mode_t mask = umask(022);
  PlatFd fd(PlatOpenOutputFile(path.c_str(), false));
  umask(mask);
  ASSERT_TRUE(fd.valid());
  // Cut to nothing, close-on-exec, blocking again, write only.
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // O_NONBLOCK must be off in the descriptor handed out, or later writes could fail with EAGAIN
  // instead of waiting.
  const int status = fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(status & O_NONBLOCK, 0);
  EXPECT_EQ(status & O_ACCMODE, O_WRONLY);
  ASSERT_TRUE(PlatWriteAll(fd.get(), "new", 3));
  fd.reset();
  EXPECT_EQ(ReadFile(path), "new");
  // A new file takes 0666 less the umask; read and write when asked.
  const mode_t mask2 = umask(022);
  fd.reset(PlatOpenOutputFile(tree.at("fresh").c_str(), true));
  umask(mask2);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  struct stat st;
  ASSERT_EQ(stat(tree.at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fd.reset();
  // Failures keep the system's error; a planted link's target stays as it was.
  tree.file("victim", "keep");
  ASSERT_EQ(symlink("victim", tree.at("planted").c_str()), 0);
  ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool readWrite;
    int error;
  };
  const Case cases[] = {{tree.at("planted"), false, ELOOP},
                        {tree.at("planted"), true, ELOOP},
                        {tree.at("fifo"), false, ENXIO},
                        {tree.at("no/such/file"), false, ENOENT},
                        {tree.at("no/such/file"), true, ENOENT}};
  for (const Case& c : cases) {
    PlatSetLastError(0);
    EXPECT_EQ(PlatOpenOutputFile(c.path.c_str(), c.readWrite), -1) << c.path;
    EXPECT_EQ(PlatGetLastError(), c.error) << c.path << " " << c.readWrite;
  }
  EXPECT_EQ(ReadFile(tree.at("victim")), "keep");
  // Read and write, a FIFO is its own reader and would open at once; with a reader of its own
  // it would take the lines. Both are refused, as is a second name of another file.
  ExpectOnlyPlainFilesAreWritten(tree, [](const std::string& path) {
    // The PlatFd closes whatever was opened when the lambda returns, so an unexpected success is
    // reported without leaking a descriptor.
    PlatFd out(PlatOpenOutputFile(path.c_str(), true));
    return out.valid();
  });
}

TEST(PlatOutput, StreamOnFdOwnsTheDescriptor) {
  TempTree tree;
  const int fd = PlatOpenOutputFile(tree.at("s").c_str(), false);
  ASSERT_GE(fd, 0);
  std::FILE* stream = PlatStreamOnFd(fd, "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fileno(stream), fd);
  fputs("line\n", stream);
  EXPECT_EQ(fclose(stream), 0);
  EXPECT_EQ(ReadFile(tree.at("s")), "line\n");
  // The number is free again after fclose, so asking for its flags fails. The caller must not
  // close it a second time, as it may by then belong to another file. ReadFile above may have
  // reused it, but has already closed it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the stream
  // No stream without a descriptor; the error is the system's.
  PlatSetLastError(0);
  EXPECT_EQ(PlatStreamOnFd(-1, "w"), nullptr);
  EXPECT_EQ(PlatGetLastError(), EBADF);
}

TEST(PlatNames, OpenReadAtRefusesLinksAndNeverWaits) {
  TempTree tree;
  tree.file("data", "content");
  ASSERT_EQ(symlink("data", tree.at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0600), 0);
  // Names given to PlatOpenReadAt are looked up relative to this descriptor and not to the current
  // directory, so it has to stay open for the calls below.
  PlatFd dir(PlatOpenDirectory(tree.root().c_str()));
  ASSERT_TRUE(dir.valid());
  PlatFd file(PlatOpenReadAt(dir.get(), "data"));
  ASSERT_TRUE(file.valid());
  char buffer[16];
  size_t done = 0;
  ASSERT_TRUE(PlatRead(file.get(), buffer, sizeof buffer, &done));
  // PlatRead adds no terminating zero, so the string is built from the returned count.
  EXPECT_EQ(std::string(buffer, done), "content");
  EXPECT_EQ(PlatOpenReadAt(dir.get(), "link"), -1);
  EXPECT_EQ(PlatGetLastError(), ELOOP);
  EXPECT_EQ(PlatOpenReadAt(dir.get(), "missing"), -1);
  EXPECT_EQ(PlatGetLastError(), ENOENT);
  // A FIFO without a writer opens at once; the caller sees from its status what it got.
  PlatFd fifo(PlatOpenReadAt(dir.get(), "fifo"));
  // Unlike PlatOpen, this call accepts a FIFO. A caller that wants plain files only has to check
  // the type with PlatFstat before it reads.
  ASSERT_TRUE(fifo.valid());
  PlatStatInfo info;
  ASSERT_TRUE(PlatFstat(fifo.get(), &info));
  EXPECT_EQ(info.type, PLAT_TYPE_SPECIAL);
}

TEST(PlatProcess, NumbersAgreeWithTheSystem) {
  EXPECT_EQ(PlatProcessId(), static_cast<int32_t>(getpid()));
  EXPECT_EQ(PlatParentProcessId(), static_cast<int32_t>(getppid()));
  // The main thread's number is the process's; another thread has its own.
  const int32_t mine = PlatThreadId();
  int32_t other = 0;
  std::thread([&] { other = PlatThreadId(); }).join();
  EXPECT_GT(mine, 0);
  EXPECT_GT(other, 0);
  EXPECT_NE(other, mine);
  std::string host;
  ASSERT_TRUE(PlatHostName(&host));
  EXPECT_EQ(host + "\n", Shell("uname -n"));
  // The effective user's name as id tells it; a user the database does not know has none.
  std::string user;
  const std::string idName = Shell("id -un 2>/dev/null");
  EXPECT_EQ(PlatUserName(&user), !idName.empty());
  if (!idName.empty()) {
    EXPECT_EQ(user + "\n", idName);
  }
  EXPECT_EQ(std::to_string(PlatProcessorsConfigured()) + "\n", Shell("getconf _NPROCESSORS_CONF"));
  EXPECT_EQ(std::to_string(PlatPageSize()) + "\n", Shell("getconf PAGESIZE"));
  std::string exe;
  ASSERT_TRUE(PlatExecutablePath(&exe));
  EXPECT_EQ(exe, fs::read_symlink("/proc/self/exe").string());
}

TEST(PlatPages, AccessFollowsTheProtection) {
  const size_t page = PlatPageSize();
  // Three pages are mapped so that the page under test has a neighbour on both sides. Protection
  // works on whole pages, and the size is asked from the system because it differs between
  // machines.
  char* block = static_cast<char*>(PlatMapPages(3 * page));
  ASSERT_NE(block, nullptr);
  char* middle = block + page;
  ASSERT_TRUE(PlatProtectPages(middle, page, PlatPageAccess::kReadWrite));
  std::memset(middle, 0x5A, page);
  ASSERT_TRUE(PlatProtectPages(middle, page, PlatPageAccess::kRead));
  // Reading the last byte shows that the content survives the change of protection, up to the very
  // end of the page.
  EXPECT_EQ(middle[page - 1], 0x5A);
  // A stray write to a read-only page ends the process instead of changing the record.
  EXPECT_DEATH({ *static_cast<volatile char*>(middle) = 1; }, "");
  // Changing the protection requires an address on a page boundary. One byte further on the call
  // is refused with EINVAL and is not rounded down to the page.
  EXPECT_FALSE(PlatProtectPages(middle + 1, page, PlatPageAccess::kRead));  // not on a page boundary
  EXPECT_EQ(PlatGetLastError(), EINVAL);
  // The mapping is released with its original start and full length, whatever protection the
  // middle page has by now.
  PlatUnmapPages(block, 3 * page);
}

}  // namespace
