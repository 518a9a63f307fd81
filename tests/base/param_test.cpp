// Profile parameters: defaults, profile files, references, environment, formulas, statistics and the
// value checks. Each test starts the service afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cat.h"
#include "qovparam.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Gives each test a clean environment and its own directory for profile files. The usual course is
// to write the profiles, fill a QovParamTestSetup, call Start, and then check values with Value
// and messages in the text that Start returned. The parameter service is one per process, so it is
// reset before each start and again after the test.
class Param : public ::testing::Test {
 protected:
  // Variables set in the shell that runs the tests would change defaults, so they are removed
  // first. The assertion stops a test that has no directory to write to.
  void SetUp() override {
    unsetenv("QOVSYSTEM");
    unsetenv("QOVPARAM600");
    unsetenv("QOVPARAMMSID");
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Path();
  }
  void TearDown() override {
    qovparam_reset_for_tests(nullptr);
    unsetenv("QOVSYSTEM");
    unsetenv("QOVPARAM600");
    unsetenv("QOVPARAMMSID");
    unsetenv("QOVPARAM_TEST_ENV");
  }
  // Binary mode keeps the carriage returns and the byte order mark of the test profiles as they
  // are. The temporary stream is closed at the end of the statement, so the file is complete
  // before the service reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Starts the service; returns what it printed on standard error.
  std::string Start(const QovParamTestSetup* setup) {
    // The order matters: the reset drops the values of an earlier start and takes the new setup,
    // and the capture must be running before qovparam_init prints its complaints.
    qovparam_reset_for_tests(setup);
    CaptureStderr();
    qovparam_init();
    return GetCapturedStderr();
  }
  // A missing parameter becomes "<null>", which keeps it apart from one that exists with an empty
  // value and avoids building a string from a null pointer.
  std::string Value(const char* name) {
    const char* v = qovparam_get_value(name);
    return v != nullptr ? v : "<null>";
  }
  qovtest::TempDir tmp_{"qovparam_"};
  fs::path dir_;
};

