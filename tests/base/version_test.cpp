// Tests of the version report: the whole text against a golden file, the
// argument checks, the patch filters and the patch list limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <fnmatch.h>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qovversion.h"

namespace {

// Checks code that ends its process, so most tests run it in a forked child or as the built
// program and judge the captured standard output and exit status. InChild and RunProgram both
// return an Outcome; Normalise then replaces the lines that vary by build, and the rest must equal
// Golden byte for byte. The table tests call the patch functions directly in the test process. The
// environment variable dbms_type and the injected table are shared process state, so the fixture
// resets them around each test, and a test that sets dbms_type calls VersionResetDbType before
// relying on it.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Outcome {
  // Stays -1 when the process could not be started through popen or did not exit normally, for
  // example when a signal ended it.
  int status = -1;
  std::string out;
};

// Runs fn in a child with standard output going to a file.
template <class Fn>
Outcome InChild(Fn fn) {
  char tmpl[] = "/tmp/qovverXXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  // Text still buffered here would be copied into the child by fork and turn up in the captured
  // output as well.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    fn();
    // _exit does not flush stdio buffers, so output of an fn that returns would be lost without
    // this.
    std::fflush(stdout);
    // The special status tells a return from an exit with 0, and _exit keeps the child from
    // running on into the parent's remaining tests.
    _exit(77);  // fn returned
  }
  Outcome r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(fd);
  r.out = ReadFile(tmpl);
  unlink(tmpl);
  return r;
}

Outcome RunProgram(const std::vector<std::string>& args, const char* dbms_type) {
  // A null dbms_type removes the variable from the program's environment, so a value inherited
  // from the caller cannot change the report.
  std::string cmd = dbms_type ? std::string("dbms_type='") + dbms_type + "' " : std::string("env -u dbms_type ");
  cmd += QOVZUN_BIN;
  // Single quotes keep the shell from expanding an argument; an argument must therefore contain no
  // single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Replaces the two build-dependent lines by their placeholders after
// checking them against their patterns.
std::string Normalise(const std::string& report) {
  struct utsname u;
  uname(&u);
  std::string rel = u.release;
  const size_t d1 = rel.find('.');
  const size_t d2 = rel.find_first_of(".-", d1 + 1);
  // Keeps major and minor only: "5.15.0-91" gives d1 = 1, d2 = 4 and "5.15", while "6.1-rc3" stops
  // at the dash and gives "6.1". Without a second separator d2 is npos and the whole release is
  // kept.
  const std::string majmin = rel.substr(0, d2);
  // This is a glob, not a regular expression: "[0-9]*" means one digit followed by any text.
  const std::string compiled = std::string("compiled on                   ") + u.sysname + " " + majmin + " * " +
                               u.machine + " GCC [0-9]*.[0-9][0-9]  for LINUXX86_64";
  // The day's first place may be a blank, since the compiler's date pads single digits, as in "Jan
  // 5".
  const char* time_pattern =
      "compile time                  [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  std::istringstream in(report);
  std::string out, line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("compiled on", 0) == 0) {
      EXPECT_EQ(fnmatch(compiled.c_str(), line.c_str(), 0), 0) << line << "\n" << compiled;
      line = "@COMPILED_ON@";
      ++seen;
    } else if (line.rfind("compile time", 0) == 0) {
      EXPECT_EQ(fnmatch(time_pattern, line.c_str(), 0), 0) << line;
      line = "@COMPILE_TIME@";
      ++seen;
    }
    out += line;
    // getline reaches end of file only on a last line without a line break, so the report's own
    // ending is preserved for the exact comparison.
    if (!in.eof()) out += "\n";
  }
  EXPECT_EQ(seen, 2);
  return out;
}

// A golden file that cannot be opened reads as an empty string and shows up as a mismatch.
std::string Golden() {
  return ReadFile(QOV_TEST_SOURCE_DIR "/tests/base/version_report.golden");
}

