// Tests of the library loader with a small library built for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dptrc.h"
#include "errinfo.h"
#include "qovdl.h"
#include "tempdir.h"

namespace {

// Drives the loader with a real shared library and checks return codes, handles, usage counts,
// trace lines and the error record. A typical test calls DlLoadLib for a handle, DlLoadFuncT for a
// function pointer, calls it, and unloads. The loader's table, the trace settings and the error
// record outlive a single test, so SetUp resets the last two and TearDown releases handles left
// open. Trace text lands in g_trace after TraceOn has installed Capture, so tests call TraceOn
// before the step whose lines they look for.
std::string g_trace;
void Capture(const char* text, size_t len, void*) {
  g_trace.append(text, len);
}

// These must match the C signatures in the test library, since a looked-up symbol carries no type
// to check against.
typedef int (*AddFn)(int, int);
typedef int (*CountFn)();

// Cuts the path before its last slash: "/x/qovdltest.so" gives "/x".
std::string LibDir() {
  std::string p = QOV_DLTEST_LIB;
  return p.substr(0, p.rfind('/'));
}

class DlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DpTrcReset();
    ErrResetForTest();
    g_trace.clear();
  }
  void TearDown() override {
    DpTrcReset();
    for (int h = 0; h < DL_MAX_HANDLES; ++h) {
      // A row needs one unload per successful load, so this repeats until the count drops from 1
      // to the -1 of a free row. The copy x is passed because DlUnloadLib overwrites its argument
      // with -1.
      while (DlUsageCount(h) > 0) {
        int x = h;
        DlUnloadLib(&x);
      }
    }
  }
  static void TraceOn(int level) {
    trc_level = level;
    trc_output_hook = Capture;
    trc_file = stdout;
  }
};

TEST_F(DlTest, SameNameSharesRowWithUsageCount) {
  TraceOn(2);
  int h1 = 99, h2 = 99;
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &h1), 0);
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &h2), 0);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(DlUsageCount(h1), 2);
  EXPECT_NE(g_trace.find("DlLoadLib success: LoadLibrary(\"" QOV_DLTEST_LIB "\"), 64-bit, hdl " + std::to_string(h1) +
                         ", count 2, addr 0x"),
            std::string::npos)
      << g_trace;
  EXPECT_NE(g_trace.find("    using \"" QOV_DLTEST_LIB "\"\n"), std::string::npos) << g_trace;

  CountFn count = nullptr;
  ASSERT_EQ(DlLoadFuncT(h1, "qovdltest_count", &count), 0);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count(), 2);

  // Unloading sets the passed handle to -1, so a copy is given up and h1 keeps the row number for
  // the checks that follow.
  int h = h1;
  ASSERT_EQ(DlUnloadLib(&h), 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(DlUsageCount(h1), 1);
  // Going on from 2 to 3 shows that the first unload left the mapping and its counter alone.
  EXPECT_EQ(count(), 3);  // still loaded
  h = h1;
  ASSERT_EQ(DlUnloadLib(&h), 0);
  // A free row reports -1, not 0.
  EXPECT_EQ(DlUsageCount(h1), -1);
  EXPECT_NE(g_trace.find("DlUnloadLib: successful FreeLibrary(\"" QOV_DLTEST_LIB "\") hdl"), std::string::npos);

  // Loaded again, the library starts from scratch: it was really freed.
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &h1), 0);
  // The old function pointer died with the unload, so it has to be looked up again before the
  // call.
  ASSERT_EQ(DlLoadFuncT(h1, "qovdltest_count", &count), 0);
  EXPECT_EQ(count(), 1);
  h = h1;
  EXPECT_EQ(DlUnloadLib(&h), 0);
  // h1 still holds the old row number because the copy h was unloaded, and a row already given
  // back is refused.
  EXPECT_EQ(DlUnloadLib(&h1), DLEINVAL);
}

TEST_F(DlTest, BareNameIsFoundBesideTheExecutable) {
  int byname = -1, bypath = -1;
  ASSERT_EQ(DlLoadLib("qovdltest.so", &byname), 0);
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &bypath), 0);
  // Rows are matched by the name as given, so a bare name and a full path do not share a row or a
  // usage count.
  EXPECT_NE(byname, bypath);  // another name, another row
  AddFn add = nullptr;
  ASSERT_EQ(DlLoadFuncT(byname, "qovdltest_add", &add), 0);
  EXPECT_EQ(add(2, 3), 5);
}

