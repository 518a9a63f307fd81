// Archives whose entries depend on each other (a file and then a directory of
// its name, a newer copy of a file, two entries for one target): extracted
// with the files on the writer thread (any number of workers), each gives
// the one-by-one run's exit code, messages and tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fs_util.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Writer;

namespace {

struct Outcome {
  int code = 0;
  std::string out;
  std::set<std::string> tree;
  std::vector<std::string> files;  // name, content, mode and date of each file
};

class ReadWriters : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QOVZUN_WORKERS"); }
  Outcome Extract(const std::string& archive, const std::vector<std::string>& options, int workers) {
    setenv("QOVZUN_WORKERS", std::to_string(workers).c_str(), 1);
    fs::remove_all(dir_.Path("out"));
    std::vector<std::string> args = {"-xf", archive, "-R", dir_.Path("out")};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = RunTool(args);
    Outcome o;
    o.code = r.code;
    o.out = r.out;
    o.tree = Tree(dir_.Path("out"));
    for (const std::string& name : o.tree) {
      if (!name.empty() && name.back() == '/') continue;
      const std::string path = dir_.Path("out/" + name);
      o.files.push_back(name + " " + ReadFile(path) + " " + std::to_string(Mode(path)) + " " +
                        std::to_string(MTime(path)));
    }
    return o;
  }
  Scratch dir_;
};

TEST_F(ReadWriters, EntriesThatDependOnEachOtherComeOutAsOneByOne) {
  struct Case {
    const char* label;
    Writer archive;
    std::vector<std::string> options;
  };
  std::vector<Case> cases;
  {
    // A file, then a directory of the same name: the file is there first.
    Writer w;
    w.Dir("d").File("d/f1", "one").File("d/x", "file").Dir("d/x").File("d/x/y", "below");
    cases.push_back({"file then directory", w, {}});
  }
  {
    // A file, then a directory below a directory of its name.
    Writer w;
    w.Dir("d").File("d/a", "file").Dir("d/a/b").File("d/z", "after");
    cases.push_back({"file then deeper directory", w, {}});
  }
  {
    // A newer copy of a file replaces the first.
    Writer w;
    w.Dir("d").File("d/f", "first", 0100600, 1600000000).File("d/g", "g").File("d/f", "second", 0100644, 1600000100);
    cases.push_back({"newer copy", w, {}});
  }
  {
    // Two entries for one target under -flat: the second is left out with a message.
    Writer w;
    w.Dir("a").File("a/x", "from a").Dir("b").File("b/x", "from b").File("b/y", "y");
    cases.push_back({"flat collision", w, {"-flat"}});
  }
  {
    // Many small files across directories, some read-only, with dates.
    Writer w;
    for (int d = 0; d < 5; ++d) {
      const std::string dir = "t" + std::to_string(d);
      w.Dir(dir, 040750, 1500000000 + d);
      for (int i = 0; i < 60; ++i)
        w.File(dir + "/f" + std::to_string(i), std::string(i * 37 % 500, static_cast<char>('a' + i % 26)),
               i % 3 == 0 ? 0100444 : 0100640, 1600000000 + i);
    }
    cases.push_back({"many", w, {}});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string archive = dir_.Path("a" + std::to_string(i) + ".zun");
    cases[i].archive.Save(archive);
    const Outcome expected = Extract(archive, cases[i].options, 0);
    for (int workers : {1, 2, 8}) {
      SCOPED_TRACE(workers);
      const Outcome got = Extract(archive, cases[i].options, workers);
      EXPECT_EQ(expected.code, got.code) << got.out;
      EXPECT_EQ(expected.out, got.out);
      EXPECT_EQ(expected.tree, got.tree);
      EXPECT_EQ(expected.files, got.files);
    }
  }
}

// The mode of a file handed to the writer thread cannot be set; after it come
// a directory the walk makes at once, a file, and a second entry for a taken
// target (a stored '\\' reads as '/'), whose message would show. The
// one-by-one run stops at the file: its message and exit code alone, nothing
// made after it, and no message of the later entry.
std::string g_failingPath;
int FailModeOf(FsChange change, const char* path) {
  return change == FsChange::kMode && g_failingPath == path ? EPERM : 0;
}

TEST_F(ReadWriters, AFailedFileEndsTheRunBeforeWhatTheEntriesAfterItShow) {
  struct NoHook {
    ~NoHook() { SetFsFaultHook(nullptr); }
  } noHook;
  Writer w;
  w.Dir("d").File("d/a", "first").File("d/f", "fails").Dir("e").File("e/x", "after").File("d\\a", "second");
  const std::string archive = dir_.Path("fail.zun");
  w.Save(archive);
  g_failingPath = dir_.Path("out") + "/d/f";
  SetFsFaultHook(FailModeOf);
  const Outcome expected = Extract(archive, {}, 0);
  ASSERT_NE(0, expected.code) << expected.out;
  ASSERT_NE(std::string::npos, expected.out.find("d/f")) << expected.out;
  ASSERT_EQ(std::string::npos, expected.out.find("before from another entry")) << expected.out;
  ASSERT_EQ(0u, expected.tree.count("e/")) << expected.out;
  for (int workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    const Outcome got = Extract(archive, {}, workers);
    EXPECT_EQ(expected.code, got.code) << got.out;
    EXPECT_EQ(expected.out, got.out);
    EXPECT_EQ(expected.tree, got.tree);
    EXPECT_EQ(expected.files, got.files);
  }
}

}  // namespace
