// The built qovzun on one core and on all: the archive of a varied tree is the same byte for byte
// whether it is made under `taskset -c 0`, on every core, or with a fixed number of workers, and
// every one of them verifies on any number of workers.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ParallelCliTest : public clitest::CliDirTest {
 protected:
  void MakeTree() {
    std::mt19937 rng(7);
    auto path = [&](const std::string& name) { return dir_ + "/tree/" + name; };
    ASSERT_EQ(0, Sh("mkdir -p tree/a/b tree/c tree/many"));
    std::string text;
    while (text.size() < 900000) text += "word" + std::to_string(rng() % 5000) + (rng() % 9 ? " " : "\n");
    std::string noise(400000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    Put(path("empty"), "");
    Put(path("tiny"), "t");
    Put(path("a/text"), text);
    Put(path("a/b/exact"), text.substr(0, 65536));
    Put(path("a/b/over"), text.substr(0, 65537));
    Put(path("c/noise"), noise);
    Put(path("c/zeros"), std::string(3 * 65536 + 100, '\0'));
    Put(path("c/half"), text.substr(0, 100000) + std::string(65536, '\0') + noise.substr(0, 30000));
    for (int i = 0; i < 150; ++i) Put(path("many/f" + std::to_string(i)), text.substr(rng() % 800000, rng() % 5000));
  }
};