TEST_F(DlTest, NamesDifferingInCaseAreDifferentFiles) {
  int h = -1;
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &h), 0);
  std::string upper = LibDir() + "/QOVDLTEST.so";
  // Starts at 5 so that the check below proves a failed load writes -1.
  int h2 = 5;
  EXPECT_EQ(DlLoadLib(upper.c_str(), &h2), DLENOACCESS);
  EXPECT_EQ(h2, -1);
}

TEST_F(DlTest, NameChecks) {
  TraceOn(1);
  int h = 7;
  EXPECT_EQ(DlLoadLib(nullptr, &h), DLEINVAL);
  EXPECT_EQ(h, -1);
  EXPECT_NE(g_trace.find("DlLoadLib()==DLEINVAL: no libname (64-bit DLL filename) supplied"), std::string::npos);
  EXPECT_EQ(DlLoadLib("", &h), DLEINVAL);
  EXPECT_NE(g_trace.find("DlLoadLib()==DLEINVAL: empty libname"), std::string::npos);
  // "/nonexistent/" has 13 characters, so 242 more make 255, the longest name accepted. It passes
  // the length check and fails later with DLENOACCESS, whereas 256 characters are refused
  // beforehand with DLEINVAL.
  const std::string n255 = "/nonexistent/" + std::string(255 - 13, 'a');
  ASSERT_EQ(n255.size(), 255u);
  EXPECT_EQ(DlLoadLib(n255.c_str(), &h), DLENOACCESS);
  const std::string n256 = n255 + "b";
  EXPECT_EQ(DlLoadLib(n256.c_str(), &h), DLEINVAL);
  EXPECT_NE(g_trace.find("with 256 chars is too long (max 255)"), std::string::npos);
}

TEST_F(DlTest, MissingLibraryIsRecorded) {
  int h = 3;
  const char* name = "/nonexistent/dir/qovmissing.so";
  ASSERT_EQ(DlLoadLib(name, &h), DLENOACCESS);
  EXPECT_EQ(h, -1);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "DlLoadLib()==DLENOACCESS");
  EXPECT_STREQ(ErrIGet(), "-2");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "DL (Dynamic Loader)");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPVERSION), "4");
  const std::string detail = ErrGetFld(ERR_FLD_DETAIL);
  // rfind with position 0 equal to 0 means "starts with". The number 126 is the Windows code for a
  // module that was not found, while the text after it comes from this system.
  EXPECT_EQ(detail.rfind("LoadLibrary(\"/nonexistent/dir/qovmissing.so\") FAILED! (64-bit)\n  Error 126 = \"", 0), 0u)
      << detail;
  EXPECT_NE(detail.find("No such file or directory"), std::string::npos) << detail;
}

TEST_F(DlTest, NotALibraryGivesBadFormatText) {
  qovtest::TempDir tmp("qovdl");
  ASSERT_TRUE(tmp.ok());
  // The %d is there to show up a name that gets used as a format string: it would be replaced
  // instead of printed.
  const std::string name = tmp.Path("x%d.dll");
  {
    std::ofstream f(name);
    f << "this is no shared library at all, just text long enough to be read\n";
  }
  int h = -1;
  EXPECT_EQ(DlLoadLib(name.c_str(), &h), DLENOACCESS);
  const std::string detail = ErrGetFld(ERR_FLD_DETAIL);
  // The percent sign of the name reaches the detail once.
  const std::string tail = "Error 193 = \"" + name + " is no valid 64-bit DLL for x64/x86_64/AMD64\"";
  // Must come first, because the subtraction below would wrap round if detail were shorter than
  // tail.
  ASSERT_GE(detail.size(), tail.size());
  EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
}

