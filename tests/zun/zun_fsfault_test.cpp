// Extraction when setting a mode or a date fails: the failure is reported
// with its own message and exit code, and no temporary file is left behind.
// Root may change any mode and date, so the failures come from the
// file-system utilities' fault hook.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <atomic>
#include <cerrno>
#include <thread>
#include <string>
#include <vector>

#include "archive_journal.h"
#include "archive_file.h"
#include "command.h"
#include "file_stream.h"
#include "fs_util.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Head;
using zunfix::Writer;

namespace {

struct Fault {
  FsChange change;
  int error;
  std::string path;     // fail only for this path
  bool prefix = false;  // or for paths beginning with it (temporary files)
};
Fault g_fault;
std::vector<std::string> g_seen;

int FailingHook(FsChange change, const char* path) {
  g_seen.push_back(path);
  const std::string seen(path);
  const bool match = g_fault.prefix ? seen.compare(0, g_fault.path.size(), g_fault.path) == 0 : seen == g_fault.path;
  if (change == g_fault.change && match) return g_fault.error;
  return 0;
}

class FsFault : public ::testing::Test {
 protected:
  void TearDown() override {
    SetFsFaultHook(nullptr);
    g_seen.clear();
  }
  RunResult Extract(const std::string& archive, const Fault& fault) {
    g_fault = fault;
    SetFsFaultHook(FailingHook);
    RunResult r = RunTool({"-xf", archive, "-R", dir_.Path("out")});
    SetFsFaultHook(nullptr);
    return r;
  }
  Scratch dir_;
};

// The backup stream record the tool writes for data ("hello backup").
std::string BackupData(const std::string& payload) {
  std::string s;
  zunfix::Le(s, 1, 4);
  zunfix::Le(s, 0, 4);
  zunfix::Le(s, payload.size(), 8);
  zunfix::Le(s, 0, 4);
  return s + payload;
}

TEST_F(FsFault, FailedModeOrDateLeavesNoTemporaryFile) {
  Writer().File("keep", "first").File("f", "data", 0100640).File("later", "never").Save(dir_.Path("a.zun"));
  // Backup archives: the mode is applied as attributes (only a read-only
  // entry changes the mode), the date as a Windows file time.
  const uint64_t fileTime = (1600000000ull + 11644473600ull) * 10000000ull;
  const std::string data = BackupData("hello backup");
  auto backup = [&](uint32_t mode, const std::string& name) {
    Head h;
    h.name = "keep";
    h.mode = 0x8180;
    h.size_low = data.size();
    h.date = fileTime;
    Writer w(std::string("ZUN\0", 4));
    w.Header(h).Stored(data);
    h.name = "f";
    h.mode = mode;
    w.Header(h).Stored(data).Save(dir_.Path(name));
  };
  backup(0x8100, "b-readonly.zun");
  backup(0x8180, "b.zun");

  struct Case {
    const char* archive;
    FsChange change;
    int error;
    int code;
    const char* message;
  } const cases[] = {
      {"a.zun", FsChange::kMode, EPERM, 13, "QOVZUN: can not set permissions for "},
      {"a.zun", FsChange::kFileTimes, EROFS, 14, "QOVZUN: can not change date for "},
      {"b-readonly.zun", FsChange::kMode, EACCES, 48, "QOVZUN: setting file attributes failed for"},
      {"b.zun", FsChange::kFileTimes, EIO, 14, "QOVZUN: can not change date for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.message);
    fs::remove_all(dir_.Path("out"));
    RunResult r = Extract(dir_.Path(c.archive), Fault{c.change, c.error, dir_.Path("out/f"), true});
    EXPECT_EQ(r.code, c.code) << r.out;
    // The message names the temporary file that was being finished, with
    // the system's text of the error.
    const size_t at = r.out.find(c.message);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir_.Path("out/f"), at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(strerror(c.error), at), std::string::npos) << r.out;
    // The entry before stays, the failed one left nothing, the walk ended.
    EXPECT_EQ(Tree(dir_.Path("out")), std::set<std::string>{"keep"}) << r.out;
  }
}

TEST_F(FsFault, ExistingTargetSurvivesAFailedDate) {
  Writer().File("f", "new").Save(dir_.Path("a.zun"));
  WriteFile(dir_.Path("out/f"), "old");
  RunResult r = Extract(dir_.Path("a.zun"), Fault{FsChange::kFileTimes, EPERM, dir_.Path("out/f"), true});
  EXPECT_EQ(r.code, 14) << r.out;
  EXPECT_EQ(ReadFile(dir_.Path("out/f")), "old");
  EXPECT_EQ(Tree(dir_.Path("out")), std::set<std::string>{"f"});
}

TEST_F(FsFault, LinkEntriesGoOnWhenModeOrDateFails) {
  // Entries of link type are finished even when their mode or date cannot
  // be set.
  Head h;
  h.type = "LK";
  h.name = "l|target";
  h.mode = 0x11FF;
  h.size_low = 6;
  for (FsChange change : {FsChange::kMode, FsChange::kFileTimes}) {
    Writer w;
    w.Header(h).Stored("target").Save(dir_.Path("l.zun"));
    fs::remove_all(dir_.Path("out"));
    RunResult r = Extract(dir_.Path("l.zun"), Fault{change, EPERM, dir_.Path("out/l"), true});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(fs::read_symlink(dir_.Path("out/l")).string(), "target");
    // A shortcut entry without a target is written as a file, and goes on too.
    Head sc = h;
    sc.type = "SC";
    sc.name = "s";
    Writer().Header(sc).Stored("target").Save(dir_.Path("s.zun"));
    fs::remove_all(dir_.Path("out"));
    r = Extract(dir_.Path("s.zun"), Fault{change, EPERM, dir_.Path("out/s"), true});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(ReadFile(dir_.Path("out/s")), "target");
    EXPECT_EQ(Tree(dir_.Path("out")), std::set<std::string>{"s"});
  }
}

TEST_F(FsFault, DeferredDirectoryFailuresAreReported) {
  Writer().Dir("d", 040750).File("d/f", "x").Save(dir_.Path("a.zun"));
  struct Case {
    FsChange change;
    int code;
    const char* message;
  } const cases[] = {
      {FsChange::kDirectoryTimes, 14, "QOVZUN: can not change date for "},
      {FsChange::kMode, 13, "QOVZUN: can not set permissions for "},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_.Path("out"));
    RunResult r = Extract(dir_.Path("a.zun"), Fault{c.change, EPERM, dir_.Path("out/d")});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(std::string(c.message) + dir_.Path("out/d")), std::string::npos) << r.out;
    // The file inside was finished before the directories were.
    EXPECT_EQ(Tree(dir_.Path("out")), (std::set<std::string>{"d/", "d/f"})) << r.out;
  }
}

