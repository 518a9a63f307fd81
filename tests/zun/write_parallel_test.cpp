// Create and verify on several workers: the same archive and the same output whatever the
// number of workers, also when a run fails in the middle (a file that vanishes, a read error, a
// damaged block), and nothing left behind after a failure.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_pipeline.h"
#include "fs_util.h"
#include "qovthr.h"
#include "thread_start.h"
#include "write_test_util.h"

using namespace writetest;

namespace {

// 0: the single-threaded road, the reference for the others.
constexpr int kWorkerCounts[] = {0, 1, 2, 8};

class WriteParallelTest : public WorkerCountTest {
 protected:
  // Files of every kind of content and size around the chunk size, many small ones among them.
  void MakeVariedTree() {
    std::mt19937 rng(42);
    ASSERT_EQ(0, mkdir("t", 0755));
    ASSERT_EQ(0, mkdir("t/sub", 0755));
    ASSERT_EQ(0, mkdir("t/empty", 0755));
    auto random = [&](size_t n) {
      std::string s(n, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      return s;
    };
    auto text = [&](size_t n) {
      std::string s;
      while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of some text\n";
      s.resize(n);
      return s;
    };
    WriteFileBytes("t/empty.bin", "");
    WriteFileBytes("t/one", "x");
    WriteFileBytes("t/chunk", text(65536));
    WriteFileBytes("t/chunk1", text(65537));
    WriteFileBytes("t/random", random(300000));
    WriteFileBytes("t/zeros", std::string(200000, '\0'));
    WriteFileBytes("t/mixed", text(70000) + std::string(131072, '\0') + random(5000));
    WriteFileBytes("t/sub/big.txt", text(600000));
    for (int i = 0; i < 60; ++i) WriteFileBytes("t/sub/s" + std::to_string(i), text(rng() % 3000));
  }
};

TEST_F(WriteParallelTest, TheArchiveIsTheSameForAnyNumberOfWorkers) {
  MakeVariedTree();
  std::string first;
  for (int workers : kWorkerCounts) {
    std::string name = "w" + std::to_string(workers) + ".zun";
    ASSERT_EQ(0, RunWith(workers, {"-cvf", name, "t"})) << output_;
    std::string bytes = ReadFileBytes(name);
    RawArchive a = ParseArchive(bytes);
    ASSERT_EQ("", a.error) << workers;
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << workers << " workers";
    ASSERT_EQ(0, RunWith(workers, {"-dvf", name})) << output_;
  }
  // Append keeps to the same order.
  std::string appended;
  for (int workers : kWorkerCounts) {
    std::string name = "a" + std::to_string(workers) + ".zun";
    WriteFileBytes(name, first);
    ASSERT_EQ(0, RunWith(workers, {"-avf", name, "t/sub"})) << output_;
    std::string bytes = ReadFileBytes(name);
    if (appended.empty()) appended = bytes;
    EXPECT_TRUE(bytes == appended) << workers << " workers";
  }
}

// The open hook makes one file of many fail: deleted (inaccessible), or (through the fault hook)
// a file whose reads fail.
std::string g_victim;
bool g_readError = false;
void Sabotage(const std::string& path) {
  if (path == g_victim && !g_readError) (void)!unlink(path.c_str());
}
int FailVictimReads(FsChange change, const char* path) {
  return change == FsChange::kRead && g_victim == path ? EIO : 0;
}

struct FailureCase {
  const char* label;
  bool readError;
  const char* extra;  // an option, or ""
};

TEST_F(WriteParallelTest, AFailureInTheMiddleReportsAsASingleThreadedRun) {
  const FailureCase cases[] = {
      {"vanishing file", false, ""},
      {"vanishing file, -i", false, "-i"},
      {"read error", true, ""},
  };
  for (const FailureCase& c : cases) {
    std::string reference;
    int referenceCode = -1;
    for (int workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
      (void)!system("rm -rf m m.zun");
      ASSERT_EQ(0, mkdir("m", 0755));
      std::string body;
      for (int i = 0; i < 3000; ++i) body += "row " + std::to_string(i * 7919 % 10007) + "\n";
      for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m/f%02d", i);
        WriteFileBytes(name, body + std::string(i * 1000, 'z'));
      }
      g_victim = "m/f20";
      g_readError = c.readError;
      SetFileOpenHookForTest(&Sabotage);
      SetFsFaultHook(c.readError ? &FailVictimReads : nullptr);
      std::vector<std::string> args = {"-cvf", "m.zun"};
      if (*c.extra != '\0') args.push_back(c.extra);
      for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m/f%02d", i);
        args.push_back(name);
      }
      int code = RunWith(workers, args);
      SetFileOpenHookForTest(nullptr);
      SetFsFaultHook(nullptr);
      EXPECT_NE(0, code);
      if (referenceCode < 0) {
        reference = output_;
        referenceCode = code;
      }
      EXPECT_EQ(referenceCode, code);
      EXPECT_EQ(reference, output_);
      // Without -i the failed run leaves no archive.
      if (*c.extra == '\0') {
        EXPECT_NE(0, access("m.zun", F_OK));
      }
      EXPECT_NE(std::string::npos, output_.find(c.readError ? "error reading from m/f20" : "'m/f20' is inaccessible"))
          << output_;
    }
  }
}