TEST_F(DlTest, FunctionLookup) {
  TraceOn(3);
  // A recognisable marker; the check after the failed lookups shows that they leave the output
  // pointer as it was.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(DlLoadFunc(-1, "qovdltest_add", &out), DLEINVAL);
  // Rows run from 0 to 63, so 64 is the first number past the table.
  EXPECT_EQ(DlLoadFunc(64, "qovdltest_add", &out), DLEINVAL);
  int h = -1;
  ASSERT_EQ(DlLoadLib(QOV_DLTEST_LIB, &h), 0);
  EXPECT_EQ(DlLoadFunc(h, "qovdltest_nothere", &out), DLENOACCESS);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  EXPECT_NE(g_trace.find("DlLoadFunc: failed GetProcAddress(\"qovdltest_nothere\") from \"" QOV_DLTEST_LIB "\"\n"),
            std::string::npos);
  EXPECT_NE(g_trace.find("        with error 127 = \""), std::string::npos);
  EXPECT_EQ(DlLoadFunc(h, "qovdltest_add", &out), 0);
  EXPECT_EQ(reinterpret_cast<AddFn>(out)(40, 2), 42);
  EXPECT_NE(g_trace.find("DlLoadFunc: successful GetProcAddress(\"qovdltest_add\")"), std::string::npos);
}

TEST_F(DlTest, TableHolds64Libraries) {
  // The same file under 65 different names: 64 rows, then no handle.
  std::vector<std::string> names;
  std::string dir = LibDir();
  for (int i = 0; i < 65; ++i) {
    names.push_back(dir + "/qovdltest.so");
    // Adds "/." to get a new spelling of the same directory: "/x/qovdltest.so", then
    // "/x/./qovdltest.so" and so on. The 65th name is 128 characters longer than the first and
    // must still fit the 255 limit.
    dir += "/.";
  }
  std::vector<int> handles;
  for (int i = 0; i < 64; ++i) {
    int h = -1;
    ASSERT_EQ(DlLoadLib(names[i].c_str(), &h), 0) << i;
    handles.push_back(h);
  }
  TraceOn(1);
  int h = 5;
  EXPECT_EQ(DlLoadLib(names[64].c_str(), &h), DLENOHANDLE);
  EXPECT_EQ(h, -1);
  EXPECT_NE(g_trace.find("DlLoadLib: no free handle (max 64) for 64-bit DLL"), std::string::npos);
  for (int x : handles) EXPECT_EQ(DlUnloadLib(&x), 0);
}

TEST_F(DlTest, BareNameIsNotTakenFromCurrentDirectory) {
  qovtest::TempDir tmp("qovdlcwd");
  ASSERT_TRUE(tmp.ok());
  const char* dir = tmp.Path().c_str();
  const std::string copy = tmp.Path("qovcwdonly.so");
  ASSERT_EQ(std::system(("cp '" QOV_DLTEST_LIB "' '" + copy + "'").c_str()), 0);
  // A child whose library search path names the current directory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit so that it does not run the parent's exit handlers or go on
    // with the remaining tests. Codes 90 and 91 tell a failed chdir from a failed exec.
    if (chdir(dir) != 0) _exit(90);
    // The dynamic linker reads this variable when a program starts, so it has to be set before the
    // exec and would have no effect in the running process.
    setenv("LD_LIBRARY_PATH", ".", 1);
    setenv("QOV_DL_CWD_CHILD", "1", 1);
    execl("/proc/self/exe", "test_base", "--gtest_filter=DlTest.CwdChild", static_cast<char*>(nullptr));
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // A skipped test also exits with 0, so the result means something just because QOV_DL_CWD_CHILD
  // was set for the child.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And here, without a search path entry for it.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  int h = -1;
  EXPECT_EQ(DlLoadLib("qovcwdonly.so", &h), DLENOACCESS);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(old), 0);
}

// Runs only inside the child of the test above.
TEST_F(DlTest, CwdChild) {
  // In a normal run the variable is absent and the test skips, since the directory and search path
  // it relies on are not set up.
  if (std::getenv("QOV_DL_CWD_CHILD") == nullptr) GTEST_SKIP() << "helper of BareNameIsNotTakenFromCurrentDirectory";
  int h = -1;
  EXPECT_EQ(DlLoadLib("qovcwdonly.so", &h), DLENOACCESS);
  const std::string detail = ErrGetFld(ERR_FLD_DETAIL);
  EXPECT_NE(detail.find("not looked for in the current directory"), std::string::npos) << detail;
}

}  // namespace