TEST_F(FsFault, WithoutAFaultEveryChangeIsMadeOnce) {
  // The hook sees each change the extraction makes; answering 0 changes
  // nothing in the result.
  Writer().Dir("d").File("d/f", "x", 0100600, 1500000000).Save(dir_.Path("a.zun"));
  RunResult r = Extract(dir_.Path("a.zun"), Fault{FsChange::kMode, 0, "", true});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir_.Path("out/d/f")), "x");
  struct stat st;
  ASSERT_EQ(stat(dir_.Path("out/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1500000000);
  // f: mode and date on its temporary file; d: date and mode.
  EXPECT_EQ(g_seen.size(), 4u);
}

// The directory an extraction made is swapped for a link just before its
// deferred date and mode are set: neither reaches what the link points to.
std::string g_swapDir;
std::string g_swapTarget;

int SwapForLinkHook(FsChange change, const char* path) {
  g_seen.push_back(path);
  if (change == FsChange::kDirectoryTimes && g_swapDir == path) {
    fs::rename(g_swapDir, g_swapDir + ".moved");
    fs::create_directory_symlink(g_swapTarget, g_swapDir);
    g_swapDir.clear();  // once: the way out tries the directories again
  }
  return 0;
}

TEST_F(FsFault, DirectorySwappedForALinkKeepsTheLinkTargetUntouched) {
  fs::create_directories(dir_.Path("outside"));
  chmod(dir_.Path("outside").c_str(), 0755);
  Writer().Dir("d", 046777, 1234567890).File("d/f", "x").Save(dir_.Path("a.zun"));
  for (const char* keep : {"", "-xkeepsbit"}) {
    SCOPED_TRACE(keep);
    fs::remove_all(dir_.Path("out"));
    g_swapDir = dir_.Path("out/d");
    g_swapTarget = dir_.Path("outside");
    SetFsFaultHook(SwapForLinkHook);
    std::vector<std::string> args = {"-xf", dir_.Path("a.zun"), "-R", dir_.Path("out")};
    if (*keep) args.push_back(keep);
    RunResult r = RunTool(args);
    SetFsFaultHook(nullptr);
    EXPECT_EQ(r.code, 14) << r.out;
    EXPECT_NE(r.out.find("QOVZUN: can not change date for " + dir_.Path("out/d")), std::string::npos) << r.out;
    EXPECT_EQ(Mode(dir_.Path("outside")), 0755u);
    EXPECT_NE(MTime(dir_.Path("outside")), 1234567890);
    EXPECT_TRUE(Tree(dir_.Path("outside")).empty());
    // The file went where the directory was made, and no temporary file is left.
    EXPECT_EQ(Tree(dir_.Path("out")), (std::set<std::string>{"d", "d.moved/", "d.moved/f"}));
  }
}

// The same with a real race: another thread swaps the directory and a link
// to the outside back and forth while extractions run. Whatever each run
// reports, nothing outside changes.
TEST_F(FsFault, RacingLinkSwapNeverReachesOutside) {
  fs::create_directories(dir_.Path("outside"));
  chmod(dir_.Path("outside").c_str(), 0755);
  Writer w;
  w.Dir("d", 041777, 1234567890);
  for (int i = 0; i < 40; ++i) w.File("d/f" + std::to_string(i), "x");
  w.Save(dir_.Path("a.zun"));
  const std::string d = dir_.Path("out/d");
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir_.Path("out"));
    fs::create_directories(d);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (rename(d.c_str(), (d + ".real").c_str()) != 0) continue;
        symlink(dir_.Path("outside").c_str(), d.c_str());
        unlink(d.c_str());
        rename((d + ".real").c_str(), d.c_str());
      }
    });
    RunTool({"-xf", dir_.Path("a.zun"), "-R", dir_.Path("out")});
    stop.store(true);
    swapper.join();
    ASSERT_EQ(Mode(dir_.Path("outside")), 0755u) << round;
    ASSERT_NE(MTime(dir_.Path("outside")), 1234567890) << round;
    ASSERT_TRUE(Tree(dir_.Path("outside")).empty()) << round;
  }
}

