// Shift rule texts and the table of distinct STRT/BACK sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucpccc.h"
#include "wucpint.h"
#include "wucpjis.h"
#include "wucpshift.h"

namespace {

// Installed as the sleep hook so that a wait during startup or a test returns at once.
int no_sleep(int) {
  return 0;
}

// Reports seen by the error hook: message, key and first detail.
std::vector<std::string> g_reports;

// Stands in for the error hook during each test. It returns the code it was given, so a caller
// that passes on the hook's result still fails with that code.
int capture(int code, int, int, const char*, int, int, const char* msg, const char* key, const char* d1, int l1,
            const char*, int) {
  // A negative l1 means d1 ends with a null byte; otherwise exactly l1 bytes are taken, as the
  // text need not be terminated.
  std::string d = d1 ? (l1 < 0 ? std::string(d1) : std::string(d1, static_cast<size_t>(l1))) : std::string();
  g_reports.push_back(std::string(msg ? msg : "") + "|" + (key ? std::string(key, 3) : "") + "|" + d);
  return code;
}

// Compares only the start of each report, so detail may be the leading part of a longer text, and
// other reports may precede or follow the wanted one.
bool Reported(const char* message, const char* key, const char* detail) {
  std::string want = std::string(message) + "|" + key + "|" + detail;
  for (const std::string& r : g_reports)
    if (r.compare(0, want.size(), want) == 0) return true;
  return false;
}

class ShiftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are set after the reset and before the startup, so that the startup already runs
    // with the replaced sleep.
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.sleep = no_sleep;
    wucpi_startup();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
    // Startup may already have registered sequences, so the tests count from base and not from
    // zero.
    base = wucp_ccc()->noof_iso2022;
    saved = WucpErrorHook;
    WucpErrorHook = capture;
    g_reports.clear();
  }
  void TearDown() override {
    WucpErrorHook = saved;
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
  }
  int base = 0;
  WucpErrorHookFn saved = nullptr;
};

std::vector<unsigned char> V(const unsigned char* p, int n) {
  return std::vector<unsigned char>(p, p + n);
}

}  // namespace

TEST_F(ShiftTest, ParsesTheRuleTexts) {
  // STRT and BACK are read as one text: segment name, optional flag, then shift-out and shift-in.
  // In the first row both sequences stand in BACK, in the second each text holds one.
  struct Case {
    const char *strt, *back;
    const char* segment;
    int unsj, uneuc;
    std::vector<unsigned char> out, in;
  } cases[] = {
      {"SJ1,unsj,", "1B2442,1B284A", "SJ1  ", 1, 0, {0x1B, 0x24, 0x42}, {0x1B, 0x28, 0x4A}},
      // A blank goes between texts that would otherwise run together.
      {"NJ2 1B2442", "1B2842", "NJ2  ", 0, 0, {0x1B, 0x24, 0x42}, {0x1B, 0x28, 0x42}},
      {"JISAS UNEUC 1C26", ",1c2e", "JISAS", 0, 1, {0x1C, 0x26}, {0x1C, 0x2E}},
      {"X uneuc", "0E 0F", "X    ", 0, 1, {0x0E}, {0x0F}},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows that the parser stores both flags, including a 0 for a flag that is
    // absent.
    int unsj = -1, uneuc = -1;
    WucpShiftSeqs s;
    // The name is padded with blanks to five characters and has no terminator, hence the explicit
    // length in the comparison below.
    char seg[5];
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, wucpdl_parse_shift_rule("NJ1  ", c.strt, int(std::strlen(c.strt)), c.back, int(std::strlen(c.back)),
                                         &unsj, &uneuc, &s, seg));
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.strt;
    EXPECT_EQ(std::string(seg, 5), c.segment);
    EXPECT_EQ(unsj, c.unsj);
    EXPECT_EQ(uneuc, c.uneuc);
    EXPECT_EQ(V(s.out, s.out_len), c.out) << c.strt;
    EXPECT_EQ(V(s.in, s.in_len), c.in) << c.strt;
  }
}