// The archive outgrows the file size limit in the middle of the run, so that a write of the
// archive fails (with the pipeline, in its writer, behind items still staged or in flight): the
// same output and exit code as the single-threaded run, and no archive left behind.
TEST_F(WriteParallelTest, AFailedArchiveWriteReportsAsASingleThreadedRun) {
  MakeVariedTree();
  for (const char* flags : {"-cvf", "-cf"}) {
    std::string reference;
    for (int workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(flags) + ", " + std::to_string(workers) + " workers");
      (void)!unlink("f.zun");
      (void)!unlink("result");
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {400000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int code = RunWith(workers, {flags, "f.zun", "t"});
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        WriteFileBytes("result", "exit " + std::to_string(code) + "\n" + output_);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      const std::string result = ReadFileBytes("result");
      EXPECT_NE(0u, result.rfind("exit 0\n", 0)) << result;
      if (reference.empty()) reference = result;
      EXPECT_EQ(reference, result);
      EXPECT_NE(0, access("f.zun", F_OK));
    }
  }
}

TEST_F(WriteParallelTest, ADamagedBlockFailsVerifyAsASingleThreadedRun) {
  MakeVariedTree();
  ASSERT_EQ(0, RunWith(1, {"-cf", "d.zun", "t"})) << output_;
  std::string bytes = ReadFileBytes("d.zun");
  RawArchive a = ParseArchive(bytes);
  ASSERT_EQ("", a.error);
  // Damage the middle of big.txt's data: its name is followed by its first block.
  size_t at = bytes.find("t/sub/big.txt");
  ASSERT_NE(std::string::npos, at);
  size_t next = bytes.find("t/sub/s0");
  ASSERT_NE(std::string::npos, next);
  ASSERT_LT(at + 5000, next);
  for (const size_t where : {at + 5000, at + (next - at) / 2}) {
    std::string broken = bytes;
    broken[where] = static_cast<char>(broken[where] ^ 0x55);
    broken[where + 1] = static_cast<char>(broken[where + 1] ^ 0xAA);
    WriteFileBytes("broken.zun", broken);
    std::string reference;
    int referenceCode = -1;
    for (int workers : kWorkerCounts) {
      SCOPED_TRACE(std::to_string(workers) + " workers, damage at " + std::to_string(where));
      int code = RunWith(workers, {"-dvf", "broken.zun"});
      EXPECT_NE(0, code);
      if (referenceCode < 0) {
        reference = output_;
        referenceCode = code;
      }
      EXPECT_EQ(referenceCode, code);
      EXPECT_EQ(reference, output_);
    }
  }
}