TEST_F(ParallelCliTest, OneCoreAndAllCoresMakeTheSameArchive) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("taskset -c 0 \"$Q\" -cf one.zun tree", &out)) << out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf all.zun tree", &out)) << out;
  const std::string one = Slurp(dir_ + "/one.zun");
  ASSERT_GT(one.size(), 8u);
  EXPECT_TRUE(one == Slurp(dir_ + "/all.zun"));
  for (int workers : {1, 2, 8}) {
    std::string name = qovtest::Cat("w", std::to_string(workers), ".zun");
    ASSERT_EQ(0, Sh("QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" -cf " + name + " tree", &out)) << out;
    EXPECT_TRUE(one == Slurp(dir_ + "/" + name)) << workers << " workers";
  }
  for (int workers : {1, 2, 8}) {
    ASSERT_EQ(0, Sh("QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" -dvf all.zun", &out)) << out;
    EXPECT_NE(std::string::npos, out.find(" file(s) tested")) << out;
  }
  // What was stored comes back.
  ASSERT_EQ(0, Sh("mkdir x && \"$Q\" -xf all.zun -R x && diff -r tree x/tree", &out)) << out;
}

// Verify and extract of the built tool on 0 (the single-threaded road), 1, 2 and 8 workers: the
// same output, exit code and tree, also for an archive damaged or cut among many small entries.
TEST_F(ParallelCliTest, ReadingGivesTheSameRunOnAnyNumberOfWorkers) {
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("\"$Q\" -cf a.zun tree", &out)) << out;
  const std::string bytes = Slurp(dir_ + "/a.zun");
  const size_t name = bytes.find(std::string("tree/many/f75") + '\0');
  ASSERT_NE(std::string::npos, name);
  std::string damaged = bytes;
  damaged[name + 40] = static_cast<char>(damaged[name + 40] ^ 0x5A);
  Put(dir_ + "/damaged.zun", damaged);
  Put(dir_ + "/cut.zun", bytes.substr(0, name + 40));
  for (const char* archive : {"a.zun", "damaged.zun", "cut.zun"}) {
    for (const char* command : {"-dvf", "-xvf"}) {
      std::string reference;
      int referenceCode = -1;
      for (int workers : {0, 1, 2, 8}) {
        SCOPED_TRACE(std::string(archive) + " " + command + " on " + std::to_string(workers) + " workers");
        std::string line = "{ rm -rf x && mkdir x && QOVZUN_WORKERS=" + std::to_string(workers) + " \"$Q\" " + command +
                           " " + archive + (std::string(command) == "-xvf" ? " -R x" : "") +
                           "; echo \"exit $?\"; cd x && find . -printf '%p %s\\n' | LC_ALL=C sort; }";
        int code = Sh(line, &out);
        ASSERT_EQ(0, code);
        if (referenceCode < 0) {
          reference = out;
          referenceCode = 0;
        }
        EXPECT_EQ(reference, out);
      }
      EXPECT_EQ(std::string(archive) == "a.zun", reference.find("exit 0\n") != std::string::npos) << reference;
    }
  }
  ASSERT_EQ(0, Sh("rm -rf x && mkdir x && QOVZUN_WORKERS=8 \"$Q\" -xf a.zun -R x && diff -r tree x/tree", &out)) << out;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// What RunAtTheThreadLimit returns when the limit cannot be had here (no root, or the system does
// not hold the user to it), and when the unprivileged user cannot reach the program (a build
// below a folder only its owner may enter, such as root's home).
constexpr int kNoThreadLimitHere = 77;
constexpr int kProgramOutOfReach = 78;

// Runs the program (the tool unless given) in dir as the unprivileged user 65534 whose process
// limit is reached (no thread of it can start), with standard output and error in dir/.limited.
// Returns its exit code, or one of the two codes above.
int RunAtTheThreadLimit(const std::string& dir, const std::vector<std::string>& words,
                        const std::string& program = QOVZUN_BIN) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The limit is set after the change of user: set before, it would stop the exec as well.
    if (chdir(dir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(kNoThreadLimitHere);
    if (access(program.c_str(), X_OK) != 0) _exit(kProgramOutOfReach);
    struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(77);
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
      _exit(kNoThreadLimitHere);
    const int out = open(".limited", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    // The leak check at the end runs on a thread of its own.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A user at its process limit: no worker, writer or read-ahead thread can start. Create, verify
// and extract go on on the command's thread: the archive, output and tree of an unlimited run,
// never an abort or an archive left half-made.
TEST_F(ParallelCliTest, AUserAtItsThreadLimitGetsTheSameRun) {
  if (kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's runtime needs a thread of its own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  MakeTree();
  std::string out;
  ASSERT_EQ(0, Sh("mkdir x && chmod -R a+rwX . && { \"$Q\" -cvf ref.zun tree > create.ref; } && "
                  "{ \"$Q\" -dvf ref.zun > verify.ref; }",
                  &out))
      << out;
  const int created = RunAtTheThreadLimit(dir_, {"-cvf", "limited.zun", "tree"});
  if (created == kNoThreadLimitHere) GTEST_SKIP() << "the process limit of an unprivileged user cannot be had here";
  if (created == kProgramOutOfReach)
    GTEST_SKIP() << "the unprivileged user cannot reach " << QOVZUN_BIN << " (a folder on its way is closed to it)";
  EXPECT_EQ(0, created) << Slurp(dir_ + "/.limited");
  EXPECT_EQ(Slurp(dir_ + "/create.ref"), Slurp(dir_ + "/.limited"));
  EXPECT_TRUE(Slurp(dir_ + "/ref.zun") == Slurp(dir_ + "/limited.zun"));
  EXPECT_EQ(0, RunAtTheThreadLimit(dir_, {"-dvf", "ref.zun"})) << Slurp(dir_ + "/.limited");
  EXPECT_EQ(Slurp(dir_ + "/verify.ref"), Slurp(dir_ + "/.limited"));
  EXPECT_EQ(0, RunAtTheThreadLimit(dir_, {"-xf", "ref.zun", "-R", "x"})) << Slurp(dir_ + "/.limited");
  EXPECT_EQ(0, Sh("diff -r tree x/tree", &out)) << out;
}

// A program below a folder the unprivileged user may not enter is told from one it can run, so
// that a build in such a place skips the case above instead of failing it.
TEST_F(ParallelCliTest, AProgramOutOfTheSecondUsersReachIsToldApart) {
  if (kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's runtime needs a thread of its own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  ASSERT_EQ(0, Sh("chmod 777 . && mkdir -m 700 closed && mkdir -m 755 open && cp /bin/true closed/true && "
                  "cp /bin/true open/true && chmod 755 closed/true open/true"));
  const int open = RunAtTheThreadLimit(dir_, {}, dir_ + "/open/true");
  if (open == kProgramOutOfReach) GTEST_SKIP() << "the test folder itself is out of the user's reach";
  EXPECT_TRUE(open == 0 || open == kNoThreadLimitHere) << open;
  EXPECT_EQ(kProgramOutOfReach, RunAtTheThreadLimit(dir_, {}, dir_ + "/closed/true"));
}

}  // namespace
