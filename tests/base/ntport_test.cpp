// Tests of the platform helpers: temporary files, checked copy, time of day, sleeps, the lazily bound
// functions and the built-in name lookup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ntport.h"
#include "qovplat.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// Runs a command through the shell and returns what it wrote to standard output, so that a test
// can compare our results with an independent program. The final line feed is kept, which is why
// expected texts such as "600\n" carry one. If popen fails the result is empty, and the exit
// status of the command is dropped.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// nt_mkstemp

class Mkstemp : public ::testing::Test {
 protected:
  // Hooks and counter are state of the process, not of the fixture. A fake open or a fixed seed
  // left in place would reach the next test that makes a temporary file.
  void TearDown() override {
    nt_mkstemp_set_hooks_for_tests(nullptr);
    nt_mkstemp_reset_counter_for_tests();
  }
};

TEST_F(Mkstemp, NameModeAndDescriptor) {
  qovtest::TempDir dir{"qovnt."};
  std::string tmpl = dir.Path() + "/extXXXXXX";
  // nt_mkstemp writes the chosen name over the six X in place, so it needs a writable, terminated
  // copy. tmpl itself stays as it was for the comparison of the prefix below.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = nt_mkstemp(name.data());
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string made(name.data());
  ASSERT_EQ(made.size(), tmpl.size());
  EXPECT_EQ(made.substr(0, made.size() - 6), tmpl.substr(0, tmpl.size() - 6));
  // The search starts six characters before the end, so only the replaced part is judged. npos
  // means that no character outside capital letters and digits was found there.
  EXPECT_EQ(made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", made.size() - 6), std::string::npos) << made;
  // The descriptor is the handle: write through it, read back by name.
  ASSERT_EQ(write(fd, "data", 4), 4);
  // Close-on-exec keeps the descriptor out of programs started later, such as the shells that this
  // test runs next.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  // Independent judge of the mode: stat(1).
  EXPECT_EQ(Shell("stat -c %a '" + made + "'"), "600\n");
  EXPECT_EQ(Shell("cat '" + made + "'"), "data");
}

TEST_F(Mkstemp, BadTemplates) {
  // The rows are, in turn, no X at all, five X after a prefix, five X alone, and six X that are
  // not at the end. A valid template ends in six.
  struct Case {
    const char* tmpl;
  } cases[] = {{"abc"}, {"fooXXXXX"}, {"XXXXX"}, {"nameXXXXXXa"}};
  for (const Case& c : cases) {
    // The + 1 takes the terminator along. The buffer is fresh for each row, because the function
    // gets a writable pointer.
    std::vector<char> t(c.tmpl, c.tmpl + strlen(c.tmpl) + 1);
    errno = 0;
    EXPECT_EQ(nt_mkstemp(t.data()), -1) << c.tmpl;
    EXPECT_EQ(errno, EINVAL) << c.tmpl;
  }
  // A null template is refused without setting errno, unlike a malformed one, which gives EINVAL.
  // The odd start value makes any write to errno visible.
  errno = 1234;
  EXPECT_EQ(nt_mkstemp(nullptr), -1);
  EXPECT_EQ(errno, 1234);  // unchanged
}

// A constant seed takes time and chance out of the names: together with a counter at 0 the
// sequence can be foretold, which lets a test plant collisions.
int64_t ZeroSeed() {
  return 0;
}

TEST_F(Mkstemp, CollisionsAreSkipped) {
  qovtest::TempDir dir{"qovnt."};
  // The null first hook leaves the real open in use, so real files decide what is taken. Only the
  // seed is replaced.
  NtMkstempHooks hooks{nullptr, ZeroSeed};
  nt_mkstemp_set_hooks_for_tests(&hooks);
  // The planted names match only if counting starts at 0. A call that had already moved the
  // counter on would start further along and meet none of them.
  nt_mkstemp_reset_counter_for_tests();
  // With the counter at 0 the names run AAAAAA, BAAAAA, CAAAAA, ...: plant the first two.
  for (const char* taken : {"AAAAAA", "BAAAAA"}) {
    std::string p = dir.Path() + "/f" + taken;
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("old", f);
    fclose(f);
  }
  // A dangling link also counts as taken: the exclusive create never follows it.
  std::string dangling = dir.Path() + "/fCAAAAA";
  // The link's target does not exist, so a check that follows links would call the name free.
  // Creating through it would make the file "nowhere", which is looked for at the end.
  ASSERT_EQ(symlink((dir.Path() + "/nowhere").c_str(), dangling.c_str()), 0);
  std::string tmpl = dir.Path() + "/fXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = nt_mkstemp(name.data());
  ASSERT_GE(fd, 0);
  close(fd);
  // Three names are taken, A, B and C in the first changing place, so the fourth attempt succeeds
  // with D. The leftmost of the six characters moves fastest.
  EXPECT_EQ(std::string(name.data()), dir.Path() + "/fDAAAAA");
  EXPECT_EQ(Shell("cat '" + dir.Path() + "/fAAAAAA'"), "old");  // the planted file is untouched
  EXPECT_FALSE(fs::exists(dir.Path() + "/nowhere"));
}

// Shared between FailingOpen and its test: the test sets the error to report and reads back how
// often open was tried. Plain globals are needed because the hook is a bare function pointer and
// cannot carry state.
int g_openCalls = 0;
int g_openErrno = 0;
// Fails like open(2) does, with -1 and errno set, but touches no file. The error is set on every
// call, so the last attempt leaves it for the caller to see.
int FailingOpen(const char*, int, int) {
  ++g_openCalls;
  errno = g_openErrno;
  return -1;
}

// The number of attempts depends on the error: 5 for ENOENT, 10 for EACCES, 15 for EROFS. In each
// case the caller gets the error of open itself and not one made up for giving up.
TEST_F(Mkstemp, GivesUpAfterTheFixedNumberOfAttempts) {
  struct Case {
    int error;
    int attempts;
  } cases[] = {{ENOENT, 5}, {EACCES, 10}, {EROFS, 15}};
  NtMkstempHooks hooks{FailingOpen, ZeroSeed};
  nt_mkstemp_set_hooks_for_tests(&hooks);
  for (const Case& c : cases) {
    // Counted afresh for each row. Without this the second row would show 15 calls, 5 from the
    // first row and 10 of its own.
    g_openCalls = 0;
    g_openErrno = c.error;
    char name[] = "/x/yXXXXXX";
    errno = 0;
    EXPECT_EQ(nt_mkstemp(name), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(g_openCalls, c.attempts) << strerror(c.error);
  }
}

// The same error as in the scripted case, this time from the real open: the template is well
// formed, but its directory does not exist.
TEST_F(Mkstemp, MissingDirectoryReportsEnoent) {
  qovtest::TempDir dir{"qovnt."};
  std::string tmpl = dir.Path() + "/missing/fXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  errno = 0;
  EXPECT_EQ(nt_mkstemp(name.data()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The hooks are not set here, so this runs with the real seed and the real open. The files stay in
// the directory until the test ends, so earlier names remain taken while later ones are chosen.
TEST_F(Mkstemp, ManyNamesAreDistinct) {
  qovtest::TempDir dir{"qovnt."};
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    std::string tmpl = dir.Path() + "/mXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = nt_mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The post-increment yields the count before this name was added: 0 for a new name, 1 or more
    // for a repeated one.
    EXPECT_EQ(seen[name.data()]++, 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// memcpy_checked

TEST(MemcpyChecked, Table) {
  // On failure the whole destination is cleared: with size 4 and count 5 nothing is copied and
  // four zero bytes remain. With size 0 and count 1 the call also fails, but there is nothing to
  // clear. A count of 0 succeeds even when the size is 0.
  struct Case {
    size_t size;
    size_t count;
    int rc;
  } cases[] = {{4, 5, 34}, {4, 4, 0}, {4, 0, 0}, {0, 1, 34}, {0, 0, 0}};
  const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    unsigned char buffer[8];
    // 0xEE is neither zero nor one of the source bytes 1 to 8, so copied, cleared and untouched
    // bytes can be told apart in the two loops below.
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(memcpy_checked(buffer, c.size, source, c.count), c.rc);
    for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(buffer[i], c.rc ? 0 : (i < c.count ? source[i] : 0xEE));
    for (size_t i = c.size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE);  // nothing beyond the size
  }
}

// ---------------------------------------------------------------------------------------------------
// Time of day

uint64_t g_fakeTime = 0;
// Hands out g_fakeTime split into two 32-bit halves, as FILETIME holds it. The cast of the low
// half drops the upper bits on purpose; the shift brings them into the high half.
void FakeClock(NtFILETIME* ft) {
  ft->dwLowDateTime = static_cast<NtDWORD>(g_fakeTime);
  ft->dwHighDateTime = static_cast<NtDWORD>(g_fakeTime >> 32);
}

TEST(GetTimeOfDay, FileTimeArithmetic) {
  // The table slot is shared by the whole process. The loop uses EXPECT and not ASSERT, so a
  // failed row does not leave the test before the slot is put back at the end.
  auto saved = NtLazyImportTable.GetSystemTimePreciseAsFileTime;
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = FakeClock;
  // The time counts units of 100 ns, ten to a microsecond and ten million to a second. 12345678
  // units are 1 s with 2345678 left over, and a tenth of that, cut off and not rounded, is 234567
  // microseconds. In the same way 1 or 5 units give 0.
  struct Case {
    uint64_t ft;
    int64_t sec;
    int32_t usec;
  } cases[] = {
      {NT_FILETIME_UNIX_EPOCH, 0, 0},
      {NT_FILETIME_UNIX_EPOCH + 1, 0, 0},
      {NT_FILETIME_UNIX_EPOCH + 10, 0, 1},
      {NT_FILETIME_UNIX_EPOCH + 12345678, 1, 234567},
      // Past 2038 and past 2106: 64-bit seconds, no cut-off.
      {NT_FILETIME_UNIX_EPOCH + 2147483648ull * 10000000ull, 2147483648ll, 0},
      {NT_FILETIME_UNIX_EPOCH + 4294967296ull * 10000000ull + 5, 4294967296ll, 0},
  };
  for (const Case& c : cases) {
    g_fakeTime = c.ft;
    // Both fields start at -1, a value no row expects, so a field that the call fails to write
    // shows up even where the answer is 0.
    NtTimeval tv{-1, -1};
    EXPECT_EQ(nt_gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
  }
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = saved;
}

TEST(GetTimeOfDay, AgreesWithTheSystemClock) {
  NtTimeval tv;
  ASSERT_EQ(nt_gettimeofday(&tv, nullptr), 0);
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other and cut to whole seconds, so they may differ by
  // one even when they agree. Two seconds leave room for a slow machine.
  EXPECT_LE(std::llabs(now - tv.tv_sec), 2);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

TEST(GetTimeOfDay, TimeZoneBiases) {
  // Oracle: date +%z of a January and a July day in each zone.
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Sydney"};
  const char* old = getenv("TZ");
  // The text is copied because setenv below may change or move what getenv pointed to. Afterwards
  // old only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  for (const char* zone : zones) {
    std::string year = Shell("date +%Y");
    // The line feed has to go, since the month and day are appended directly to the year in the
    // next command.
    year.erase(year.find_last_not_of('\n') + 1);
    // Turns the +hhmm text of date into minutes east of UTC: "+0530" gives 5 * 60 + 30 = 330,
    // "-0500" gives -300. The sign is taken apart first so that it covers the minutes too. Output
    // too short to hold an offset counts as 0.
    auto offsetMinutes = [&](const char* date) {
      std::string z = Shell(std::string("TZ=") + zone + " date -d '" + year + date + " 12:00 UTC' +%z");
      if (z.size() < 5) return 0;
      int sign = z[0] == '-' ? -1 : 1;
      return sign * (std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2)));
    };
    int jan = offsetMinutes("-01-15");
    int jul = offsetMinutes("-07-15");
    // An unknown zone name is treated as UTC by date, so an offset of 0 in both months for any
    // zone but UTC means the zone files are not installed.
    if (jan == 0 && jul == 0 && std::string(zone) != "UTC") GTEST_SKIP() << "no time-zone data";
    setenv("TZ", zone, 1);
    NtTimezone tz{99, 99};
    EXPECT_EQ(nt_gettimeofday(nullptr, &tz), 0);
    // Standard time is the smaller offset east (daylight saving adds).
    int standard = std::min(jan, jul);
    // Taking the larger offset instead of the July one makes the rule hold on both halves of the
    // globe. Sydney has 660 in January and 600 in July: Bias is -600 and DaylightBias -60. Kolkata
    // has 330 twice, so its DaylightBias is 0.
    int daylight = std::max(jan, jul);
    EXPECT_EQ(tz.Bias, -standard) << zone;
    EXPECT_EQ(tz.DaylightBias, -(daylight - standard)) << zone;
  }
  // A TZ that was not set must be removed again, because an empty TZ is a different setting. tzset
  // then makes the C library take the restored zone over.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(GetPpid, IsTheParentProcess) {
  EXPECT_EQ(nt_getppid(), static_cast<int>(getppid()));
}

// ---------------------------------------------------------------------------------------------------
// nt_sleep_ms with a scripted clock: the worked example of 100 ms woken at 30 and 50 ms.

std::vector<NtDWORD> g_sleeps;
// The first reading is the start of the sleep; each later one is taken after a wake-up.
std::vector<int64_t> g_clock;  // readings handed out in turn
std::vector<int> g_sleepResults;
size_t g_clockNext = 0;
size_t g_resultNext = 0;

// Records the requested time and returns at once with the next scripted result. When the script
// has run out it returns 0, a sleep that lasted its full time, so the loop under test ends.
int ScriptedSleep(NtDWORD ms) {
  g_sleeps.push_back(ms);
  return g_resultNext < g_sleepResults.size() ? g_sleepResults[g_resultNext++] : 0;
}
// Repeats the last reading once the script has run out. The list must hold at least one reading,
// as back() of an empty vector is undefined.
int64_t ScriptedNow() {
  return g_clockNext < g_clock.size() ? g_clock[g_clockNext++] : g_clock.back();
}

// Rewinds both scripts and clears the record, so one test can run several scripts in a row. The
// caller takes the hooks out again with nullptr when it is done.
void Script(std::vector<int64_t> clock, std::vector<int> results) {
  g_sleeps.clear();
  g_clock = std::move(clock);
  g_sleepResults = std::move(results);
  g_clockNext = g_resultNext = 0;
  NtSleepHooks hooks{ScriptedSleep, ScriptedNow};
  nt_sleep_set_hooks_for_tests(&hooks);
}

// The rest is always reckoned from the start: after the reading 1030 it is 100 - 30 = 70, after
// 1050 it is 100 - 50 = 50. The third sleep reports 0, and that becomes the result.
TEST(SleepMs, SleepsOnForTheRestAfterWakeUps) {
  Script({1000, 1030, 1050}, {NT_WAIT_IO_COMPLETION, NT_WAIT_IO_COMPLETION, 0});
  EXPECT_EQ(nt_sleep_ms(100), 0);
  EXPECT_EQ(g_sleeps, (std::vector<NtDWORD>{100, 70, 50}));
  nt_sleep_set_hooks_for_tests(nullptr);
}

// At 1101 the elapsed 101 ms exceed the 100 asked for, so the call ends with the time-out code and
// without another sleep.
TEST(SleepMs, WokenAfterTheTimeIsOver) {
  Script({1000, 1101}, {NT_WAIT_IO_COMPLETION});
  EXPECT_EQ(nt_sleep_ms(100), NT_WAIT_TIMEOUT);
  EXPECT_EQ(g_sleeps, (std::vector<NtDWORD>{100}));
  Script({1000, 1100}, {NT_WAIT_IO_COMPLETION, 0});  // exactly used up: not over, sleeps 0 more
  EXPECT_EQ(nt_sleep_ms(100), 0);
  EXPECT_EQ(g_sleeps, (std::vector<NtDWORD>{100, 0}));
  nt_sleep_set_hooks_for_tests(nullptr);
}

TEST(SleepMs, RealSleepReturnsZero) {
  EXPECT_EQ(nt_sleep_ms(1), 0);
}

// An empty handler is needed. With SIG_IGN the signal would be discarded and would not interrupt
// the sleep at all.
void IgnoreSignal(int) {}

TEST(SleepMs, SignalDoesNotCutTheSleepShort) {
  // A handler without SA_RESTART makes the sleep return early with EINTR; it must sleep on.
  struct sigaction action;
  struct sigaction old;
  memset(&action, 0, sizeof action);
  action.sa_handler = IgnoreSignal;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  // Taken here and not inside the lambda, where pthread_self would name the waker thread and the
  // sleep would go undisturbed.
  pthread_t sleeper = pthread_self();
  std::thread waker([sleeper] {
    // The five signals come about 20 ms apart, so they normally fall into the first third of the
    // 300 ms sleep.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  auto start = std::chrono::steady_clock::now();
  int rc = nt_sleep_ms(300);
  auto slept = std::chrono::steady_clock::now() - start;
  // The join must come before the old action is restored: by default SIGUSR1 ends the process, so
  // no signal may still be on its way.
  waker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  // The rest after each wake-up is counted in whole milliseconds from a start read in whole
  // milliseconds, so the total may fall short by less than one millisecond.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(slept).count(), 299000);
}

// ---------------------------------------------------------------------------------------------------
// The lazily bound functions.

int g_opens = 0;
// Counts of the calls to the fake loader below. They show when a library is opened, searched or
// released, which the results of the bound functions alone do not tell.
int g_lookups = 0;
int g_closes = 0;
std::map<std::string, void*> g_exports;  // "dll!function" -> address
// Only its address is used, as a library handle that is not null. Its value is never read.
int g_fakeLibrary;

// A library exists when g_exports holds at least one key that begins with its name and "!". The
// attempt is counted before the search, so a failed open counts as well.
void* CountingOpen(const char* dll) {
  ++g_opens;
  for (auto& [key, value] : g_exports)
    if (key.rfind(std::string(dll) + "!", 0) == 0) return &g_fakeLibrary;
  return nullptr;
}
// Compares only the part of the key after "!" and ignores the handle. That is enough because each
// test plants the functions of one library at a time.
void* CountingLookup(void*, const char* name) {
  ++g_lookups;
  for (auto& [key, value] : g_exports)
    if (key.substr(key.find('!') + 1) == name) return value;
  return nullptr;
}
void CountingClose(void*) {
  ++g_closes;
}

// Returns 7 for equal pointers instead of the usual 1, so a test can see that the answer came from
// here: the built-in fallback gives 0.
NtBOOL FakeEqualSid(NtPSID a, NtPSID b) {
  return a == b ? 7 : 0;
}

class LazyTable : public ::testing::Test {
 protected:
  // Puts the counting loader in place and unbinds the table, so each test starts with slots that
  // still have to look their function up. With g_exports empty, no library can be opened until the
  // test plants one.
  void SetUp() override {
    g_opens = g_lookups = g_closes = 0;
    g_exports.clear();
    NtLazyLoader loader{CountingOpen, CountingLookup, CountingClose};
    NtLazySetLoader(&loader);
    NtLazyResetForTests();
  }
  // Slots may still point at the fakes. Going back to the default loader and unbinding them keeps
  // later users of the table from calling into this test.
  void TearDown() override {
    NtLazySetLoader(nullptr);
    NtLazyResetForTests();
  }
};

TEST_F(LazyTable, FoundFunctionIsBoundOnce) {
  g_exports["advapi32.dll!EqualSid"] = reinterpret_cast<void*>(FakeEqualSid);
  int x;
  // The first call goes through the unbound slot: it opens the library, finds the function, stores
  // it in the slot and passes the arguments on. Later calls skip all of that, which is why one
  // open is counted for both.
  EXPECT_EQ(NtLazyImportTable.EqualSid(&x, &x), 7);
  EXPECT_EQ(NtLazyImportTable.EqualSid, &FakeEqualSid);  // the slot now names the function itself
  EXPECT_EQ(NtLazyImportTable.EqualSid(&x, nullptr), 0);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_closes, 0);  // the library stays loaded
}

TEST_F(LazyTable, LibraryWithoutTheFunctionIsReleasedAndNeverLoadedAgain) {
  // The library can be opened, since it exports something, but does not have the function asked
  // for. That leads to one open, one failed look-up, one close, and then the fallback's answer.
  g_exports["pdh.dll!SomethingElse"] = reinterpret_cast<void*>(FakeEqualSid);
  void* query = nullptr;
  EXPECT_EQ(NtLazyImportTable.PdhOpenQuery(nullptr, 0, &query), 50);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_lookups, 1);
  EXPECT_EQ(g_closes, 1);
  // The fallback itself was bound by the first call, so this one reaches it without the loader.
  EXPECT_EQ(NtLazyImportTable.PdhOpenQuery(nullptr, 0, &query), 50);
  EXPECT_EQ(g_opens, 1);  // no second look-up
}

TEST_F(LazyTable, FallbackTable) {
  int x = 0;
  NtDWORD count = 99;
  NtSYSTEM_INFO info{};
  EXPECT_EQ(NtLazyImportTable.EqualSid(&x, &x), 0);
  EXPECT_EQ(NtLazyImportTable.GetLengthSid(&x), 0u);
  EXPECT_EQ(NtLazyImportTable.FreeSid(&x), nullptr);
  EXPECT_EQ(NtLazyImportTable.SetSecurityInfo(nullptr, 1, 4, nullptr, nullptr, nullptr, nullptr), 50u);
  EXPECT_EQ(NtLazyImportTable.SetEntriesInAclA(0, nullptr, nullptr, nullptr), 50u);
  NtLazyImportTable.BuildExplicitAccessWithNameA(nullptr, nullptr, 0, 0, 0);  // does nothing
  EXPECT_EQ(NtLazyImportTable.NetShareGetInfo(nullptr, nullptr, 2, nullptr), 2310u);
  EXPECT_EQ(NtLazyImportTable.EnumProcesses(nullptr, 0, nullptr), 0);
  EXPECT_EQ(NtLazyImportTable.PdhCollectQueryData(nullptr), 50);
  EXPECT_EQ(NtLazyImportTable.GlobalMemoryStatusEx(nullptr), 50);
  EXPECT_EQ(NtLazyImportTable.CreateJobObjectA(nullptr, "job"), nullptr);
  // Cleared first, so that the 1 read afterwards must come from this call and not from an earlier
  // one. The same is done again before the next function.
  PlatSetLastError(0);
  EXPECT_EQ(NtLazyImportTable.GetMaximumProcessorCount(0), 0u);
  EXPECT_EQ(PlatGetLastError(), 1);  // ERROR_INVALID_FUNCTION
  PlatSetLastError(0);
  NtULONG node = 5;
  EXPECT_EQ(NtLazyImportTable.GetNumaHighestNodeNumber(&node), 0);
  EXPECT_EQ(PlatGetLastError(), 1);
  NtLazyImportTable.DeleteProcThreadAttributeList(nullptr);
  // The fallback reports failure, yet still sets the count to 0, which the start value of 99 makes
  // visible. The call with a null pointer two lines on must be tolerated too.
  EXPECT_EQ(NtLazyImportTable.GetProcessHandleCount(nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(NtLazyImportTable.GetProcessHandleCount(nullptr, nullptr), 0);
  NtLazyImportTable.GetNativeSystemInfo(&info);  // filled by GetSystemInfo
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<NtDWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info.dwPageSize, static_cast<NtDWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(NtLazyImportTable.NT_CleanAddressSpace(0), 50u);
  EXPECT_EQ(NtLazyImportTable.SfcIsFileProtected(nullptr, nullptr), 0);
  EXPECT_EQ(NtLazyImportTable.GetAdaptersInfo(nullptr, nullptr), 0u);
  EXPECT_STREQ(NtLazyImportTable.gai_strerror(11001), "No such host is known. ");
}

// Passing nullptr installs the default loader in place of the counting one. The reset after it
// matters, because a slot that is already bound would not ask the new loader.
TEST_F(LazyTable, DefaultLoaderLoadsNothing) {
  NtLazySetLoader(nullptr);
  NtLazyResetForTests();
  int x;
  EXPECT_EQ(NtLazyImportTable.EqualSid(&x, &x), 0);
  EXPECT_EQ(NtLazyImportTable.PdhCloseQuery(nullptr), 50);
}

// Copies the address out instead of casting the pointer, which avoids alignment and aliasing
// trouble. It must be given an IPv4 entry, as the family is not checked.
struct sockaddr_in FirstV4(const struct addrinfo* r) {
  struct sockaddr_in sin;
  memcpy(&sin, r->ai_addr, sizeof sin);
  return sin;
}

// The bound name lookup: one set of three from one source, so that a list always reaches the free
// of the lookup that made it (under the address sanitizer a mix-up is a reported fault).
int g_fakeGets = 0, g_fakeFrees = 0;
// Builds its list with the built-in lookup, so FakeFreeaddrinfo can release it in the built-in
// way. The counter proves that the call came through the library's entry.
int FakeGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  ++g_fakeGets;
  return nt_getaddrinfo(node, service, hints, res);
}
// Present to complete the set of three. The tests compare its address and do not call it.
int FakeGetnameinfo(const struct sockaddr*, socklen_t, char*, NtDWORD, char*, NtDWORD, int) {
  return 11001;
}
void FakeFreeaddrinfo(struct addrinfo* list) {
  ++g_fakeFrees;
  nt_freeaddrinfo_block(list);
}

class BoundLookup : public LazyTable {
 protected:
  void SetUp() override {
    LazyTable::SetUp();
    g_fakeGets = g_fakeFrees = 0;
  }
  // The lookup has its own binding apart from the lazy table and needs its own reset. It is set
  // back to the system's functions before the base class takes the fake loader away.
  void TearDown() override {
    NtAddrinfoResetForTests(true);
    LazyTable::TearDown();
  }
  // One lookup of 127.0.0.1 port 80 through the bound set, freed through nt_freeaddrinfo.
  static void LookUpAndFree() {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // A numeric host needs no name server, so the lookup gives the same answer on a machine
    // without a network.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    // The set is handed out as one general function pointer type. It must be cast back to the true
    // type before the call, since calling through a wrong type is undefined.
    auto get = reinterpret_cast<NtGetaddrinfoFunc>(nt_addrinfo_function(NT_ADDRINFO_GETADDRINFO));
    ASSERT_EQ(get("127.0.0.1", "80", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(FirstV4(res).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(FirstV4(res).sin_port), 80);
    nt_freeaddrinfo(res);
  }
};

TEST_F(BoundLookup, EachSourceGivesItsOwnThreeFunctions) {
  const struct {
    // When true, the system's own functions are taken and no library is asked, even though this
    // row exports a full set. When false, the library comes first and the built-in set after it.
    bool system;
    std::vector<const char*> exported;  // of "wship6.dll"
    const char* source;
    NtAddrinfoEntry get, name, release;
  } cases[] = {
      {true,
       {"getaddrinfo", "getnameinfo", "freeaddrinfo"},
       "system",
       reinterpret_cast<NtAddrinfoEntry>(static_cast<NtGetaddrinfoFunc>(::getaddrinfo)),
       reinterpret_cast<NtAddrinfoEntry>(static_cast<NtGetnameinfoFunc>(::getnameinfo)),
       reinterpret_cast<NtAddrinfoEntry>(static_cast<NtFreeaddrinfoFunc>(::freeaddrinfo))},
      {false,
       {"getaddrinfo", "getnameinfo", "freeaddrinfo"},
       "wship6.dll",
       reinterpret_cast<NtAddrinfoEntry>(FakeGetaddrinfo),
       reinterpret_cast<NtAddrinfoEntry>(FakeGetnameinfo),
       reinterpret_cast<NtAddrinfoEntry>(FakeFreeaddrinfo)},
      // Without its free the library's lookup is not taken: the built-in set is.
      {false,
       {"getaddrinfo", "getnameinfo"},
       "built-in",
       reinterpret_cast<NtAddrinfoEntry>(nt_getaddrinfo),
       reinterpret_cast<NtAddrinfoEntry>(nt_getnameinfo),
       reinterpret_cast<NtAddrinfoEntry>(nt_freeaddrinfo_block)},
      {false,
       {},
       "built-in",
       reinterpret_cast<NtAddrinfoEntry>(nt_getaddrinfo),
       reinterpret_cast<NtAddrinfoEntry>(nt_getnameinfo),
       reinterpret_cast<NtAddrinfoEntry>(nt_freeaddrinfo_block)},
  };
  const std::map<std::string, void*> fakes = {{"getaddrinfo", reinterpret_cast<void*>(FakeGetaddrinfo)},
                                              {"getnameinfo", reinterpret_cast<void*>(FakeGetnameinfo)},
                                              {"freeaddrinfo", reinterpret_cast<void*>(FakeFreeaddrinfo)}};
  for (const auto& c : cases) {
    g_exports.clear();
    g_opens = g_closes = g_fakeGets = g_fakeFrees = 0;
    for (const char* name : c.exported) g_exports[std::string("wship6.dll!") + name] = fakes.at(name);
    // Drops the binding of the previous row. It comes after the exports are planted, so the next
    // question about the source sees the library of this row.
    NtAddrinfoResetForTests(c.system);
    EXPECT_STREQ(nt_addrinfo_source(), c.source);
    EXPECT_EQ(nt_addrinfo_function(NT_ADDRINFO_GETADDRINFO), c.get) << c.source;
    EXPECT_EQ(nt_addrinfo_function(NT_ADDRINFO_GETNAMEINFO), c.name) << c.source;
    EXPECT_EQ(nt_addrinfo_function(NT_ADDRINFO_FREEADDRINFO), c.release) << c.source;
    // The valid indexes are those of the three functions. One past the end and one below the start
    // both give null.
    EXPECT_EQ(nt_addrinfo_function(3), nullptr);
    EXPECT_EQ(nt_addrinfo_function(-1), nullptr);
    LookUpAndFree();
    const bool library = std::string(c.source) == "wship6.dll";
    EXPECT_EQ(g_fakeGets, library ? 1 : 0) << c.source;
    EXPECT_EQ(g_fakeFrees, library ? 1 : 0) << c.source;
    // Bound once: the library is asked once, and kept only when it gave all three.
    LookUpAndFree();
    EXPECT_EQ(g_opens, c.system ? 0 : 1) << c.source;
    // A close is expected in the third row only: that library was opened but lacks its free
    // function. In the second row it is kept, in the fourth the open failed and there is nothing
    // to close, and in the first it was never opened.
    EXPECT_EQ(g_closes, !c.system && !library && !c.exported.empty() ? 1 : 0) << c.source;
  }
  nt_freeaddrinfo(nullptr);  // nothing to free
}

TEST_F(LazyTable, PreciseClockIsBoundDirectly) {
  NtFILETIME ft{};
  NtLazyImportTable.GetSystemTimePreciseAsFileTime(&ft);
  // This slot also starts unbound and is replaced on its first call, but with a function of our
  // own, so the loader is not involved.
  EXPECT_EQ(NtLazyImportTable.GetSystemTimePreciseAsFileTime, &nt_GetSystemTimePreciseAsFileTime);
  EXPECT_EQ(g_opens, 0);  // no library was looked for
  uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_GT(value, NT_FILETIME_UNIX_EPOCH);
}

// ---------------------------------------------------------------------------------------------------
// Socket-side helpers and the built-in name lookup.

TEST(QosInit, TakesTheNotWantedRoad) {
  EXPECT_EQ(nt_qos_init(), 0);
  EXPECT_EQ(nt_qos_done, 1);
  EXPECT_EQ(nt_qos_tcp_proto, nullptr);
  EXPECT_EQ(nt_qos_udp_proto, nullptr);
  // A second call, after the done flag is set, must give the same answer as the first.
  EXPECT_EQ(nt_qos_init(), 0);
}

// Names under .invalid are reserved and do not resolve. A failed lookup and a null name both count
// as not local, so the caller gets no separate error.
TEST(IsLocalAddress, LoopbackYesDocumentationNetNo) {
  EXPECT_EQ(nt_is_local_address("127.0.0.1"), 1);
  EXPECT_EQ(nt_is_local_address("198.51.100.77"), 0);
  EXPECT_EQ(nt_is_local_address("no-such-host.invalid"), 0);
  EXPECT_EQ(nt_is_local_address(nullptr), 0);
}


TEST(BuiltinResolver, NoNodeTable) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  struct addrinfo* res = nullptr;
  // Without a node the passive flag decides the address: the wildcard for a socket that will
  // listen, loopback for one that will connect, as the second lookup shows.
  hints.ai_flags = AI_PASSIVE;
  ASSERT_EQ(nt_getaddrinfo(nullptr, "80", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_next, nullptr);
  EXPECT_EQ(FirstV4(res).sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(FirstV4(res).sin_port), 80);
  EXPECT_EQ(res->ai_protocol, 0);
  // The list came straight from the built-in lookup, so it goes back to the built-in free.
  // nt_freeaddrinfo would hand it to whichever set is bound at the moment.
  nt_freeaddrinfo_block(res);

  hints.ai_flags = 0;
  ASSERT_EQ(nt_getaddrinfo(nullptr, "65000", &hints, &res), 0);
  EXPECT_EQ(FirstV4(res).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(res->ai_socktype, 0);
  nt_freeaddrinfo_block(res);

  // A canonical name cannot be asked for without a node. The two calls after the next line fail
  // differently: having neither node nor service, or a port of 65536, one above the largest,
  // counts as not found.
  hints.ai_flags = AI_CANONNAME;
  EXPECT_EQ(nt_getaddrinfo(nullptr, "80", &hints, &res), NT_WSAEINVAL);
  EXPECT_EQ(nt_getaddrinfo(nullptr, nullptr, nullptr, &res), NT_WSAHOST_NOT_FOUND);
  EXPECT_EQ(nt_getaddrinfo(nullptr, "65536", nullptr, &res), NT_WSAHOST_NOT_FOUND);
  // The flag is cleared so that the last refusal can come only from ai_addrlen, which must be zero
  // in hints.
  hints.ai_flags = 0;
  hints.ai_addrlen = 16;
  EXPECT_EQ(nt_getaddrinfo(nullptr, "80", &hints, &res), NT_WSAEINVAL);
}

TEST(BuiltinResolver, NumericHostTable) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
  struct addrinfo* res = nullptr;
  ASSERT_EQ(nt_getaddrinfo("10.1.2.3", "8080", &hints, &res), 0);
  EXPECT_EQ(FirstV4(res).sin_addr.s_addr, inet_addr("10.1.2.3"));
  // The canonical-name flag is not carried into the result, while the numeric-host flag is. The
  // name itself has the service appended after a colon.
  EXPECT_EQ(res->ai_flags, AI_NUMERICHOST);
  EXPECT_STREQ(res->ai_canonname, "10.1.2.3:8080");
  nt_freeaddrinfo_block(res);
  // In turn: an IPv6 address, a part above 255, three parts instead of four, letters, and an empty
  // part. With the numeric flag set there is no fall-back to a name lookup.
  for (const char* bad : {"::1", "256.1.1.1", "1.2.3", "a.b.c.d", "1..2.3"})
    EXPECT_EQ(nt_getaddrinfo(bad, nullptr, &hints, &res), NT_WSAHOST_NOT_FOUND) << bad;
}

TEST(BuiltinResolver, NamedHostAndService) {
  struct addrinfo* res = nullptr;
  int rc = nt_getaddrinfo("localhost", "http", nullptr, &res);
  if (rc == NT_WSAHOST_NOT_FOUND) GTEST_SKIP() << "no services or hosts database";
  ASSERT_EQ(rc, 0);
  bool loop = false;
  for (auto* r = res; r; r = r->ai_next) {
    // One loopback entry among the results is enough, as the hosts database may list others. Port
    // and socket type, in contrast, must be right in every entry.
    loop |= FirstV4(r).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(FirstV4(r).sin_port), 80);
    EXPECT_EQ(r->ai_socktype, SOCK_STREAM);
  }
  EXPECT_TRUE(loop);
  nt_freeaddrinfo_block(res);
}

TEST(BuiltinResolver, ReverseLookupTable) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(80);
  sin.sin_addr.s_addr = inet_addr("127.0.0.1");
  char host[64];
  char service[16];
  auto* sa = reinterpret_cast<struct sockaddr*>(&sin);
  ASSERT_EQ(nt_getnameinfo(sa, sizeof sin, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(service, "80");
  // The text would fit, as it takes 10 bytes with its terminator, but 15 are still refused: the
  // longest dotted address takes 16. Likewise 5 bytes are too few for the service, since "65535"
  // needs 6.
  EXPECT_EQ(nt_getnameinfo(sa, sizeof sin, host, 15, nullptr, 0, NI_NUMERICHOST), NT_WSA_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nt_getnameinfo(sa, sizeof sin, nullptr, 0, service, 5, NI_NUMERICSERV), NT_WSA_NOT_ENOUGH_MEMORY);

  struct sockaddr_in6 sin6;
  memset(&sin6, 0, sizeof sin6);
  sin6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr), 1);
  ASSERT_EQ(nt_getnameinfo(reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6, host, sizeof host, nullptr, 0, 0),
            0);
  struct in6_addr back;
  // Compared as bytes and not as text, because one IPv6 address can be written in several ways and
  // the short form is not promised.
  ASSERT_EQ(inet_pton(AF_INET6, host, &back), 1) << host;  // the eight groups parse back
  EXPECT_EQ(memcmp(&back, &sin6.sin6_addr, 16), 0);
  // Eight groups of four digits with their colons take 40 bytes including the terminator, yet 45
  // are refused. The 64 bytes of the buffer pass above.
  EXPECT_EQ(nt_getnameinfo(reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6, host, 45, nullptr, 0, 0),
            NT_WSA_NOT_ENOUGH_MEMORY);
  // This flag demands a real name. IPv6 addresses are otherwise given in numbers, even without the
  // numeric flag, so here the call has to fail despite ample room.
  EXPECT_EQ(nt_getnameinfo(reinterpret_cast<struct sockaddr*>(&sin6), sizeof sin6, host, 64, nullptr, 0, NI_NAMEREQD),
            NT_WSAHOST_NOT_FOUND);
}

TEST(BuiltinResolver, ErrorTexts) {
  // A code without a text of its own, here 12345, gets the same text as 0, so the caller always
  // has something to print.
  std::map<int, std::string> texts = {
      {8, "Not enough storage is available to process this command. "},
      {10022, "An invalid argument was supplied. "},
      {11001, "No such host is known. "},
      {11003, "A non-recoverable error occurred during a database lookup. "},
      {0, "The operation completed successfully. "},
      {12345, "The operation completed successfully. "},
  };
  for (auto& [code, text] : texts) EXPECT_EQ(std::string(nt_gai_strerror(code)), text) << code;
  for (int code : {8, 10022, 10044, 10047, 10109, 11001, 11002, 11003}) {
    std::string t = nt_gai_strerror(code);
    // The closing blank is part of each text, also for the codes whose wording is not compared
    // above. back() also needs a text that is not empty.
    EXPECT_EQ(t.back(), ' ') << code;
  }
}

TEST(Ipv4Only, ReadsTheSwitch) {
  // Cached on first call: only check the value is one of the two.
  int v = ni_ipv4_only();
  EXPECT_TRUE(v == 0 || v == 1);
  EXPECT_EQ(ni_ipv4_only(), v);
}

}  // namespace