TEST_F(ShiftTest, ParseErrorsAreReportedAndParsingGoesOn) {
  struct Case {
    const char *strt, *back, *message;
  } cases[] = {
      {"SJ1,1B2442", "1B284A,41", "STRT-BACK-rule: too many words"},
      {"SJ1,unsj,uneuc", "1B2442,1B284A", "STRT-BACK-rule: Don't un-shift twice"},
      {"S,1B1B1B1B1B1B1B1B1B", "1B1B1B,1B284A", "STRT-BACK-rule: sequence too long"},
      {"SEGMNT,1B2442", "1B284A", "STRT-BACK-rule: segment name too long"},
  };
  for (const Case& c : cases) {
    int unsj, uneuc;
    WucpShiftSeqs s;
    char seg[5];
    g_reports.clear();
    testing::internal::CaptureStderr();
    EXPECT_NE(0, wucpdl_parse_shift_rule("NJ1  ", c.strt, int(std::strlen(c.strt)), c.back, int(std::strlen(c.back)),
                                         &unsj, &uneuc, &s, seg));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Reported(c.message, "F5L", "TCPSRULE&ATTR1/2&")) << c.message;
    // Each row ends its sequences with 1B284A, which must still arrive as the shift-in after the
    // error. In the first row the surplus word 41 does not replace it.
    EXPECT_EQ(V(s.in, s.in_len), (std::vector<unsigned char>{0x1B, 0x28, 0x4A})) << c.strt;
  }
}

TEST_F(ShiftTest, OnePairIsRegisteredOnce) {
  int unsj, uneuc, a = -1, b = -1, other = -1;
  WucpShiftSeqs s;
  char seg[5];
  EXPECT_EQ(0, wucpdl_find_shift_sequence("NJ1  ", "SJ1,unsj,", 9, "1B2442,1B284A", 13, &unsj, &uneuc, &s, seg, &a));
  EXPECT_EQ(0, wucpdl_find_shift_sequence("NJ2  ", "SJ2,unsj,", 9, "1B2442,1B284A", 13, &unsj, &uneuc, &s, seg, &b));
  EXPECT_EQ(0, wucpdl_find_shift_sequence("NJ2  ", "SJ2,", 4, "1B2442,1B2842", 13, &unsj, &uneuc, &s, seg, &other));
  EXPECT_EQ(base, a);
  // The segment names SJ1 and SJ2 differ, but only the pair of sequences decides whether an entry
  // is reused.
  EXPECT_EQ(a, b);
  // The shift-out is the same and only the last shift-in byte differs, 42 instead of 4A, which is
  // enough for a new entry.
  EXPECT_EQ(base + 1, other);
  const WucpStrtBack& r = wucp_ccc()->strt_back[a];
  EXPECT_EQ(3, r.strt_len);
  EXPECT_EQ(0, std::memcmp(r.strt, "\x1B\x24\x42", 3));
  EXPECT_EQ(0, std::memcmp(r.back, "\x1B\x28\x4A", 3));
}

TEST_F(ShiftTest, RegistrationLimits) {
  const unsigned char eleven[11] = {0x1B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  g_reports.clear();
  testing::internal::CaptureStderr();
  EXPECT_NE(0, wucpmc__register_shift_sequence(11, eleven, 3, eleven));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Reported("Shift-Out or Shift-In too long", "CPU", "TCPSRULE&CPATTR*&?&11/3"));
  EXPECT_EQ(base, wucp_ccc()->noof_iso2022);

  // Fills the table up to ten entries. The second byte i keeps each pair distinct, since an equal
  // pair would be merged and the table would not fill. The shift-in of ten bytes is the longest
  // accepted length.
  for (int i = base; i < 10; ++i) {
    unsigned char so[2] = {0x1B, static_cast<unsigned char>(i)};
    EXPECT_EQ(0, wucpmc__register_shift_sequence(2, so, 10, eleven));
  }
  unsigned char so[2] = {0x1B, 0x7F};
  g_reports.clear();
  testing::internal::CaptureStderr();
  EXPECT_NE(0, wucpmc__register_shift_sequence(2, so, 1, eleven));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Reported("Too many distinct Shift-Out or Shift-In sequences", "CP6",
                       "More than 10 distinct STRT/BACK sequences"));
  EXPECT_EQ(10, wucp_ccc()->noof_iso2022);
  // Finding a new pair then gives no number.
  int unsj, uneuc, idx = 5;
  WucpShiftSeqs s;
  char seg[5];
  testing::internal::CaptureStderr();
  EXPECT_NE(0, wucpdl_find_shift_sequence("NJ1  ", "SJ1,", 4, "1B2442,1B284A", 13, &unsj, &uneuc, &s, seg, &idx));
  testing::internal::GetCapturedStderr();
  // idx started at 5, so the failing call itself must have stored the -1.
  EXPECT_EQ(-1, idx);
}