std::vector<std::string> PatchLines(const std::string& report) {
  std::vector<std::string> v;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("( ", 0) == 0) v.push_back(l);
  return v;
}

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("dbms_type");
    VersionResetDbType();
    // Null with no rows selects the built-in table, which the report tests count on.
    VersionSetPatchTableForTest(nullptr, 0);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(VersionTest, ReportMatchesGolden) {
  Outcome r = InChild([] { PrintVersionAndExit(1, VERSION_KIND_QOVZUN); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Normalise(r.out), Golden());
}

bool HaveTool() {
  return access(QOVZUN_BIN, X_OK) == 0;
}

TEST_F(VersionTest, ProgramWithOneArgumentPrintsReport) {
  if (!HaveTool()) GTEST_SKIP() << "qovzun not built";
  // Given a single argument, the program prints the full report whatever the word is, unlike
  // VersionCheckArgs, which tells the words apart.
  for (const char* arg : {"x", "-v", "-VERSION"}) {
    Outcome r = RunProgram({arg}, nullptr);
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(Normalise(r.out), Golden()) << arg;
  }
}

TEST_F(VersionTest, ProgramWithoutArgumentPrintsUsageThenReport) {
  if (!HaveTool()) GTEST_SKIP() << "qovzun not built";
  Outcome r = RunProgram({}, nullptr);
  EXPECT_EQ(r.status, 0);
  const std::string golden = Golden();
  // The report starts with a line break and a dashed rule; finding them splits off the usage text,
  // whose wording is not checked here.
  const size_t at = r.out.find("\n--------------------\nQOVZUN information\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(at, 0u);  // the usage text comes first
  EXPECT_EQ(Normalise(r.out.substr(at)), golden);
}

TEST_F(VersionTest, DatabaseTypeFiltersPatchRows) {
  struct {
    const char* type;
    size_t lines;
  } cases[] = {
      // Every built-in row is an "ALL" row: no database type hides one.
      {"XYZ", 6},
      {"ora", 6},                                // widened to ORACLE
      {"ORACLEXXXXXXXXXXXXXXXXXXXXXXXXXXX", 6},  // 33 characters: no type at all
  };
  for (const auto& c : cases) {
    setenv("dbms_type", c.type, 1);
    // Must follow setenv and precede the fork, as the child inherits both the environment and the
    // reset state.
    VersionResetDbType();
    Outcome r = InChild([] { PrintVersionAndExit(1, VERSION_KIND_QOVZUN); });
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = PatchLines(r.out);
    EXPECT_EQ(lines.size(), c.lines) << c.type;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("( 0.600) ", 0), 0u);
    EXPECT_NE(r.out.find("\npatch number                  600\n"), std::string::npos);
    // Apart from the filtered lines the report is the golden one.
    if (c.lines == 6) {
      EXPECT_EQ(Normalise(r.out), Golden()) << c.type;
    }
  }
}

TEST_F(VersionTest, CheckArgs) {
  struct {
    std::vector<const char*> args;
    int status;  // 77: returned to the caller
    bool patch_list;
  } cases[] = {
      {{}, 0, true},
      {{"-v"}, 0, true},
      {{"-V"}, 0, true},
      {{"-VERSION"}, 0, false},
      {{"-version"}, 0, false},
      {{"-x"}, 77, false},
      {{"-version", "x"}, 77, false},
      {{"-VERSIONXXXXXXXX"}, 77, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("qovzun")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // The closing null pointer is not counted, as in main.
    const int argc = static_cast<int>(argv.size()) - 1;
    Outcome r = InChild([&] { VersionCheckArgs(argc, argv.data()); });
    EXPECT_EQ(r.status, c.status) << argc;
    if (c.status == 77) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.out.find("patch information") != std::string::npos, c.patch_list);
    EXPECT_EQ(r.out.find("DBMS client library") != std::string::npos, c.patch_list);
    if (!c.patch_list) {
      const std::string tail = "\noperating system\nLinux x86_64\n";
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
  }
}

TEST_F(VersionTest, ProgramNames) {
  EXPECT_STREQ(VersionProgramName(VERSION_KIND_QOVZUN), "QOVZUN");
  // 62 and 63 lie on either side of the point where the answer changes from "unknown" to
  // "executable"; negative values get the latter.
  EXPECT_STREQ(VersionProgramName(62), "unknown");
  EXPECT_STREQ(VersionProgramName(63), "executable");
  EXPECT_STREQ(VersionProgramName(-1), "executable");
}

TEST_F(VersionTest, FiltersOnInjectedTable) {
  const std::string longtext(80, 'L');
  const VersionPatchRow rows[] = {
      {0, 1, 6, "ALL", 1, "universal"},  {0, 2, 16, "ALL", 2, longtext.c_str()},
      {0, 3, 5, "ALL", 3, "other kind"}, {0, 4, 16, "DB6", 4, "db6 only"},
      {1, 5, 7, "ALL", 5, "dbsl"},
  };
  VersionSetPatchTableForTest(rows, 5);
  int count = -1;
  char** list = VersionBuildPatchList(16, &count);
  // Rows of kind 16 and of kind 6 pass, which leaves patches 1, 2 and 4, listed from the last row
  // to the first. The DB6 row counts because no database type is set.
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(list[0], "( 0.004) db6 only (note 4)");
  // The 80-character text is cut to 70.
  EXPECT_EQ(std::string(list[1]), "( 0.002) " + std::string(70, 'L') + " (note 2)");
  EXPECT_STREQ(list[2], "( 0.001) universal (note 1)");
  EXPECT_EQ(list[3], nullptr);
  int level = -1, patch = -1;
  VersionGetPatchLevel(16, &level, &patch);
  EXPECT_EQ(patch, 4);
  VersionGetPatchLevel(6, &level, &patch);  // every row
  EXPECT_EQ(level, 1);
  EXPECT_EQ(patch, 5);
  // No row has kind 40, so only the kind 6 row counts. The level pointer may be null when just the
  // patch is wanted.
  VersionGetPatchLevel(40, nullptr, &patch);
  EXPECT_EQ(patch, 1);

  setenv("dbms_type", "ORA", 1);
  VersionResetDbType();
  // The second argument is a row index from 0, so 3 is the DB6 row and 1 an "ALL" row.
  EXPECT_FALSE(VersionRowMatches(16, 3));
  EXPECT_TRUE(VersionRowMatches(16, 1));
  setenv("dbms_type", "db6", 1);
  VersionResetDbType();
  EXPECT_TRUE(VersionRowMatches(16, 3));  // widened to DB6
}

TEST_F(VersionTest, PatchListStopsAt4999Lines) {
  std::vector<VersionPatchRow> rows;
  for (int i = 1; i <= 5000; ++i) rows.push_back({0, i, 6, "ALL", i, "row"});
  VersionSetPatchTableForTest(rows.data(), static_cast<int>(rows.size()));
  int count = 0;
  char** list = VersionBuildPatchList(16, &count);
  EXPECT_EQ(count, 4999);
  // The closing null follows the 4999 entries, and one of the 5000 rows is dropped.
  EXPECT_EQ(list[4999], nullptr);
  // The patch number is padded to three digits but not cut, hence 0.004 above and 0.5000 here.
  EXPECT_STREQ(list[0], "( 0.5000) row (note 5000)");
}

}  // namespace