TEST_F(Param, NoProfileNoEnvironment) {
  std::string err = Start(nullptr);
  EXPECT_NE(err.find("qovparam: qovargv(argc, argv) has not been called!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("qovparam(1c): No Profile used.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("qovparam: QOVSYSTEMNAME neither in Profile nor in Commandline\n"), std::string::npos);
  EXPECT_NE(err.find("qovparam: parameter \"QOVSYSTEMNAME\" empty.\n"), std::string::npos);
  EXPECT_EQ(Value("QOVSYSTEM"), "00");
  EXPECT_EQ(Value("INSTANCE_NAME"), "QOV00");
  EXPECT_EQ(Value("no/such/parameter"), "<null>");
  EXPECT_EQ(qovparam_get_value(nullptr), nullptr);
  // The service's own machine value: the real memory in MB, as /proc/meminfo says (kB).
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kb = 0;
  // MemTotal is the first line of the file, so the first two words are the key and the number. The
  // assertion guards that assumption.
  meminfo >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  // The number in kB is divided down to whole MB, and the service may round differently, hence the
  // tolerance of 1.
  EXPECT_NEAR(std::stoll(Value("PHYS_MEMSIZE")), kb / 1024, 1);
  EXPECT_GE(std::stoi(Value("CPU_CORES")), 1);
  EXPECT_EQ(Value("ssl/client_ciphersuites"), Value("ssl/ciphersuites"));
  // The system name is empty here, so nothing stands between the two slashes. With a name such as
  // QV1 it would fill that gap.
  EXPECT_EQ(Value("DIR_PROFILE"), "/usr/qov//SYS/profile");
}

TEST_F(Param, SystemNumberFromTheEnvironment) {
  setenv("QOVSYSTEM", "07", 1);
  Start(nullptr);
  EXPECT_EQ(Value("QOVSYSTEM"), "07");
  EXPECT_EQ(Value("INSTANCE_NAME"), "QOV07");
  // A malformed number is rejected as a whole: the result is the default "00", not "7" and not the
  // "07" of the start before.
  setenv("QOVSYSTEM", "7x", 1);
  std::string err = Start(nullptr);
  EXPECT_NE(err.find("qovparam(9): environment variable $QOVSYSTEM format error.\n"), std::string::npos) << err;
  EXPECT_EQ(Value("QOVSYSTEM"), "00");
}

TEST_F(Param, LayoutSwitches) {
  setenv("QOVPARAM600", "1", 1);
  Start(nullptr);
  EXPECT_EQ(Value("DIR_EXECUTABLE"), "/usr/qov//SYS/exe/uc/linuxx86_64");
  unsetenv("QOVPARAM600");
  Start(nullptr);
  EXPECT_EQ(Value("DIR_EXECUTABLE"), "/usr/qov//SYS/exe/run");
  // Read without the C++ escapes this is three backslashes, qovmnt and one more: the host between
  // the second and the third is empty. The last start of this test fills it with "gh" and adds the
  // system name.
  EXPECT_EQ(Value("DIR_QOVMNT"), "\\\\\\qovmnt\\");
  setenv("QOVPARAMMSID", "1", 1);
  QovParamTestSetup setup;
  // These stand for assignments on the command line, so neither value needs a profile file.
  setup.assignments = {{"QOVSYSTEMNAME", "QV1"}, {"QOVGLOBALHOST", "gh"}};
  Start(&setup);
  EXPECT_EQ(Value("DIR_QOVMNT"), "\\\\gh\\qovmntQV1\\");
}

TEST_F(Param, ProfilesReferencesAndFormulas) {
  // Each line tries one rule of the reader: a comment, a line without "=", blanks around "=", a
  // carriage return before the line feed, references to names defined further down, a broken
  // reference, formulas good and bad, and a last line without a line feed.
  Write("DEFAULT.PFL",
        "#comment=1\n"
        "lonely\n"
        "a=1\n"
        "b = 2 \n"
        "c=x\r\n"
        "QOVSYSTEMNAME = QV1\n"
        "chainA=$(chainB)/a\n"
        "chainB=$(chainC)/b\n"
        "chainC=c\n"
        "self=$(self)x\n"
        "unknown=$(nope)y\n"
        "open=$(chainC\n"
        "env=%(QOVPARAM_TEST_ENV)!\n"
        "mem=($(PHYS_MEMSIZE) * 1.5)\n"
        "third=(1/3)\n"
        "half=(2.5)\n"
        "neghalf=(-2.5)\n"
        "divzero=(1/0)\n"
        "bad=(1+)\n"
        "sys=$$-x\n"
        "x=1");
  // The file starts with a UTF-8 byte order mark. If it were not skipped it would become part of
  // the first name, and b would keep the 2 of the default profile.
  Write("INST.PFL",
        "\xEF\xBB\xBF"
        "b=22\nQOVSYSTEM=42\nPHYS_MEMSIZE=50%\nCPU_CORES=50%\n");
  setenv("QOVPARAM_TEST_ENV", "from env", 1);
  QovParamTestSetup setup;
  setup.physMemMB = 16384;
  setup.cpuCores = 8;
  setup.profile = (dir_ / "INST.PFL").string();
  std::string err = Start(&setup);

  EXPECT_EQ(err.find("No Profile used"), std::string::npos) << err;
  EXPECT_EQ(Value("a"), "1");
  EXPECT_EQ(Value("b"), "22");  // the instance profile wins
  EXPECT_EQ(Value("c"), "x");
  EXPECT_EQ(Value("x"), "1");  // a last line without line feed
  EXPECT_EQ(Value("#comment"), "<null>");
  EXPECT_EQ(Value("lonely"), "<null>");
  EXPECT_EQ(Value("QOVSYSTEMNAME"), "QV1");
  EXPECT_EQ(Value("QOVSYSTEM"), "42");
  EXPECT_EQ(Value("sys"), "42-x");
  EXPECT_EQ(Value("INSTANCE_NAME"), "QOV42");
  EXPECT_EQ(Value("DIR_INSTALL"), "/usr/qov/QV1/SYS");
  // A percentage is taken of the machine's own value: 50% of 16384 MB is 8192, and 50% of 8 cores
  // is 4. Formulas see the result, so mem is 8192 * 1.5 = 12288.
  EXPECT_EQ(Value("PHYS_MEMSIZE"), "8192");
  EXPECT_EQ(Value("CPU_CORES"), "4");
  // chainA refers to chainB and that to chainC, each defined after its use. The references are
  // therefore resolved when the files have been read, from the inside out: c, c/b, c/b/a.
  EXPECT_EQ(Value("chainA"), "c/b/a");
  EXPECT_EQ(Value("env"), "from env!");
  EXPECT_EQ(Value("mem"), "12288");
  EXPECT_EQ(Value("em/max_size_MB"), "12288");
  // Formula results are rounded to the nearest whole number, and halves go away from zero: a third
  // gives 0, 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(Value("third"), "0");
  EXPECT_EQ(Value("half"), "3");
  EXPECT_EQ(Value("neghalf"), "-3");

  // A reference or formula that cannot be worked out leaves the text as it was written, and the
  // message names the parameter. The start itself goes on.
  EXPECT_EQ(Value("self"), "$(self)x");
  EXPECT_NE(err.find("qovparam(13): self = $(self)x recursive.\n"), std::string::npos) << err;
  EXPECT_EQ(Value("unknown"), "$(nope)y");
  EXPECT_NE(err.find("qovparam(14): nope (ref.by unknown) missing.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("qovparam(15): open: ')' missing.\n"), std::string::npos) << err;
  EXPECT_EQ(Value("divzero"), "(1/0)");
  EXPECT_NE(err.find("Ingnoring invalid formula result: divzero=(1/0)\n"), std::string::npos) << err;
  EXPECT_EQ(Value("bad"), "(1+)");
  EXPECT_NE(err.find("Ingnoring invalid formula: bad=(1+)\n"), std::string::npos) << err;

  QovParamItem* item = qovparam_get_item("a");
  ASSERT_NE(item, nullptr);
  // The first default slot of a parameter that is not in the built-in table holds this marker
  // instead of a default. The origin then says which file gave the value: 1 for the default
  // profile, 2 for the instance profile.
  EXPECT_STREQ(item->slot[QP_D0], "[not_in_qovparam.c]");
  EXPECT_EQ(item->origin, 1);
  EXPECT_EQ(qovparam_get_item("b")->origin, 2);
  // Of the 21 lines in the default profile the comment and the line without "=" do not count,
  // which leaves 19. The instance profile has 4.
  EXPECT_EQ(Value("__QOVPROFILE_n_DEFAULT"), "00019");
  EXPECT_EQ(Value("__QOVPROFILE_n_PF_FILE"), "00004");
}

TEST_F(Param, LookupStatistics) {
  Start(nullptr);
  // The statistics values are buffers the service keeps current.
  const char* last = qovparam_get_value("__QOVPROFILE_CALL_LAST_NAME");
  ASSERT_NE(last, nullptr);
  qovparam_get_value("a/name");
  qovparam_get_value("$(not counted)");
  // Read through the pointer fetched earlier, without a new lookup that would change the record.
  // The name beginning with "$(" left no trace, so the one before it is still the last.
  EXPECT_STREQ(last, "a/name");
  // Two counted lookups before this one, and this one.
  EXPECT_EQ(Value("__QOVPROFILE_CALLS"), "00003");
  // Reading the counter is itself a counted lookup, so it goes up by one from one line to the
  // next.
  EXPECT_EQ(Value("__QOVPROFILE_CALLS"), "00004");
  EXPECT_EQ(Value("__QOVPROFILE_C"), "qovparam.cpp 754");
  EXPECT_GT(std::stoll(Value("__QOVPROFILE_MALLOCS")), 0);
}

// Parameters with an index exist under their numbered names only. Neither the bare name nor the
// next unused number gives a value.
TEST_F(Param, IndexedParameters) {
  Start(nullptr);
  EXPECT_EQ(Value("icm/server_port_0"), "PROT=HTTP,PORT=0");
  EXPECT_EQ(Value("icm/server_port_1"), "PROT=HTTPS,PORT=0");
  EXPECT_EQ(Value("icm/server_port"), "<null>");
  EXPECT_EQ(Value("icm/server_port_2"), "<null>");
}

TEST_F(Param, DeepAndCyclicReferencesEnd) {
  std::string text;
  // Builds a chain from r0 to r22 in which each value is nothing but a reference to the next. The
  // start must end despite this depth and despite the loop added below.
  for (int i = 0; i < 22; ++i) text += qovtest::Cat("r", std::to_string(i), "=$(r", std::to_string(i + 1), ")\n");
  text += "r22=end\nloopA=$(loopB)\nloopB=$(loopA)\n";
  Write("DEFAULT.PFL", text);
  QovParamTestSetup setup;
  // The instance profile does not exist, which is reported, but its directory still tells where to
  // find DEFAULT.PFL. That file is read all the same.
  setup.profile = (dir_ / "missing.pfl").string();
  std::string err = Start(&setup);
  EXPECT_NE(err.find("qovparam(2): fopenU(\""), std::string::npos) << err;
  EXPECT_NE(err.find("No Profile used.\n"), std::string::npos);
  EXPECT_NE(err.find("qovparam(?): "), std::string::npos) << err;
  EXPECT_EQ(Value("r22"), "end");
  // r15 is seven steps from the end and resolves fully. For the loop the test asks only that the
  // parameter still exists, not what its text is.
  EXPECT_EQ(Value("r15"), "end");
  EXPECT_NE(Value("loopA"), "<null>");
}

// An overlong line keeps its first 4095 bytes; the rest is dropped and cannot pass for a line of its own.
TEST_F(Param, OverlongLinesAndValues) {
  std::string longLine = "long=" + std::string(4200, 'A') + "smuggled=1\nafter=ok\n";
  std::string big = "big1=" + std::string(3000, 'B') + "\nbig2=$(big1)$(big1)$(big1)\n";
  Write("DEFAULT.PFL", longLine + big);
  QovParamTestSetup setup;
  setup.profile = (dir_ / "none").string();
  std::string err = Start(&setup);
  // The 4095 bytes kept include the five of "long=", which leaves 4090 for the value. The other
  // 110 letters and the "smuggled=1" behind them are dropped.
  EXPECT_EQ(Value("long").size(), 4090u);
  EXPECT_EQ(Value("smuggled"), "<null>");
  EXPECT_EQ(Value("AAAAsmuggled"), "<null>");
  EXPECT_EQ(Value("after"), "ok");
  // 9000 bytes do not fit a pool chunk: reported, and the value keeps its text.
  EXPECT_NE(err.find("qovparam(10): line or value too long\n"), std::string::npos) << err;
  EXPECT_EQ(Value("big2"), "$(big1)$(big1)$(big1)");
}

TEST_F(Param, DirProfileInTheDefaultProfileIsReported) {
  Write("DEFAULT.PFL", "DIR_PROFILE=/elsewhere\n");
  QovParamTestSetup setup;
  setup.profile = (dir_ / "INST.PFL").string();
  Write("INST.PFL", "QOVSYSTEMNAME=QV2\n");
  std::string err = Start(&setup);
  std::string expected = "qovparam: \"DIR_PROFILE\": must not be in \"" + (dir_ / "DEFAULT.PFL").string() + "\"\n";
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  // The system name comes from the instance profile, so that complaint must not appear beside the
  // one about DIR_PROFILE.
  EXPECT_EQ(err.find("neither in Profile"), std::string::npos);
}

// The first lookups of several threads at once start the service once, and all see it complete.
TEST_F(Param, FirstLookupFromSeveralThreads) {
  // Reset without the start that normally follows, so that the lookups in the threads have to
  // start the service themselves.
  qovparam_reset_for_tests(nullptr);
  CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good] {
      const char* v = qovparam_get_value("INSTANCE_NAME");
      if (v != nullptr && std::string(v) == "QOV00") ++good;
    });
  }
  // All threads must be done before the captured text is fetched, or a late message would be lost
  // from it.
  for (std::thread& t : threads) t.join();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(good.load(), 4);
  size_t first = err.find("qovargv(argc, argv) has not been called!");
  ASSERT_NE(first, std::string::npos);
  // This message is printed once per start, so a second copy would mean that two threads had each
  // run the start.
  EXPECT_EQ(err.find("qovargv(argc, argv) has not been called!", first + 1), std::string::npos);
}

