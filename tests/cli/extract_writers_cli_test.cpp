// Extraction with the files written on a writer thread: at every number of
// workers the extracted tree (content, modes, dates, names), the messages and
// the exit code are those of the one-by-one run (QOVZUN_WORKERS=0), also
// when a write fails in the middle or a link is planted in the target, and no
// temporary file is ever left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cat.h"
#include "cli_fixture.h"
#include "fileio.h"

namespace {

using qovtest::Put;
using qovtest::Slurp;

const int kWorkerCounts[] = {1, 2, 8};

// The lines of one listing missing from the other, both ways ("" when equal).
std::string Difference(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  const std::vector<std::string> la = lines(a);
  const std::vector<std::string> lb = lines(b);
  std::string diff;
  for (const std::string& l : la)
    if (std::find(lb.begin(), lb.end(), l) == lb.end()) diff += "- " + l + "\n";
  for (const std::string& l : lb)
    if (std::find(la.begin(), la.end(), l) == la.end()) diff += "+ " + l + "\n";
  return diff;
}

class ExtractWritersCliTest : public clitest::CliDirTest {
 protected:
  // Every name below `sub` with its type, permission bits, modification
  // time and size (directories without size and, being changed by the
  // extraction's own temporary files, without time), in name order.
  std::string Listing(const std::string& sub) {
    std::string out;
    Sh("cd '" + sub +
           "' && find . -mindepth 1 \\( -type d -printf '%p %y %m\\n' \\) -o \\( -type l -printf '%p %y\\n' \\) "
           "-o \\( -printf '%p %y %m %T@ %s\\n' \\) | LC_ALL=C sort",
       &out);
    return out;
  }
  // A tree of many small files in a few levels of directories, with varied
  // modes and dates, a few large ones, runs of zeros and empty directories.
  void MakeTree() {
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 3000000) text += "word" + std::to_string(rng() % 7000) + (rng() % 9 ? " " : "\n");
    std::string noise(300000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    const char* dirs[] = {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/d", "tree/e", "tree/e/f", "tree/g"};
    for (const char* d : dirs) ASSERT_EQ(0, Sh(std::string("mkdir -p ") + d));
    ASSERT_EQ(0, Sh("mkdir -p tree/empty tree/e/empty2"));
    const unsigned modes[] = {0644, 0600, 0755, 0444, 0640, 0700, 0664, 0400};
    int n = 0;
    for (const char* d : dirs) {
      for (int i = 0; i < 40; ++i, ++n) {
        const std::string path = dir_ + "/" + d + "/f" + std::to_string(i);
        size_t length = rng() % (i % 7 == 0 ? 90000 : 3000);
        Put(path, text.substr(rng() % 2000000, length));
        chmod(path.c_str(), modes[n % 8]);
        const std::string touch = "touch -m -d @" + std::to_string(1500000000 + n * 977) + " '" + path + "'";
        ASSERT_EQ(0, Sh(touch));
      }
    }
    Put(dir_ + "/tree/a/large", text.substr(0, 2500000));  // above what goes to a writer
    Put(dir_ + "/tree/d/noise", noise);
    Put(dir_ + "/tree/d/zeros", std::string(5 * 65536 + 7, '\0'));
    Put(dir_ + "/tree/d/half", text.substr(0, 70000) + std::string(70000, '\0') + noise.substr(0, 10000));
    Put(dir_ + "/tree/g/tail0", qovtest::Cat("x", std::string(9000, '\0')));
    Put(dir_ + "/tree/empty-file", "");
    // The archive keeps whole seconds.
    ASSERT_EQ(0, Sh("touch -m -d @1600000000 tree/a/large tree/d/noise tree/d/zeros tree/d/half tree/g/tail0 "
                    "tree/empty-file"));
    ASSERT_EQ(0, Sh("chmod 0750 tree/e/f && touch -m -d @1400000000 tree/e/f"));
  }
};

TEST_F(ExtractWritersCliTest, EveryWorkerCountExtractsTheSameTree) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  ASSERT_EQ(0, Sh("mkdir x0 && cd x0 && QOVZUN_WORKERS=0 \"$Q\" -xf ../a.zun", &out)) << out;
  const std::string expected = out;
  const std::string listing = Listing("x0");
  ASSERT_EQ("", Difference(Listing("tree"), Listing("x0/tree")));
  ASSERT_EQ(0, Sh("diff -r tree x0/tree", &out)) << out;
  for (int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    const std::string x = qovtest::Cat("x", std::to_string(workers));
    ASSERT_EQ(
        0, Sh("mkdir " + x + " && cd " + x + " && QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" -xf ../a.zun",
              &out))
        << out;
    EXPECT_EQ(expected, out);
    EXPECT_EQ("", Difference(listing, Listing(x)));
    EXPECT_EQ(0, Sh("diff -r x0 " + x, &out)) << out;
  }
  // Files with runs of zeros keep their holes as the one-by-one run leaves them.
  std::string blocks0;
  std::string blocks8;
  Sh("stat -c '%b' x0/tree/d/zeros x0/tree/d/half x0/tree/g/tail0", &blocks0);
  Sh("stat -c '%b' x8/tree/d/zeros x8/tree/d/half x8/tree/g/tail0", &blocks8);
  EXPECT_EQ(blocks0, blocks8);
}

// A file that cannot be written in full (a file size limit, as on a full
// disk) in the middle of the archive: the same message, exit code and tree at
// every worker count. Nothing an entry after it would make is left (neither
// the files nor the directories), and no temporary file.
TEST_F(ExtractWritersCliTest, AWriteFailureInTheMiddleEndsTheRunAlike) {
  MakeTree();
  // One file above the limit, in the middle of the walk; the rest below it.
  ASSERT_EQ(0, Sh("rm -f tree/a/large tree/d/noise tree/d/zeros tree/d/half && find tree -size +60k -delete"));
  std::string big;
  for (int i = 0; i < 25000; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  Put(dir_ + "/tree/d/big", big);  // about 300 KB
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  // The size limit (64 or 128 KiB: the shell counts in 512 or 1024 bytes)
  // makes write(2) fail with EFBIG once the signal is ignored.
  auto run = [&](int workers, std::string* text) {
    const std::string x = qovtest::Cat("x", std::to_string(workers));
    return Sh("mkdir " + x + " && cd " + x + " && trap '' XFSZ && ulimit -f 128 && QOVZUN_WORKERS=" +
                  std::to_string(workers) + " \"$Q\" -xf ../a.zun",
              text);
  };
  std::string expected;
  const int code = run(0, &expected);
  ASSERT_EQ(code, 4) << expected;
  ASSERT_NE(expected.find("tree/d/big"), std::string::npos) << expected;
  const std::string listing = Listing("x0");
  ASSERT_EQ(listing.find("qovtmp"), std::string::npos) << listing;
  ASSERT_EQ(listing.find("big"), std::string::npos) << listing;
  for (int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(code, run(workers, &out));
    EXPECT_EQ(expected, out);
    EXPECT_EQ("", Difference(listing, Listing(qovtest::Cat("x", std::to_string(workers)))));
  }
}

// A link planted in the target where the archive has a directory is refused
// at every worker count, with the same message, and nothing reaches where it
// points; the files before it are extracted alike.
TEST_F(ExtractWritersCliTest, APlantedLinkIsRefusedAtEveryWorkerCount) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  auto run = [&](int workers, std::string* text) {
    const std::string x = qovtest::Cat("x", std::to_string(workers));
    const std::string outside = "outside" + std::to_string(workers);
    return Sh("mkdir -p " + x + "/tree " + outside + " && ln -s ../../" + outside + " " + x + "/tree/e && cd " + x +
                  " && QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" -xf ../a.zun",
              text);
  };
  std::string expected;
  const int code = run(0, &expected);
  ASSERT_EQ(code, 28) << expected;
  ASSERT_NE(expected.find("could not open for writing"), std::string::npos) << expected;
  const std::string listing = Listing("x0");
  ASSERT_EQ(listing.find("qovtmp"), std::string::npos) << listing;
  for (int workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(code, run(workers, &out));
    EXPECT_EQ(expected, out);
    EXPECT_EQ("", Difference(listing, Listing(qovtest::Cat("x", std::to_string(workers)))));
    EXPECT_EQ("", Listing("outside" + std::to_string(workers)));
  }
}

// Damage in the data of a file after many small ones: the same outcome at
// every worker count.
TEST_F(ExtractWritersCliTest, DamagedDataEndsTheRunAlike) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  std::string archive = Slurp(dir_ + "/a.zun");
  ASSERT_GT(archive.size(), 100000u);
  for (size_t at : {archive.size() / 3, archive.size() / 2, archive.size() * 4 / 5}) {
    SCOPED_TRACE(at);
    std::string damaged = archive;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    damaged[at + 1] = static_cast<char>(damaged[at + 1] ^ 0x33);
    Put(dir_ + "/d.zun", damaged);
    ASSERT_EQ(0, Sh("rm -rf x*"));
    auto run = [&](int workers, std::string* text) {
      const std::string x = qovtest::Cat("x", std::to_string(workers));
      return Sh("mkdir " + x + " && cd " + x + " && QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" -xf ../d.zun",
                text);
    };
    std::string expected;
    const int code = run(0, &expected);
    const std::string listing = Listing("x0");
    EXPECT_EQ(listing.find("qovtmp"), std::string::npos) << listing;
    for (int workers : kWorkerCounts) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(code, run(workers, &out));
      EXPECT_EQ(expected, out);
      EXPECT_EQ("", Difference(listing, Listing(qovtest::Cat("x", std::to_string(workers)))));
    }
  }
}

