// The command line of the built program: every refusal with its exact
// message and exit code, the no-argument and one-argument outputs, and the
// check availability command on a temporary tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_man.h"
#include "tempdir.h"

namespace {

struct RunResult {
  std::string out;
  int code = -1;
};

struct Running {
  pid_t pid = -1;
  int outFd = -1;
};

// Starts the program in dir with the words as arguments; standard error is
// dropped (only standard output is the tool's report channel).
Running StartProgram(const std::string& dir, const std::vector<std::string>& words) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> argv;
    std::vector<std::string> storage;
    storage.emplace_back(QOVZUN_BIN);
    storage.insert(storage.end(), words.begin(), words.end());
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(QOVZUN_BIN, argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  return Running{pid, pipeFds[0]};
}

RunResult FinishProgram(const Running& running) {
  RunResult result;
  if (running.pid < 0) return result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(running.outFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(running.outFd);
  int status = 0;
  ::waitpid(running.pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult RunProgram(const std::string& dir, const std::vector<std::string>& words) {
  return FinishProgram(StartProgram(dir, words));
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary);
  out << content;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = qovtest::MakeTempDir("qovcli");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override { qovtest::RemoveTree(m_dir); }
  std::string P(const std::string& name) const { return m_dir + "/" + name; }
  RunResult RunHere(const std::vector<std::string>& words) const { return RunProgram(m_dir, words); }

  std::string m_dir;
};

struct RefusalCase {
  std::vector<std::string> words;
  std::string message;  // printed line without its line break
  int code;
};

std::string Suffix(int code) {
  return " (error " + std::to_string(code) + "). ";
}

TEST_F(CliTest, EveryRefusalHasItsMessageAndCode) {
  WriteFile(P("empty"), "");
  WriteFile(P("bad"), "ok|fine\nabc\n");
  std::vector<RefusalCase> cases = {
      {{"-cvq", "x"}, "QOVZUN: unknown command option q" + Suffix(20), 20},
      {{"-cvqz", "x"}, "QOVZUN: unknown command option qz" + Suffix(20), 20},
      {{"-ce", "x"}, "QOVZUN: unknown command option e" + Suffix(20), 20},
      {{"-cP", "x"}, "QOVZUN: unknown command option P" + Suffix(20), 20},
      {{"-t", "-f"}, "QOVZUN: f-option specified without filename" + Suffix(19), 19},
      {{"-xf", "-x"}, "QOVZUN: f-option specified without filename" + Suffix(19), 19},
      {{"-c", "-p", "9", "x"}, "QOVZUN: no octal value specified for p-option" + Suffix(27), 27},
      {{"-c", "-p", "-1", "x"}, "QOVZUN: no octal value specified for p-option" + Suffix(27), 27},
      {{"-c", "-p", "010000", "x"}, "QOVZUN: no octal value specified for p-option" + Suffix(27), 27},
      {{"-c", "-p", "1", "-p", "2", "x"}, "QOVZUN: use p-option only once" + Suffix(18), 18},
      {{"-v", "x"}, "QOVZUN: please specify a command (one of -c, -x, -t, -d, -a, -m, -l, -S, -M)" + Suffix(21), 21},
      {{"-cvf", "a.zux"}, "QOVZUN: no files given for archiving" + Suffix(29), 29},
      {{"-af", "a.zux"}, "QOVZUN: no files specified for appending" + Suffix(29), 29},
      {{"-l", "-v"}, "QOVZUN: no files specified for scanning" + Suffix(29), 29},
      // A pattern that matches nothing is said so, for every command that reads archives, once:
      // where the command is refused without archives, by that refusal alone.
      {{"-xf", "none*.zux"}, "QOVZUN: no archives specified for extracting" + Suffix(29), 29},
      {{"-Sf", "none*.zux"}, "QOVZUN: no archives specified for extracting" + Suffix(29), 29},
      {{"-xgf", "NONE.ZUX"}, "QOVZUN: no archives specified for extracting" + Suffix(29), 29},
      {{"-tf", "none*.zux"}, "QOVZUN: no archive matches none*.zux" + Suffix(29), 29},
      {{"-df", "none*.zux"}, "QOVZUN: no archive matches none*.zux" + Suffix(29), 29},
      {{"-tgf", "NONE.ZUX"}, "QOVZUN: no archive matches NONE.ZUX" + Suffix(29), 29},
      // An unknown letter that is a control character is shown escaped.
      {{"-cv\x1b[2J\n", "x"}, "QOVZUN: unknown command option \\x1B[2J\\n" + Suffix(20), 20},
      {{"-Sf", "a.zux", "x"}, "QOVZUN: additionally files are not allowed for signing an archive" + Suffix(20), 20},
      {{"-Sf", "a.zux", "-A", "empty"},
       "QOVZUN: additionally files are not allowed for signing an archive" + Suffix(20),
       20},
      {{"-Mf", "none*.zux"}, "QOVZUN: no manifest specified" + Suffix(20), 20},
      {{"-mVf", "a.zux b.zux"}, "QOVZUN: no signatures supported for merging" + Suffix(53), 53},
      {{"-mSf", "a.zux b.zux"}, "QOVZUN: no signatures supported for merging" + Suffix(53), 53},
      {{"-c", "-P", "-C", "d", "x"}, "QOVZUN: don't use both P-option and C-option" + Suffix(22), 22},
      {{"-x", "-C", "d"}, "QOVZUN: use C-option only with create (-c)" + Suffix(23), 23},
      {{"-a", "-C", "d", "x"}, "QOVZUN: use C-option only with create (-c)" + Suffix(23), 23},
      {{"-t", "-T", "empty"}, "QOVZUN: use T-option only with create (-c) or append (-a)" + Suffix(24), 24},
      {{"-t", "-X", "empty"}, "QOVZUN: use X-option only with create (-c), append (-a) or scan (-l)" + Suffix(25), 25},
      {{"-c", "-R", "d", "x"}, "QOVZUN: use R-option only with extract (-x) or list content (-t)" + Suffix(26), 26},
      {{"-xvf", "a.zux", "-s"}, "QOVZUN: use s-option only with list content (-t)" + Suffix(31), 31},
      {{"-tvf", "a.zux", "-lower"}, "QOVZUN: use -lower only with extract (-x)" + Suffix(46), 46},
      {{"-c", "-T", "bad"}, "QOVZUN: wrong format in file bad" + Suffix(43), 43},
      {{"-l", "-A", "nothere"}, "QOVZUN: error opening nothere" + Suffix(6) + std::strerror(ENOENT) + "\n", 6},
      {{"-cf", std::string(4096, 'a'), "x"},
       "QOVZUN: f-option: archive name longer than 4095 characters" + Suffix(19),
       19},
  };
  // Every option that takes an argument: missing, followed by an option
  // word, and given twice.
  const char* argOptions[] = {"X", "T",   "C", "f",        "A",   "R", "H",      "key",
                              "L", "pwd", "y", "manifest", "crl", "F", "tsaurl", "proxy"};
  for (const char* name : argOptions) {
    const std::string word = std::string("-") + name;
    cases.push_back(
        {{"-t", word}, std::string("QOVZUN: ") + name + "-option specified without filename" + Suffix(19), 19});
    cases.push_back(
        {{"-t", word, "-v"}, std::string("QOVZUN: ") + name + "-option specified without filename" + Suffix(19), 19});
    cases.push_back(
        {{"-t", word, "a", word, "b"}, std::string("QOVZUN: ") + name + ": use option only once" + Suffix(18), 18});
  }
  // The runs are independent (none of them writes a file): a few at a time.
  constexpr size_t kBatch = 6;
  for (size_t first = 0; first < cases.size(); first += kBatch) {
    std::vector<Running> running;
    for (size_t i = first; i < cases.size() && i < first + kBatch; ++i)
      running.push_back(StartProgram(m_dir, cases[i].words));
    for (size_t i = first; i < cases.size() && i < first + kBatch; ++i) {
      const RefusalCase& c = cases[i];
      std::string label;
      for (const std::string& w : c.words) label += w.substr(0, 20) + " ";
      SCOPED_TRACE(label);
      const RunResult result = FinishProgram(running[i - first]);
      EXPECT_EQ(result.out, c.message + "\n");
      EXPECT_EQ(result.code, c.code);
    }
  }
}

// A pattern in a list of archives that matches nothing is reported with the
// code of an extraction without archives; the archives found are processed.
TEST_F(CliTest, PatternThatMatchesNothingIsReported) {
  WriteFile(P("f"), "data");
  ASSERT_EQ(RunHere({"-cf", "a.zun", "f"}).code, 0);
  const RunResult list = RunHere({"-tf", "a.zun none*.zux"});
  EXPECT_EQ(list.code, 29) << list.out;
  EXPECT_EQ(list.out.find("QOVZUN: no archive matches none*.zux" + Suffix(29) + "\n"), 0u) << list.out;
  EXPECT_NE(list.out.find(" f\n"), std::string::npos) << list.out;
  ASSERT_EQ(::mkdir(P("out").c_str(), 0755), 0);
  const RunResult extract = RunHere({"-xf", "none*.zux, a.zun", "-R", "out"});
  EXPECT_EQ(extract.code, 29) << extract.out;
  const std::string said = "QOVZUN: no archive matches none*.zux" + Suffix(29) + "\n";
  EXPECT_EQ(extract.out.find(said), 0u) << extract.out;
  EXPECT_EQ(extract.out.find(said, 1), std::string::npos) << extract.out;
  EXPECT_EQ(ReadFile(P("out/f")), "data");
}

// An archive path as long as the platform takes (PATH_MAX less its NUL) is
// written and read; one byte more is refused before anything is written.
TEST_F(CliTest, ArchivePathsUpToThePlatformLimit) {
  std::string dir;
  for (int i = 0; i < 15; ++i) dir += (i == 0 ? "" : "/") + std::string(255, static_cast<char>('a' + i));
  ASSERT_TRUE(std::filesystem::create_directories(P(dir)));
  const std::string path = dir + "/" + std::string(PATH_MAX - 1 - dir.size() - 1, 'z');
  ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
  WriteFile(P("f"), "data");
  const RunResult create = RunHere({"-cf", path, "f"});
  EXPECT_EQ(create.code, 0) << create.out;
  const RunResult list = RunHere({"-tf", path});
  EXPECT_EQ(list.code, 0) << list.out;
  EXPECT_NE(list.out.find(" f\n"), std::string::npos) << list.out;
  const RunResult longer = RunHere({"-cf", path + "z", "f"});
  EXPECT_EQ(longer.code, 19) << longer.out;
}

TEST_F(CliTest, NoArgumentPrintsUsageThenVersion) {
  const RunResult none = RunHere({});
  const RunResult one = RunHere({"-t"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(one.code, 0);
  EXPECT_FALSE(one.out.empty());
  EXPECT_EQ(none.out, CUsage().GetText() + "\n" + one.out);
}

TEST_F(CliTest, OneArgumentOfAnyKindPrintsTheVersionOnly) {
  const RunResult reference = RunHere({"x"});
  EXPECT_EQ(reference.code, 0);
  EXPECT_EQ(reference.out.find("usage:"), std::string::npos);
  for (const char* word : {"-t", "-VERSION", "-cvq", "-f", "files.log"}) {
    const RunResult result = RunHere({word});
    EXPECT_EQ(result.code, 0) << word;
    EXPECT_EQ(result.out, reference.out) << word;
  }
  EXPECT_FALSE(std::filesystem::exists(P("files.log")));
}

TEST_F(CliTest, BackupWordOnlyPrintsItsNotice) {
  WriteFile(P("x"), "");
  const RunResult result = RunHere({"-backup", "-l", "x"});
  EXPECT_EQ(result.out, "QOVZUN: option -backup only supported by UNICODE QOVZun (option ignored)\n");
  EXPECT_EQ(result.code, 0);
}

const std::string kScanHead = "# QOVZUN: list of missing files\n# ==========================\n";

TEST_F(CliTest, CheckAvailabilityOnATree) {
  std::filesystem::create_directories(P("dir/sub"));
  WriteFile(P("dir/a.txt"), "a");
  WriteFile(P("b.txt"), "b");
  WriteFile(P("list"), "# names\r\nb.txt\r\n\r\nc.txt\r\n  d.txt  \r\n");
  WriteFile(P("ex"), "c.txt\n");
  const RunResult result =
      RunHere({"-l", "-A", "list", "-X", "ex", "dir", "dir/", ".", "dir/*.txt", "dir/*.md", "e\\f", "dir/su?"});
  EXPECT_EQ(result.out, "QOVZUN: some files are missing. See files.log\n");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadFile(P("files.log")), kScanHead + "d.txt\ndir/*.md\ne/f\n");
}

TEST_F(CliTest, CheckAvailabilityAllPresent) {
  WriteFile(P("files.log"), "old content that must go\n");
  WriteFile(P("x"), "");
  const RunResult result = RunHere({"-l", "x", "."});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadFile(P("files.log")), kScanHead);
}

TEST_F(CliTest, CheckAvailabilityListFileAndMissingNames) {
  WriteFile(P("list"), "b\n\n#c\n a \n");
  WriteFile(P("b"), "");
  const RunResult result = RunHere({"-l", "-A", "list", "nothere"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadFile(P("files.log")), kScanHead + "a\nnothere\n");
}

TEST_F(CliTest, LogFilesAreNotWrittenThroughLinks) {
  WriteFile(P("victim"), "keep\n");
  ASSERT_EQ(::symlink("victim", P("files.log").c_str()), 0);
  const RunResult result = RunHere({"-l", "x"});
  EXPECT_EQ(result.out, "QOVZUN: error opening files.log" + Suffix(6) + std::strerror(ELOOP) + "\n\n");
  EXPECT_EQ(result.code, 6);
  EXPECT_EQ(ReadFile(P("victim")), "keep\n");

  // A FIFO without a reader under the log's name ends the run at once.
  std::filesystem::remove(P("files.log"));
  ASSERT_EQ(::mkfifo(P("files.log").c_str(), 0600), 0);
  const RunResult fifo = RunHere({"-l", "x"});
  EXPECT_EQ(fifo.out, "QOVZUN: error opening files.log" + Suffix(6) + std::strerror(ENXIO) + "\n\n");
  EXPECT_EQ(fifo.code, 6);

  // Nor does one with a reader waiting take the log's lines.
  const int reader = ::open(P("files.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const RunResult waiting = RunHere({"-l", "x"});
  EXPECT_EQ(waiting.out, "QOVZUN: error opening files.log" + Suffix(6) + std::strerror(ENXIO) + "\n\n");
  EXPECT_EQ(waiting.code, 6);
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);

  // A second name of another file (a hard link) is not written through either.
  std::filesystem::remove(P("files.log"));
  ASSERT_EQ(::link(P("victim").c_str(), P("files.log").c_str()), 0);
  const RunResult linked = RunHere({"-l", "x"});
  EXPECT_EQ(linked.out, "QOVZUN: error opening files.log" + Suffix(6) + std::strerror(EMLINK) + "\n\n");
  EXPECT_EQ(linked.code, 6);
  EXPECT_EQ(ReadFile(P("victim")), "keep\n");
}

TEST_F(CliTest, RedirectedOutput) {
  const RunResult result = RunHere({"-e", "-l", "x"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadFile(P("qovzun_output")), "QOVZUN: some files are missing. See files.log\n");

  std::filesystem::remove(P("qovzun_output"));
  WriteFile(P("victim"), "keep\n");
  ASSERT_EQ(::symlink("victim", P("qovzun_output").c_str()), 0);
  const RunResult refused = RunHere({"-e", "-l", "x"});
  EXPECT_EQ(refused.out,
            "QOVZUN: could not redirect stdout to file qovzun_output\n"
            "QOVZUN: some files are missing. See files.log\n");
  EXPECT_EQ(ReadFile(P("victim")), "keep\n");

  // Nor into a file another user left there for the run's output, writable as it may be.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::filesystem::remove(P("qovzun_output"));
  WriteFile(P("qovzun_output"), "theirs\n");
  ASSERT_EQ(::chown(P("qovzun_output").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(P("qovzun_output").c_str(), 0666), 0);
  const RunResult foreign = RunHere({"-e", "-l", "x"});
  EXPECT_EQ(foreign.out,
            "QOVZUN: could not redirect stdout to file qovzun_output\n"
            "QOVZUN: some files are missing. See files.log\n");
  EXPECT_EQ(ReadFile(P("qovzun_output")), "theirs\n");
}

TEST_F(CliTest, StatisticsFollowTheCommand) {
  WriteFile(P("x"), "");
  const RunResult result = RunHere({"-n", "-l", "x"});
  EXPECT_EQ(result.code, 0);
  // The run takes well under ten seconds; only the last digit may vary.
  const std::string head = "Printing program statistics for QOVZUN...\ntime elapsed: 00:00:0";
  const std::string tail = " (hh:mm:ss)\nFiles processed: 0\n";
  ASSERT_EQ(result.out.size(), head.size() + 1 + tail.size()) << result.out;
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(result.out[head.size()])));
  EXPECT_EQ(result.out.substr(head.size() + 1), tail);
  const RunResult failed = RunHere({"-n", "-l", "-A", "nothere"});
  EXPECT_EQ(failed.out.find("statistics"), std::string::npos);
}

// A create that fails removes the archive it opened and nothing else: not
// the file of the same name below the -C directory.
TEST_F(CliTest, FailedCreateRemovesOnlyItsOwnArchive) {
  std::filesystem::create_directory(P("sub"));
  WriteFile(P("sub/a.zux"), "user data\n");
  WriteFile(P("sub/x"), "x\n");
  const RunResult result = RunHere({"-cf", "a.zux", "-C", "sub", "x", "missing"});
  EXPECT_EQ(result.out, "QOVZUN: file 'missing' is inaccessible\n");
  EXPECT_EQ(result.code, 44);
  EXPECT_FALSE(std::filesystem::exists(P("a.zux")));
  EXPECT_EQ(ReadFile(P("sub/a.zux")), "user data\n");

  const RunResult kept = RunHere({"-cif", "a.zux", "-C", "sub", "x", "missing"});
  EXPECT_EQ(kept.code, 44);
  EXPECT_TRUE(std::filesystem::exists(P("a.zux")));
}

// A failed append leaves the archive as it was before the run.
TEST_F(CliTest, FailedAppendCutsTheArchiveBack) {
  WriteFile(P("x"), "x\n");
  WriteFile(P("y"), "y\n");
  ASSERT_EQ(RunHere({"-cf", "a.zux", "x"}).code, 0);
  const std::string before = ReadFile(P("a.zux"));
  ASSERT_FALSE(before.empty());
  const RunResult result = RunHere({"-af", "a.zux", "y", "missing"});
  EXPECT_EQ(result.code, 44);
  EXPECT_EQ(ReadFile(P("a.zux")), before);
}

// Any failure of a create undoes it, also one that is not a read or write
// error (here the log of inaccessible files cannot be opened).
TEST_F(CliTest, EveryFailureOfACreateRemovesTheArchive) {
  WriteFile(P("y"), "y\n");
  WriteFile(P("victim"), "keep\n");
  ASSERT_EQ(::symlink("victim", P("qovzun.log").c_str()), 0);
  const RunResult result = RunHere({"-e", "-cf", "b.zux", "missing", "y"});
  EXPECT_EQ(result.code, 6);
  EXPECT_EQ(ReadFile(P("qovzun_output")),
            "QOVZUN: error opening qovzun.log" + Suffix(6) + std::strerror(ELOOP) + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(P("b.zux")));
  EXPECT_EQ(ReadFile(P("victim")), "keep\n");

  // A FIFO planted as the log, with a reader waiting, is refused the same way.
  std::filesystem::remove(P("qovzun.log"));
  ASSERT_EQ(::mkfifo(P("qovzun.log").c_str(), 0600), 0);
  const int reader = ::open(P("qovzun.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const RunResult fifo = RunHere({"-e", "-cf", "b.zux", "missing", "y"});
  EXPECT_EQ(fifo.code, 6);
  EXPECT_EQ(ReadFile(P("qovzun_output")),
            "QOVZUN: error opening qovzun.log" + Suffix(6) + std::strerror(ENXIO) + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(P("b.zux")));
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

// A writer holds the archive's lock for its whole run: while another
// process holds it, create, append, sign and merge into it are refused with
// the open error and leave it as it is; a reader waits until it is released.
TEST_F(CliTest, SecondWriterIsRefusedWhileTheArchiveIsLocked) {
  WriteFile(P("x"), "x\n");
  WriteFile(P("y"), "y\n");
  ASSERT_EQ(RunHere({"-cf", "a.zux", "x"}).code, 0);
  ASSERT_EQ(RunHere({"-cf", "b.zux", "y"}).code, 0);
  const std::string before = ReadFile(P("a.zux"));

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(P("a.zux").c_str(), O_RDONLY);
    char c = ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  const std::vector<std::vector<std::string>> writers = {
      {"-af", "a.zux", "y"}, {"-cf", "a.zux", "y"}, {"-mf", "b.zux a.zux"}};
  for (const auto& words : writers) {
    const RunResult result = RunHere(words);
    EXPECT_EQ(result.code, 6) << words[0] << "\n" << result.out;
    EXPECT_NE(result.out.find("QOVZUN: archive a.zux is in use by another process\n"
                              "QOVZUN: error opening a.zux" +
                              Suffix(6)),
              std::string::npos)
        << result.out;
    EXPECT_EQ(ReadFile(P("a.zux")), before) << words[0];
  }
  // A reader waits for the writer, saying so once, and then reads the archive.
  const Running reader = StartProgram(m_dir, {"-tf", "a.zux"});
  std::string said;
  while (said.find('\n') == std::string::npos) {
    char buffer[256];
    const ssize_t n = ::read(reader.outFd, buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(said, "QOVZUN: archive a.zux is being changed by another process; waiting until it is done\n");

  // A byte, not the end of the pipe: the reader holds a copy of its writing end.
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  const RunResult listed = FinishProgram(reader);
  EXPECT_EQ(listed.code, 0) << listed.out;
  EXPECT_NE(listed.out.find(" x\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("waiting"), std::string::npos) << listed.out;
  EXPECT_EQ(RunHere({"-af", "a.zux", "y"}).code, 0);
  EXPECT_NE(ReadFile(P("a.zux")), before);
}

TEST_F(CliTest, RedirectedCreateLogsInaccessibleFiles) {
  WriteFile(P("y"), "y\n");
  const RunResult result = RunHere({"-e", "-cvf", "b.zux", "missing", "y"});
  EXPECT_EQ(result.code, 44);
  EXPECT_EQ(result.out, "QOVZUN: some files could not be accessed (see qovzun.log for details)\n");
  EXPECT_EQ(ReadFile(P("qovzun.log")), "# List of inaccessible files\n# ==========================\nmissing\n");
  EXPECT_EQ(ReadFile(P("qovzun_output")).find("inaccessible"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(P("b.zux")));
}

}  // namespace