// Neighbouring shifted characters share their sequences; a full output
// writes nothing.
TEST_F(ShiftTest, ShiftedOutputMergesNeighbours) {
  const unsigned char so1[] = {0x1B, 0x24, 0x42}, si1[] = {0x1B, 0x28, 0x4A};
  const unsigned char so2[] = {0x0E}, si2[] = {0x0F};
  ASSERT_EQ(0, wucpmc__register_shift_sequence(3, so1, 3, si1));
  ASSERT_EQ(0, wucpmc__register_shift_sequence(1, so2, 1, si2));
  const int a = base, b = base + 1;
  // The zeroed state means that no shifted stretch is open. The same converter must be passed to
  // successive calls, as it carries the stretch from one to the next.
  WucpConverter cv{};
  char buf[32];
  char* o = buf;
  EXPECT_EQ(0, wucpc__put_shifted_2byte(&cv, buf, &o, buf + 32, 58 + a, 0x3021));
  // The first call left 3 + 2 + 3 = 8 bytes. This one overwrites the closing shift-in from offset
  // 5 and writes it again after the new character, giving 10.
  EXPECT_EQ(0, wucpc__put_shifted_2byte(&cv, buf, &o, buf + 32, 58 + a, 0x5F21));
  EXPECT_EQ(std::string("\x1B\x24\x42\x30\x21\x5F\x21\x1B\x28\x4A"), std::string(buf, o));
  // Another set directly after: its shift-out replaces the shift-in.
  EXPECT_EQ(0, wucpc__put_shifted_1byte(&cv, buf, &o, buf + 32, 73 + b, 0xB1));
  EXPECT_EQ(std::string("\x1B\x24\x42\x30\x21\x5F\x21\x0E\xB1\x0F"), std::string(buf, o));
  // Anything written in between ends the stretch.
  *o++ = 'A';
  EXPECT_EQ(0, wucpc__put_shifted_1byte(&cv, buf, &o, buf + 32, 73 + b, 0xB2));
  // The literal is split before the A because a hex escape takes in all following hex digits, and
  // \x0FA would be read as one character.
  EXPECT_EQ(std::string("\x1B\x24\x42\x30\x21\x5F\x21\x0E\xB1\x0F"
                        "A\x0E\xB2\x0F"),
            std::string(buf, o));
  // Room for shift-out and character but not the shift-in: 32, nothing written.
  WucpConverter fresh{};
  char small[5];
  char* p = small;
  // The full output would need 3 + 2 + 3 = 8 bytes, but only 5 are there.
  EXPECT_EQ(WUCPETOOLONG, wucpc__put_shifted_2byte(&fresh, small, &p, small + 5, 58 + a, 0x3021));
  EXPECT_EQ(small, p);
  // The state must stay untouched too, or a later call would take a stretch to be open that was
  // never written.
  EXPECT_EQ(0u, fresh.state);
  // An unregistered sequence number.
  EXPECT_EQ(WUCPEINTERN, wucpc__put_shifted_2byte(&fresh, small, &p, small + 5, 67, 0x3021));
}