// Files are made with their stored permission bits where nothing narrows
// them; a umask or a default access list of the target that would narrow them
// does not change the result: every file ends with its stored bits.
TEST_F(ExtractWritersCliTest, ModesAreTheStoredOnesWhateverTheUmaskOrAccessList) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  const std::string listing = Listing("tree");
  for (int workers : {0, 8}) {
    SCOPED_TRACE(workers);
    const std::string w = std::to_string(workers);
    ASSERT_EQ(
        0, Sh("mkdir u" + w + " && cd u" + w + " && umask 077 && QOVZUN_WORKERS=" + w + " \"$Q\" -xf ../a.zun", &out))
        << out;
    EXPECT_EQ("", Difference(listing, Listing("u" + w + "/tree")));
    // A default access list giving others nothing (user::rwx group::r-x
    // other::---), set as the extended attribute the kernel reads.
    ASSERT_EQ(0, Sh("mkdir acl" + w));
    const int set =
        Sh("python3 -c \"import os, struct; os.setxattr('acl" + w +
               "', 'system.posix_acl_default', struct.pack('<I', 2) + struct.pack('<HHI', 1, 7, 0xffffffff) + "
               "struct.pack('<HHI', 4, 5, 0xffffffff) + struct.pack('<HHI', 0x20, 0, 0xffffffff))\"",
           &out);
    if (set != 0) {
      GTEST_SKIP() << "no default access lists here: " << out;
    }
    ASSERT_EQ(0, Sh("cd acl" + w + " && QOVZUN_WORKERS=" + w + " \"$Q\" -xf ../a.zun", &out)) << out;
    EXPECT_EQ("", Difference(listing, Listing("acl" + w + "/tree")));
  }
}

}  // namespace