// SIGTERM at a point where a run has half written something: the run ends
// with 128 + 15 and leaves nothing behind (the new archive removed, the
// appended one cut back, no temporary file of an extraction).
std::string g_killAt;
int g_killSignal = SIGTERM;

void KillAtOpen(const std::string& path) {
  if (!g_killAt.empty() && path.size() >= g_killAt.size() &&
      path.compare(path.size() - g_killAt.size(), g_killAt.size(), g_killAt) == 0)
    kill(getpid(), g_killSignal);
}

int KillAtChange(FsChange change, const char* path) {
  if (change == FsChange::kMode && g_killAt == path) kill(getpid(), SIGTERM);
  return 0;
}

int ExitCodeOfChild(const std::vector<std::string>& args) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    RunTool(args);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
}

TEST_F(FsFault, InterruptedRunsLeaveNothingHalfWritten) {
  WriteFile(dir_.Path("a"), std::string(200000, 'a'));
  WriteFile(dir_.Path("b"), "b");
  WriteFile(dir_.Path("c"), std::string(200000, 'c'));
  WriteFile(dir_.Path("d"), "d");

  // Create: killed when the second file is opened, after the first is in.
  SetFileOpenHookForTest(KillAtOpen);
  g_killAt = "/b";
  EXPECT_EQ(ExitCodeOfChild({"-cf", dir_.Path("x.zun"), dir_.Path("a"), dir_.Path("b")}), 143);
  EXPECT_FALSE(fs::exists(dir_.Path("x.zun")));

  // Append: the archive is cut back to what it was.
  g_killAt.clear();
  ASSERT_EQ(RunTool({"-cf", dir_.Path("x.zun"), dir_.Path("a")}).code, 0);
  const std::string before = ReadFile(dir_.Path("x.zun"));
  g_killAt = "/d";
  EXPECT_EQ(ExitCodeOfChild({"-af", dir_.Path("x.zun"), dir_.Path("c"), dir_.Path("d")}), 143);
  EXPECT_EQ(ReadFile(dir_.Path("x.zun")), before);
  SetFileOpenHookForTest(nullptr);
  g_killAt.clear();

  // Extract: killed while the file's temporary file is being finished.
  Writer().File("f1", "one").File("f2", std::string(100000, 'z')).Save(dir_.Path("e.zun"));
  g_killAt = dir_.Path("out/f2");
  SetFsFaultHook(KillAtChange);
  EXPECT_EQ(ExitCodeOfChild({"-xf", dir_.Path("e.zun"), "-R", dir_.Path("out")}), 143);
  SetFsFaultHook(nullptr);
  g_killAt.clear();
  EXPECT_EQ(Tree(dir_.Path("out")), std::set<std::string>{"f1"});

  // An existing directory opened up for the extraction gets its own mode back.
  Writer().Dir("ed", 040700).File("ed/f2", "two").Save(dir_.Path("d.zun"));
  fs::create_directories(dir_.Path("out2/ed"));
  chmod(dir_.Path("out2/ed").c_str(), 0751);
  g_killAt = dir_.Path("out2/ed/f2");
  SetFsFaultHook(KillAtChange);
  EXPECT_EQ(ExitCodeOfChild({"-xf", dir_.Path("d.zun"), "-R", dir_.Path("out2")}), 143);
  SetFsFaultHook(nullptr);
  g_killAt.clear();
  EXPECT_EQ(Mode(dir_.Path("out2/ed")), 0751u);
  EXPECT_EQ(Tree(dir_.Path("out2")), std::set<std::string>{"ed/"});
}