// Many small files (read ahead beside the walk), empty files, a FIFO, links to a file, to a
// directory and to nothing, files between the subdirectories of a directory: the same archive,
// output and exit code for any number of workers, links followed and not (-r), with -i.
TEST_F(WriteParallelTest, ManySmallFilesAndOddObjectsGiveTheSameRunForAnyNumberOfWorkers) {
  ASSERT_EQ(0, mkdir("s", 0755));
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "s/d" + std::to_string(d);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/inner").c_str(), 0755));
    for (int i = 0; i < 120; ++i) {
      std::string body;
      for (int k = 0; k < (i * 37 + d) % 90; ++k) body += "entry " + std::to_string(k * i) + "\n";
      WriteFileBytes(dir + "/f" + std::to_string(i), body);
      if (i % 3 == 0) WriteFileBytes(dir + "/inner/g" + std::to_string(i), body + body);
    }
    for (int i = 0; i < 5; ++i) WriteFileBytes(dir + "/empty" + std::to_string(i), "");
  }
  WriteFileBytes("s/big", std::string(300000, 'b'));  // above the read-ahead's limit
  ASSERT_EQ(0, mkfifo("s/d1/fifo", 0644));
  ASSERT_EQ(0, symlink("f3", "s/d0/to_file"));
  ASSERT_EQ(0, symlink("inner", "s/d0/to_dir"));
  ASSERT_EQ(0, symlink("nothing", "s/d2/dangling"));
  const std::vector<std::vector<std::string>> runs = {
      {"-cvf", "o.zun", "s"}, {"-cvif", "o.zun", "s"}, {"-cvrf", "o.zun", "s"}, {"-cvirf", "o.zun", "s"}};
  for (const auto& args : runs) {
    std::string reference;
    std::string referenceOutput;
    int referenceCode = -1;
    for (int workers : kWorkerCounts) {
      SCOPED_TRACE(args[0] + ", " + std::to_string(workers) + " workers");
      (void)!unlink("o.zun");
      const int code = RunWith(workers, args);
      const std::string bytes = access("o.zun", F_OK) == 0 ? ReadFileBytes("o.zun") : "none";
      if (referenceCode < 0) {
        reference = bytes;
        referenceOutput = output_;
        referenceCode = code;
      }
      EXPECT_EQ(referenceCode, code);
      EXPECT_EQ(referenceOutput, output_);
      EXPECT_TRUE(bytes == reference);
    }
  }
}

// On one usable processor create takes the single-threaded road (the same bytes), unless the
// worker count is fixed; the decoding side keeps its count. From four processors on, one is left
// to the command's thread.
TEST(CreateWorkerCountTest, OneUsableProcessorTakesTheSingleThreadedRoad) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  unsetenv("QOVZUN_WORKERS");
  EXPECT_EQ(0u, CreateWorkerCount());
  EXPECT_EQ(1u, BlockWorkerCount());
  setenv("QOVZUN_WORKERS", "1", 1);
  EXPECT_EQ(1u, CreateWorkerCount());
  setenv("QOVZUN_WORKERS", "3", 1);
  EXPECT_EQ(3u, CreateWorkerCount());
  unsetenv("QOVZUN_WORKERS");
  ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
  // From four processors on, the command's thread keeps one of them.
  const unsigned usable = static_cast<unsigned>(CPU_COUNT(&saved));
  if (usable > 1) {
    EXPECT_EQ(usable >= 4 ? usable - 1 : usable, CreateWorkerCount());
  }
}

}  // namespace