TEST(ParamStage, CarryToSlotsThatStillShare) {
  QovParamItem item{};
  const char* def = "default";
  // Every slot gets the same pointer, not just the same text. Sharing the pointer is what marks a
  // slot as not yet set on its own.
  for (const char*& s : item.slot) s = def;
  qovparam_item_set_stage(&item, 21, "profile");
  EXPECT_STREQ(item.slot[QP_P0], "profile");
  EXPECT_STREQ(item.slot[QP_P3], "profile");
  EXPECT_STREQ(item.slot[QP_EV], "profile");  // through E0, E1, E2, E3
  EXPECT_EQ(item.slot[QP_D0], def);
  // The later stage replaces the value in the final slot but leaves P1, which comes before it. A
  // value is carried forward, never back.
  qovparam_item_set_stage(&item, 31, "instance");
  EXPECT_STREQ(item.slot[QP_EV], "instance");
  EXPECT_STREQ(item.slot[QP_P1], "profile");
  qovparam_item_set_stage(&item, 11, "new default");
  EXPECT_STREQ(item.slot[QP_D2], "new default");
  EXPECT_STREQ(item.slot[QP_D3], "new default");
  EXPECT_STREQ(item.slot[QP_P0], "profile");  // set on its own: not carried over
  // 15 is not a known stage, and the call ends the process instead of ignoring it. The death test
  // runs it in a child process, so the test program itself goes on.
  EXPECT_DEATH(qovparam_item_set_stage(&item, 15, "x"), "");
}