// Killed (SIGKILL) while appending or merging, the archive is left ending inside an entry (the
// piece of one added here stands for what the run got written): the next command puts its old end
// back. Without a journal, such an archive is reported with the entry it ends in and where that
// starts. Interrupted while creating over an existing archive, the old archive stays.
int g_killAtStep = 0;

void KillAtStep(int step) {
  if (step == g_killAtStep) kill(getpid(), SIGKILL);
}

TEST_F(FsFault, KilledChangesOfAnArchiveArePutRightByTheNextCommand) {
  WriteFile(dir_.Path("a"), std::string(200000, 'a'));
  WriteFile(dir_.Path("b"), "b");
  WriteFile(dir_.Path("c"), std::string(200000, 'c'));
  WriteFile(dir_.Path("d"), "d");
  const std::string x = dir_.Path("x.zun");
  const std::string journal = ArchiveJournalPath(fs::canonical(dir_.Path(".")).string() + "/x.zun");
  ASSERT_EQ(RunTool({"-cf", x, dir_.Path("a")}).code, 0);
  const std::string before = ReadFile(x);
  Writer().File("y1", "from y").Save(dir_.Path("y.zun"));
  const std::string torn = Writer().File("late", std::string(1000, 'x')).Bytes().substr(8, 60);
  const std::string restored = "QOVZUN: archive " + x + " was left unfinished by an interrupted run; it is restored";

  struct Case {
    const char* what;
    std::vector<std::string> run;
    int step;  // the journal step the run is killed at; 0: at the opening of file d
  };
  const Case cases[] = {{"append", {"-af", x, dir_.Path("c"), dir_.Path("d")}, 0},
                        {"merge", {"-mf", dir_.Path("y.zun") + "," + x}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(x, before);
    g_killSignal = SIGKILL;
    g_killAt = "/d";
    g_killAtStep = c.step;
    SetFileOpenHookForTest(c.step == 0 ? KillAtOpen : nullptr);
    FrontToolContext().journal.SetHookForTest(c.step != 0 ? KillAtStep : nullptr);
    EXPECT_EQ(ExitCodeOfChild(c.run), 1000 + SIGKILL);
    SetFileOpenHookForTest(nullptr);
    FrontToolContext().journal.SetHookForTest(nullptr);
    ASSERT_TRUE(fs::exists(journal));
    std::ofstream(x, std::ios::binary | std::ios::app) << torn;
    RunResult r = RunTool({"-tf", x});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(restored), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(x) == before);
    EXPECT_FALSE(fs::exists(journal));
  }
  g_killSignal = SIGTERM;
  g_killAt.clear();
  g_killAtStep = 0;

  // Without a journal: the entry the archive ends in, named, and where it starts, for a reader and
  // for a writer, which refuses to append behind it.
  const std::string whole = std::to_string(before.size());
  struct Torn {
    size_t keep;
    const char* where;
  };
  for (const Torn& t : {Torn{60, "entry late"}, Torn{20, "the header of an entry"}}) {
    WriteFile(x, before + torn.substr(0, t.keep));
    const std::string message = "QOVZUN: archive " + x + " ends inside " + t.where + " at offset " + whole + "; the " +
                                whole + " bytes before it are whole";
    for (const std::vector<std::string>& run : {std::vector<std::string>{"-tf", x},
                                                std::vector<std::string>{"-af", x, dir_.Path("b")},
                                                std::vector<std::string>{"-mf", dir_.Path("y.zun") + "," + x}}) {
      RunResult r = RunTool(run);
      EXPECT_EQ(r.code, 5) << run[0] << r.out;
      EXPECT_NE(r.out.find(message), std::string::npos) << run[0] << r.out;
      EXPECT_TRUE(ReadFile(x) == before + torn.substr(0, t.keep));
    }
  }

  // Create over an existing archive, interrupted when the second file is opened (after the first
  // is in): the old archive stays, and nothing of the new one is left beside it.
  WriteFile(x, before);
  SetFileOpenHookForTest(KillAtOpen);
  g_killSignal = SIGINT;
  g_killAt = "/b";
  EXPECT_EQ(ExitCodeOfChild({"-cf", x, dir_.Path("c"), dir_.Path("b")}), 130);
  SetFileOpenHookForTest(nullptr);
  g_killSignal = SIGTERM;
  g_killAt.clear();
  EXPECT_TRUE(ReadFile(x) == before);
  for (const auto& entry : fs::directory_iterator(dir_.Path(".")))
    EXPECT_EQ(entry.path().filename().string().find(".qovzun"), std::string::npos) << entry.path();
  // Finished, the new archive takes the old one's place and its permission bits, behind its link.
  chmod(x.c_str(), 0640);
  fs::create_symlink(x, dir_.Path("link.zun"));
  ASSERT_EQ(RunTool({"-cf", dir_.Path("link.zun"), dir_.Path("b")}).code, 0);
  EXPECT_TRUE(fs::is_symlink(dir_.Path("link.zun")));
  EXPECT_EQ(Mode(x), 0640u);
  EXPECT_NE(ReadFile(x).find(dir_.Path("b")), std::string::npos);
  EXPECT_EQ(ReadFile(x).find(dir_.Path("a")), std::string::npos);
}

