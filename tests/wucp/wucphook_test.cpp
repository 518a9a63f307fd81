// Default hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wucpint.h"

namespace {

// The captured text is compared whole, so the E10 and CPS calls must print nothing and only E14
// comes through.
TEST(HookTest, SyslogFiltersIds) {
  std::string text(64, 'x');
  testing::internal::CaptureStderr();
  wucphook_syslog('i', "E10", text.c_str());
  wucphook_syslog('i', "CPS", text.c_str());
  wucphook_syslog('i', "E14", text.c_str());
  EXPECT_EQ("Syslog: i E14 : " + text + "\n", testing::internal::GetCapturedStderr());
}

TEST(HookTest, SyslogFsAndLines) {
  testing::internal::CaptureStderr();
  wucphook_syslog_fs("S1100.CPA", 9);
  WucpSyslogLine lines[2] = {{3, "abc"}, {2, "de"}};
  wucphook_syslog_lines(2, lines);
  EXPECT_EQ("Syslog: S1100.CPA\nSyslog: p1: abc\nSyslog: p2: de\n", testing::internal::GetCapturedStderr());
}

TEST(HookTest, PadCopy) {
  char f[6] = "?????";
  wucp_pad_copy(f, "AB", 5);
  EXPECT_EQ("AB   ", std::string(f, 5));
  wucp_pad_copy(f, "ABCDEFG", 5);
  EXPECT_EQ("ABCDE", std::string(f, 5));
  wucp_pad_copy(f, nullptr, 5);
  EXPECT_EQ("     ", std::string(f, 5));
  wucp_pad_copy(nullptr, "x", 5);
}

TEST(HookTest, ProfileFindsNothing) {
  int a = 7;
  void *pa = &a, *pb = &a;
  // The ten slots not listed here are null, so the hook has to cope with empty entries. Both given
  // pointers start non-null, so the nulls checked below show that they were written.
  void** outs[12] = {&pa, &pb};
  wucphook_profile_read("wuts/ccc/max_qovcode", outs);
  EXPECT_EQ(nullptr, pa);
  EXPECT_EQ(nullptr, pb);
}

TEST(HookTest, MallocFillAndFree) {
  unsigned char* p = static_cast<unsigned char*>(wucphook_malloc(nullptr, nullptr, nullptr, 16, 0));
  ASSERT_TRUE(p);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, p[i]);
  // The refused call must leave the block allocated, because the same pointer is freed on the next
  // line.
  EXPECT_EQ(-1, wucphook_free(nullptr, p, 1));
  EXPECT_EQ(0, wucphook_free(nullptr, p, 254));
}

TEST(HookTest, TimestampAndCodePages) {
  char ts[16];
  wucphook_timestamp(ts);
  // The stamp fills all 16 bytes with no terminator, so pieces are read by position and length.
  EXPECT_EQ("00", std::string(ts + 14, 2));
  EXPECT_EQ('2', ts[0]);
  char cp[4];
  EXPECT_EQ(128, wucphook_default_cp(cp));
  EXPECT_EQ("1100", std::string(cp, 4));
  EXPECT_EQ(128, wucphook_language_cp(cp));
  EXPECT_EQ("0000", std::string(cp, 4));
  char lang = 0;
  EXPECT_EQ(128, wucphook_logon_language(&lang));
  EXPECT_EQ('E', lang);
}

// The wait goes through the replaceable sleep hook.
TEST(HookTest, WaitUsesTheSleepHook) {
  // A lambda can become a plain function pointer only if it captures nothing, so the value it
  // records is static.
  static int slept;
  slept = -1;
  wucp_hooks = wucp_default_hooks;
  wucp_hooks.sleep = [](int s) {
    slept = s;
    return 0;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, wucp_hooks.wait_before_clearing(2));
  std::string out = testing::internal::GetCapturedStderr();
  wucp_hooks = wucp_default_hooks;
  EXPECT_EQ(2, slept);
  // Offset 16 means that exactly 16 characters, the width of a timestamp, stand before the
  // message.
  EXPECT_EQ(16u, out.find(" WaitBeforeClearing...\n"));
  EXPECT_NE(std::string::npos, out.find(" ...Clearing CCCC now.\n"));
}

TEST(HookTest, CacheAllocFailureReports) {
  // Block, a and r start at values other than null and 0, so the checks below can tell a cleared
  // output from an untouched one.
  void* block = reinterpret_cast<void*>(1);
  int a = 5, r = 5;
  char kind[12];
  // A size that malloc refuses.
  int rc = wucphook_cache_alloc(&block, &a, &r, kind, -1, 64);
  EXPECT_EQ(1, rc);
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0, a);
  EXPECT_EQ("malloc      ", std::string(kind, 12));
}

}  // namespace
