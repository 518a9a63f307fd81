// The built qovzun on one core and on all: the archive of a varied tree is the same byte for byte
// whether it is made under `taskset -c 0`, on every core, or with a fixed number of workers, and
// every one of them verifies on any number of workers.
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
    std::string name = "w" + std::to_string(workers) + ".zun";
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

}  // namespace