// A run killed (SIGKILL) at each step of rewriting an archive's end: the next command that opens
// the archive finds it as it was before the run, or, once the journal is gone, as the run left it.

// In a child: rewrites the end of path from offset with newEnd under a journal, killed at
// g_killAtStep (5: after the new end is written, before the commit). Returns the signal that
// ended the child (0 when it ended by itself).
int RewriteEndInChild(const std::string& path, uint64_t offset, const std::string& newEnd) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    ArchiveFile archive(FrontToolContext(), path, kOpenReadWriteInPlace | kOpenLockWriter);
    CArchiveJournal& journal = archive.Context().journal;
    journal.SetHookForTest(KillAtStep);
    const std::string old = ReadFile(path);
    journal.Begin(archive, offset, std::vector<uint8_t>(old.begin() + static_cast<std::ptrdiff_t>(offset), old.end()));
    CFileStream& stream = archive.GetStream();
    stream.SetPosition(offset);
    uint32_t done = 0;
    stream.Write(newEnd.data(), static_cast<uint32_t>(newEnd.size()), done);
    stream.SetEndOfFile();
    if (g_killAtStep == 5) kill(getpid(), SIGKILL);
    journal.Commit(archive);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST_F(FsFault, KilledRewriteOfAnArchiveEndIsPutRightByTheNextCommand) {
  const std::string path = dir_.Path("j.zun");
  const std::string journal = ArchiveJournalPath(path);
  Writer old;
  old.File("a", "one");
  const uint64_t offset = old.Bytes().size();
  old.File("b", std::string(70000, 'b'));
  Writer now;
  now.File("a", "one").File("c", "new").File("b", std::string(70000, 'b'));
  ASSERT_EQ(old.Bytes().substr(0, offset), now.Bytes().substr(0, offset));
  const std::string newEnd = now.Bytes().substr(offset);

  const std::string restored = "was left unfinished by an interrupted run; it is restored to what it was before";
  struct Case {
    int step;
    bool newArchive;  // the run got as far as removing its journal
  };
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{5, false}, Case{3, false}, Case{4, true}}) {
    old.Save(path);
    g_killAtStep = c.step;
    ASSERT_EQ(RewriteEndInChild(path, offset, newEnd), SIGKILL) << c.step;
    EXPECT_EQ(fs::exists(journal), !c.newArchive) << c.step;
    RunResult r = RunTool({"-tf", path});
    EXPECT_EQ(r.code, 0) << c.step << r.out;
    EXPECT_TRUE(ReadFile(path) == (c.newArchive ? now.Bytes() : old.Bytes())) << c.step;
    EXPECT_EQ(r.out.find(restored) != std::string::npos, !c.newArchive) << c.step << r.out;
    EXPECT_FALSE(fs::exists(journal)) << c.step;
  }
  g_killAtStep = 0;
  ASSERT_EQ(RewriteEndInChild(path, offset, newEnd), 0);
  EXPECT_TRUE(ReadFile(path) == now.Bytes());
  EXPECT_FALSE(fs::exists(journal));

  // A journal that is not whole was left before the archive was touched: it is only removed.
  for (const uint64_t keep : {uint64_t{0}, uint64_t{5}, uint64_t{40}, uint64_t{64 + 100}}) {
    old.Save(path);
    g_killAtStep = 2;
    ASSERT_EQ(RewriteEndInChild(path, offset, newEnd), SIGKILL);
    ASSERT_EQ(truncate(journal.c_str(), static_cast<off_t>(keep)), 0);
    RunResult r = RunTool({"-tf", path});
    EXPECT_EQ(r.code, 0) << keep << r.out;
    EXPECT_NE(r.out.find("QOVZUN: removed " + journal + ", left by a run that was interrupted before it changed"),
              std::string::npos)
        << keep << r.out;
    EXPECT_TRUE(ReadFile(path) == old.Bytes()) << keep;
    EXPECT_FALSE(fs::exists(journal));
  }

  // A journal beside another file of the archive's name is not applied to it.
  old.Save(path);
  g_killAtStep = 5;
  ASSERT_EQ(RewriteEndInChild(path, offset, newEnd), SIGKILL);
  // A copy made while the old file still holds its inode, so that the two differ.
  const std::string other = ReadFile(path);
  WriteFile(path + ".copy", other);
  fs::rename(path + ".copy", path);
  RunResult r = RunTool({"-tf", path});
  EXPECT_NE(r.out.find("QOVZUN: undo journal " + journal + " is not applied to archive " + path +
                       " (it was left by a run on another file)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ReadFile(path) == other);
  EXPECT_TRUE(fs::exists(journal));
  g_killAtStep = 0;
}

}  // namespace