// One value to try against the check of the parameter named in row. The message is compared only
// when the value is to be refused, so it is null where ok is true.
struct CheckCase {
  const char* row;
  const char* value;
  bool ok;
  const char* message;
};

TEST_F(Param, ValueChecks) {
  QovParamTestSetup setup;
  // Fixes the memory size, because the limits of the em/ rows depend on it: with 1000 MB an
  // initial size of 1000 passes and 1001 does not.
  setup.physMemMB = 1000;
  Start(&setup);
  // Values are tried on both sides of each limit. 1D is 86400 seconds, just the upper end, and 2D
  // is beyond it. 2048M is 2147483648 bytes, one more than allowed, while 2047M still fits. The
  // huge number of days overflows when turned into seconds and is reported as an invalid value,
  // not as out of range.
  const CheckCase cases[] = {
      {"rdisp/keepalive_timeout", "", true, nullptr},
      {"rdisp/keepalive_timeout", "2m", true, nullptr},
      {"rdisp/keepalive_timeout", "1 H", true, nullptr},
      {"rdisp/keepalive_timeout", "1D", true, nullptr},
      {"rdisp/keepalive_timeout", "2D", false, "Parameter value out of range (60 86400)"},
      {"rdisp/keepalive_timeout", "30", false, "Parameter value out of range (60 86400)"},
      {"rdisp/keepalive_timeout", "abc", false, "Invalid time value"},
      {"rdisp/keepalive_timeout", "5 weeks", false, "Invalid time unit"},
      {"rdisp/keepalive_timeout", "9223372036854775807D", false, "Invalid time value"},
      {"rdisp/max_wait", "99999s", true, nullptr},
      {"wuau/max_diskspace/per_file", "2047M", true, nullptr},
      {"wuau/max_diskspace/per_file", "2048M", false, "Parameter value out of range (0 2147483647)"},
      {"wuau/max_diskspace/per_file", "-1", false, "Parameter value out of range (0 2147483647)"},
      {"wuau/max_diskspace/per_file", "10G", false, "Invalid size unit"},
      {"wuau/max_diskspace/per_file", "K", false, "Invalid size value"},
      {"wuau/max_diskspace/per_day", "100000M", true, nullptr},
      {"wuau/max_diskspace/per_day", "-5K", false, "Parameter value out of range (0 9223372036854775807)"},
      {"em/initial_size_MB", "16", true, nullptr},
      {"em/initial_size_MB", "15", false, "Invalid size value"},
      {"em/initial_size_MB", "1000", true, nullptr},
      {"em/initial_size_MB", "1001", false, "Invalid size value"},
      {"em/initial_size_MB", "12a", false, "Invalid integer value"},
      {"em/address_space_MB", "999", true, nullptr},
      {"em/max_size_MB", "1501", true, nullptr},
      {"em/max_size_MB", "1502", false, "Invalid size value"},
  };
  for (const CheckCase& c : cases) {
    const QovParamMeta* row = qovparam_find_meta(c.row);
    ASSERT_NE(row, nullptr) << c.row;
    ASSERT_NE(row->validator, nullptr) << c.row;
    // Set to null for each row, because a check that passes may leave it alone. The text belongs
    // to the caller and is released with free, which accepts null.
    char* message = nullptr;
    int code = 0;
    bool ok = row->validator(row, c.value, &message, &code);
    EXPECT_EQ(ok, c.ok) << c.row << " " << c.value;
    if (!c.ok) {
      ASSERT_NE(message, nullptr) << c.row << " " << c.value;
      EXPECT_STREQ(message, c.message) << c.row << " " << c.value;
      EXPECT_NE(code, 0);
    }
    free(message);
  }
  // A copy is altered, so the built-in table stays intact for other tests. A range that cannot be
  // read is reported as an internal error, not blamed on the value.
  QovParamMeta broken = *qovparam_find_meta("rdisp/keepalive_timeout");
  broken.check = "sixty";
  char* message = nullptr;
  int code = 0;
  EXPECT_FALSE(qovparam_check_time(&broken, "1", &message, &code));
  EXPECT_STREQ(message, "Internal error, invalid parameter range defined in parameter meta data");
  free(message);
  QovParamMeta badRegex = *qovparam_find_meta("em/initial_size_MB");
  // The bracket is never closed, so this is no valid pattern. The value 100 would pass with the
  // proper one, so the refusal comes from the pattern alone.
  badRegex.check = "[0-9";
  message = nullptr;
  EXPECT_FALSE(qovparam_check_memsize(&badRegex, "100", &message, &code));
  free(message);
}

}  // namespace