namespace {

TEST_F(WriteParallelTest, ExtractionOnAnyNumberOfWorkersGivesTheTreeBack) {
  MakeVariedTree();
  ASSERT_EQ(0, RunWith(2, {"-cf", "x.zun", "t"})) << output_;
  std::string reference;
  for (int workers : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::string out = "out" + std::to_string(workers);
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    ASSERT_EQ(0, RunWith(workers, {"-xvf", "x.zun", "-R", out})) << output_;
    if (reference.empty()) reference = output_;
    EXPECT_EQ(reference, output_);
    std::string diff = "diff -r t " + out + "/t >/dev/null";
    EXPECT_EQ(0, system(diff.c_str()));
  }
}

// Threads that cannot start (the process's or the user's limit, memory) leave a command fewer
// helpers or none: on eight workers with no, one, two, three or five thread starts allowed,
// create, verify and extract give the archive, output and tree of the single-threaded run.
TEST_F(WriteParallelTest, ThreadsThatCannotStartLeaveTheRunOfTheSingleThreadedRoad) {
  struct AllowAll {
    ~AllowAll() { SetThreadStartsForTest(-1); }
  } allowAll;
  MakeVariedTree();
  ASSERT_EQ(0, RunWith(0, {"-cvf", "c.zun", "t"})) << output_;
  const std::string reference = ReadFileBytes("c.zun");
  const std::string created = output_;
  ASSERT_EQ(0, RunWith(0, {"-dvf", "c.zun"})) << output_;
  const std::string verified = output_;
  ASSERT_EQ(0, system("rm -rf out && mkdir out"));
  ASSERT_EQ(0, RunWith(0, {"-xf", "c.zun", "-R", "out"})) << output_;
  const std::string extracted = output_;
  const std::string tree = TreeListing("out");
  for (int allowed : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(std::to_string(allowed) + " thread starts allowed");
    SetThreadStartsForTest(allowed);
    EXPECT_EQ(0, RunWith(8, {"-cvf", "c.zun", "t"}));
    EXPECT_EQ(created, output_);
    EXPECT_TRUE(ReadFileBytes("c.zun") == reference);
    SetThreadStartsForTest(allowed);
    EXPECT_EQ(0, RunWith(8, {"-dvf", "c.zun"}));
    EXPECT_EQ(verified, output_);
    ASSERT_EQ(0, system("rm -rf out && mkdir out"));
    SetThreadStartsForTest(allowed);
    EXPECT_EQ(0, RunWith(8, {"-xf", "c.zun", "-R", "out"}));
    EXPECT_EQ(extracted, output_);
    EXPECT_EQ(tree, TreeListing("out"));
  }
}

// The first helper thread switches the base library's locks on (its thread support set up), before
// it runs: the compression library's shared records are locked from then on, also in a command
// that signs nothing. A start a test refuses leaves the switch as it was.
TEST(ThreadStartTest, TheFirstThreadSwitchesTheBaseLibraryLocksOn) {
  struct Restore {
    int enabled = thr_enabled;
    ~Restore() {
      thr_enabled = enabled;
      SetThreadStartsForTest(-1);
    }
  } restore;
  thr_enabled = 0;
  std::thread refused;
  SetThreadStartsForTest(0);
  EXPECT_FALSE(StartThread(refused, [] {}));
  EXPECT_EQ(0, thr_enabled);
  SetThreadStartsForTest(-1);
  int seen = -1;
  std::thread helper;
  ASSERT_TRUE(StartThread(helper, [&seen] { seen = thr_enabled; }));
  helper.join();
  EXPECT_EQ(1, seen);
  EXPECT_EQ(1, thr_enabled);
  EXPECT_EQ(1, thr_init_done);
}

// A damaged block in the middle of a large file, and an archive cut inside that file: the same
// message and exit code as the single-threaded run, and the same (partial) tree left behind with
// no temporary file and nothing of the damaged file.
TEST_F(WriteParallelTest, ADamagedBlockFailsExtractionAsASingleThreadedRun) {
  MakeVariedTree();
  ASSERT_EQ(0, RunWith(1, {"-cf", "d.zun", "t"})) << output_;
  std::string bytes = ReadFileBytes("d.zun");
  size_t at = bytes.find("t/sub/big.txt");
  size_t next = bytes.find("t/sub/s0");
  ASSERT_NE(std::string::npos, at);
  ASSERT_NE(std::string::npos, next);
  ASSERT_LT(at + 5000, next);
  struct Damage {
    const char* label;
    size_t where;
    bool cut;
  };
  const Damage damages[] = {
      {"early block", at + 5000, false},
      {"middle block", at + (next - at) / 2, false},
      {"cut inside the file", at + (next - at) / 2, true},
  };
  for (const Damage& d : damages) {
    std::string broken = bytes;
    if (d.cut) {
      broken.resize(d.where);
    } else {
      broken[d.where] = static_cast<char>(broken[d.where] ^ 0x55);
      broken[d.where + 1] = static_cast<char>(broken[d.where + 1] ^ 0xAA);
    }
    WriteFileBytes("broken.zun", broken);
    SameOutcomeAtEveryWorkerCount(
        d.label,
        [&](int workers) {
          return RunWith(workers, {"-xvf", "broken.zun", "-R", "out"});
        },
        [](const Outcome& o) {
          EXPECT_NE(0, o.code);
          EXPECT_EQ(std::string::npos, o.tree.find("big.txt")) << o.tree;
          EXPECT_NE(0, access("out/t/sub/big.txt", F_OK));
        });
  }
}

}  // namespace
