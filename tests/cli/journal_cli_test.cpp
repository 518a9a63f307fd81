// The built qovzun meeting undo journals it must not apply: journals planted beside an archive in a
// shared sticky directory by another user, and journals of the archive's own user that are not
// whole or not its own alone. Whatever the command, the archive stays byte for byte as it was and
// the message names the journal and says what to do with it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fileio.h"
#include "tempdir.h"

namespace {

using qovtest::Slurp;

struct Result {
  int code = -1;
  std::string out;
};

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string Q(const std::string& text) {
  return "'" + text + "'";
}

class JournalCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    dir_ = qovtest::MakeTempDir("qovzun_journal_");
    ASSERT_FALSE(dir_.empty());
    // A shared directory as /tmp is one: anyone may create files, only their owner remove them.
    ASSERT_EQ(0, chmod(dir_.c_str(), 01777));
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir_.c_str(), real));
    real_ = real;
    // A build below a folder closed to others (root's home) is out of the unprivileged user's
    // reach: it runs a copy of the program (which needs nothing of the build folder) instead.
    if (Sh(kNobody + "test -x \"$Q\"").code != 0 &&
        Sh("mkdir -m 0755 .bin && cp \"$Q\" .bin/qovzun && chmod 0755 .bin/qovzun").code == 0)
      program_ = dir_ + "/.bin/qovzun";
    if (Sh(kNobody + "test -x \"$Q\" -a -w .").code != 0)
      GTEST_SKIP() << "the program or the temporary directory is not reachable by the unprivileged user";
  }
  void TearDown() override {
    if (!dir_.empty()) qovtest::RemoveTree(dir_);
  }
  Result Sh(const std::string& line) {
    const std::string command = "cd " + Q(dir_) + " && Q=" + Q(program_) + " && T=" +
                                Q(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools") + " && { " + line + " ; } > " +
                                Q(dir_ + "/.out") + " 2>&1";
    Result r;
    const int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ + "/.out");
    return r;
  }
  std::string File(const std::string& name) { return Slurp(dir_ + "/" + name); }

  std::string dir_;
  std::string real_;
  std::string program_ = QOVZUN_BIN;
};

// Each journal would turn the archive into the planter's archive (its old end: everything of the
// planter's after the archive header) were it applied. The archive of the unprivileged user is
// made once: no case may change it.
TEST_F(JournalCliTest, AJournalThatIsNotTheUsersOwnIsNeverApplied) {
  const std::string make = "python3 \"$T/undo_journal.py\" ";
  ASSERT_EQ(0, Sh("mkdir d && echo one > d/a && echo two > d/b && echo c > c && chmod -R a+rX d c && "
                  "echo planted > p && \"$Q\" -cf p.zun p && tail -c +9 p.zun > p.tail && \"$Q\" -cf r.zun d && " +
                  kNobody + "\"$Q\" -cf v.zun d && " + make + "v.zun 8 p.tail j.own && " + make +
                  "v.zun 8 p.tail j.damaged --damage-tail && " + make + "p.zun 8 p.tail j.other && " + make +
                  "r.zun 8 p.tail j.root && chmod 0644 j.root && chown 65534:65534 j.own j.damaged j.other")
                   .code);
  const std::string original[] = {File("r.zun"), File("v.zun")};
  struct Case {
    const char* what;
    bool rootIsVictim;  // root's r.zun, else the unprivileged user's v.zun, whose user runs the commands
    // Plants the journal $A.zunundo (and whatever else the case needs).
    std::string plant;
  };
  const Case cases[] = {
      {"planted by another user in the shared directory", true,
       kNobody + "sh -c 'umask 077 && cat j.root > r.zun.zunundo'"},
      {"another user's journal", false, "cp -p j.own $A.zunundo && chown 0:0 $A.zunundo"},
      {"mode 0644", false, "cp -p j.own $A.zunundo && chmod 0644 $A.zunundo"},
      {"hard-linked archive", false, "cp -p j.own $A.zunundo && ln $A second"},
      {"hard-linked journal", false, "cp -p j.own $A.zunundo && ln $A.zunundo second"},
      {"damaged old end", false, "cp -p j.damaged $A.zunundo"},
      {"another archive's journal", false, "cp -p j.other $A.zunundo"},
  };
  const char* commands[] = {"-tf $A", "-df $A", "-xf $A -R out", "-af $A c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = c.rootIsVictim ? "r.zun" : "v.zun";
    const std::string as = c.rootIsVictim ? "" : kNobody;
    const std::string a = "A=" + archive + " && ";
    const Result planted = Sh(a + "rm -rf second out " + archive + ".zunundo && " + as + "mkdir out && " + c.plant);
    ASSERT_EQ(0, planted.code) << planted.out;
    const std::string journal = File(archive + ".zunundo");
    for (const char* command : commands) {
      SCOPED_TRACE(command);
      Result r = Sh(a + as + "\"$Q\" " + command);
      const bool append = command[1] == 'a';
      EXPECT_EQ(append ? 6 : 0, r.code) << r.out;
      EXPECT_TRUE(File(archive) == original[c.rootIsVictim ? 0 : 1]);
      EXPECT_TRUE(File(archive + ".zunundo") == journal);
      EXPECT_NE(std::string::npos, r.out.find("undo journal " + real_ + "/" + archive + ".zunundo")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("if no interrupted run of yours left it, remove it")) << r.out;
      if (append) {
        EXPECT_NE(std::string::npos, r.out.find("QOVZUN: archive " + archive + " is not changed while undo journal " +
                                                real_ + "/" + archive + ".zunundo is beside it"))
            << r.out;
      } else if (command[1] == 't') {
        // The archive is read as it stands, the planter's entry nowhere.
        EXPECT_NE(std::string::npos, r.out.find(" d/a\n")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find(" p\n")) << r.out;
      }
    }
  }

  // The journal of the cases as the archive's own user's, mode 0600, one link each: it is applied
  // (each case's journal fails for what that case changes alone).
  ASSERT_EQ(0, Sh("rm -f second v.zun.zunundo && cp -p j.own v.zun.zunundo").code);
  Result r = Sh(kNobody + "\"$Q\" -tf v.zun");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_TRUE(File("v.zun") == File("p.zun"));
  EXPECT_NE(std::string::npos, r.out.find("it is restored to what it was before that run")) << r.out;
}

}  // namespace
