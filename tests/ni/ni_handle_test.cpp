// Handle table, handle numbers, start and release counting, return-code names and texts.
#include <vector>

#include "ni_test_util.h"

using nitest::NiTest;

namespace {

// Checks the bookkeeping of the handle table: how slots are handed out and taken back, which
// numbers pass the check, and how starts and exits are counted. A handle number is the slot times
// 8 plus a reuse count from 0 to 7, and the expected numbers follow from that. Tests on
// NiHandleStarted find the library running, while tests on NiHandle either need no start or first
// set environment variables or the address hook and then call NiInit. Trace text and global
// settings carry over from call to call within a test, so the order of clearing, setting and
// calling matters.
class NiHandle : public NiTest {};
using NiHandleStarted = nitest::Started<NiHandle>;

// Slot 0 shows the bare reuse count, since 0 * 8 adds nothing. Closing before the next create
// keeps the loop on this slot; after 7 the three-bit count wraps to 0, so 0 is a number that can
// be handed out and a number comes back after eight uses.
TEST_F(NiHandleStarted, NumbersOfSlotZeroRunOneToSevenThenZero) {
  std::vector<int> seen;
  for (int i = 0; i < 9; ++i) {
    NIHDL* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
    seen.push_back(h->mHdl);
    ASSERT_EQ(NiICloseHandle(h, 0), QOV_O_K);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
}

TEST_F(NiHandleStarted, ClosedSlotIsHandedOutNext) {
  NIHDL* a = nullptr;
  NIHDL* b = nullptr;
  ASSERT_EQ(NiICreateHandle(&a, NI_INITIAL_CON), QOV_O_K);
  ASSERT_EQ(NiICreateHandle(&b, NI_INITIAL_CON), QOV_O_K);
  EXPECT_EQ(a->mHdl, 1);
  // Slot 1 with reuse count 1: 1 * 8 + 1 = 9.
  EXPECT_EQ(b->mHdl, 9);
  NiICloseHandle(a, 0);
  NiICloseHandle(b, 0);
  NIHDL* c = nullptr;
  ASSERT_EQ(NiICreateHandle(&c, NI_INITIAL_CON), QOV_O_K);
  EXPECT_EQ(c->mHdl, 10);  // slot 1 was closed last
}

TEST_F(NiHandleStarted, CheckRefusesStaleInvalidAndInitialNumbers) {
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  // Copied because the record is reused further down and then carries the number 2 instead of 1.
  const NI_HDL first = h->mHdl;
  // Initial states are not usable through the public calls.
  EXPECT_EQ(NiCloseHandle(first), NIEINVAL);
  EXPECT_NE(Detail().find("invalid hdl 1"), std::string::npos);
  // The state is set by hand, which gets the record past the state part of the check without a
  // real connect.
  h->mType = NI_CONNECTED;
  EXPECT_NE(NiICheckHdl(first, "t"), nullptr);
  NiICloseHandle(h, 0);
  NIHDL* h2 = nullptr;
  ASSERT_EQ(NiICreateHandle(&h2, NI_INITIAL_CON), QOV_O_K);
  h2->mType = NI_CONNECTED;
  EXPECT_EQ(NiICheckHdl(first, "t"), nullptr);  // same slot, older reuse count
  EXPECT_NE(NiICheckHdl(h2->mHdl, "t"), nullptr);
  int written = 0;
  // 16384 is 2048 * 8, one past the largest number the last slot can have (2047 * 8 + 7 = 16383).
  EXPECT_EQ(NiRawWrite(16384, "x", 1, &written), NIEINVAL);
  NiICloseHandle(h2, 0);
}

TEST_F(NiHandleStarted, MinusOneIsTracedOnlyAsInformation) {
  trc_level = 1;
  nitest::Captured().clear();
  int written = 0;
  EXPECT_EQ(NiRawWrite(-1, "x", 1, &written), NIEINVAL);
  // At level 1 the refusal of -1 leaves no trace; at level 2 it appears, but without the error
  // mark. The return code is the same at both levels.
  EXPECT_EQ(nitest::Captured().find("invalid hdl -1"), std::string::npos);
  trc_level = 2;
  EXPECT_EQ(NiRawWrite(-1, "x", 1, &written), NIEINVAL);
  EXPECT_TRUE(Traced("NiRawWrite: invalid hdl -1"));
  EXPECT_FALSE(Traced("*** ERROR => NiRawWrite: invalid hdl -1"));
  trc_level = 1;
  // 5 would be slot 0 with reuse count 5, which is not open here. Unlike -1, such a number is
  // reported as an error already at level 1.
  EXPECT_EQ(NiRawWrite(5, "x", 1, &written), NIEINVAL);
  EXPECT_TRUE(Traced("*** ERROR => NiRawWrite: invalid hdl 5"));
}

TEST_F(NiHandleStarted, LargestNumberAndTableExhaustion) {
  std::vector<NIHDL*> all;
  for (int i = 0; i < NI_MAX_HDLS; ++i) {
    NIHDL* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K) << i;
    all.push_back(h);
  }
  // Shifting out the three count bits leaves the slot, so the last of the 2048 creates got the
  // last slot.
  EXPECT_EQ(all.back()->mHdl >> 3, 2047);
  NIHDL* extra = nullptr;
  EXPECT_EQ(NiICreateHandle(&extra, NI_INITIAL_CON), NIEINVAL);
  EXPECT_NE(Detail().find("no more free handles (2048)"), std::string::npos);
  // 16383 = slot 2047 with reuse count 7 passes the range part of the check.
  all.back()->mType = NI_CONNECTED;
  all.back()->mHdl = 16383;
  EXPECT_NE(NiICheckHdl(16383, "t"), nullptr);
  // Puts back the number the record was created with (16377) before the records are closed.
  all.back()->mHdl = (2047 << 3) | 1;
  for (NIHDL* h : all) NiICloseHandle(h, 0);
}

TEST_F(NiHandleStarted, ClosingAFreeRecordIsARace) {
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  EXPECT_EQ(NiICloseHandle(h, 0), QOV_O_K);
  // The first close already freed the record, so the second is refused and leaves the trace
  // checked below.
  EXPECT_EQ(NiICloseHandle(h, 0), NIEINVAL);
  EXPECT_TRUE(Traced("closed in the meantime; race?"));
}

TEST_F(NiHandleStarted, InitExitCounting) {
  NIHDL* const table = nitab;
  // The fixture made the first start, so this one only raises the counter to 2 and must keep the
  // table. The first NiExit takes it back to 1, and the second reaches 0 and releases the table.
  ASSERT_EQ(NiInit(), QOV_O_K);
  EXPECT_EQ(nitab, table);
  EXPECT_TRUE(Traced("NiInit3: NI already initialized (init=1;cur=2048)"));
  NiExit();
  EXPECT_NE(nitab, nullptr);
  NiExit();
  EXPECT_EQ(nitab, nullptr);
  trc_level = 1;
  // One exit too many takes the counter to -1. The next NiInit must give 1, not 0, or the exit
  // that belongs to it would not match.
  NiExit();
  EXPECT_TRUE(Traced("NiExit: NI library already released (-1)"));
  ASSERT_EQ(NiInit(), QOV_O_K);  // a negative counter is reset by the next start
  EXPECT_EQ(ni_init_counter, 1);
  NiExit();
}

TEST_F(NiHandleStarted, ThousandthStartWithoutExitIsReported) {
  // The fixture's start counts as the first, so 999 more calls reach 1000.
  for (int i = 1; i < 1000; ++i) NiInit();
  EXPECT_TRUE(Traced("NiInit3: called 1000 times, probably missing NiExit call"));
}

// The expected text is the raw template: a %s in it stays unfilled, because NiIErrorText gets only
// the code.
struct RcCase {
  int rc;
  const char* name;
  const char* text;
};

TEST_F(NiHandle, ErrorNamesAndTexts) {
  const RcCase cases[] = {
      {0, "QOV_O_K", "*** ERROR ***"},
      {-1, "NIEINTERN", "internal error"},
      {-5, "NIETIMEOUT", "timeout occured"},
      {-8, "NIEINVAL", "internal error\n(this retcode should be handled by caller of NI-layer)"},
      {-10, "NIECONN_REFUSED", "partner '%s' not reached"},
      {-23, "NIENO_ANSWER", "*** ERROR ***"},
      {-9, "*** ERROR ***", "*** ERROR ***"},
      {-97, "NIEROUT_CANCELED", "route canceled by administator"},
      {-104, "NIEROUT_WQC_FAILURE", "WQC processing failed:\n%s"},
      {-105, "*** ERROR ***", "*** ERROR ***"},
  };
  // Unknown codes such as -9, a gap, and -105, just past -104, give the error mark for both name
  // and text, not a null pointer. 0 and -23 have a name but no text of their own. Texts are
  // compared character by character, so their spelling here must match the library's.
  for (const RcCase& c : cases) {
    EXPECT_STREQ(NiIErrorName(c.rc), c.name) << c.rc;
    EXPECT_STREQ(NiIErrorText(c.rc), c.text) << c.rc;
  }
  // The loop has already looked up 0, so older trace output is dropped before the message is
  // expected.
  nitest::Captured().clear();
  trc_level = 2;
  NiIErrorText(0);
  EXPECT_TRUE(Traced("NiIErrorText: unknown error 0"));
}

TEST_F(NiHandle, SocketLayerNames) {
  EXPECT_STREQ(SiErrorName(0), "SI_OK");
  EXPECT_STREQ(SiErrorName(17), "SI_EMFILE");
  // Numbers without a name, in a gap (9) or past the end (18), give a null pointer here, unlike
  // NiIErrorName. Callers must check before printing.
  EXPECT_EQ(SiErrorName(9), nullptr);
  EXPECT_EQ(SiErrorName(18), nullptr);
  EXPECT_STREQ(SiSysCallName(42), "(none)");
  EXPECT_STREQ(SiSysCallName(44), "select, getsockopt");
  EXPECT_EQ(SiSysCallName(47), nullptr);
  char buf[256];
  EXPECT_STREQ(SiErrorText(2050, buf),
               "unexpected value retured from system call, which cause invalid internal status");
  // Connection errors are numbered as in Winsock, also on this platform: 10061 is WSAECONNREFUSED.
  EXPECT_STREQ(SiErrorText(10061, buf), "WSAECONNREFUSED: Connection refused");
}

TEST_F(NiHandle, SecStrHidesPasswords) {
  struct Case {
    const char* in;
    int len;
    const char* out;
  } cases[] = {
      {"/H/gw/P/secret/H/target", 64, "/H/gw/P/***/H/target"},
      {"/H/gw/W/one/H/mid/P/two/H/t", 64, "/H/gw/W/***/H/mid/P/***/H/t"},
      // Exactly the input length plus 1 and a 2-character password: no room for "***".
      {"/H/gw/P/pw/H/t", 15, "/H/gw/P//H/t"},
      {"/H/plain", 16, "/H/plain"},
  };
  // In the third case the input has 14 characters. With "***" for "pw" the result would need 15
  // plus the terminator, 16 in all, but only 15 are allowed, so the password is left out entirely
  // rather than shown.
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(NiSecStr2(c.in, out, c.len), QOV_O_K) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[4];
  // "/H/abc" needs 7 bytes with its terminator.
  EXPECT_EQ(NiSecStr2("/H/abc", small, 4), NIETOO_SMALL);
  EXPECT_EQ(NiSecStr2(nullptr, small, 4), NIEINVAL);
}

TEST_F(NiHandle, EnvironmentSettings) {
  setenv("QOV_CONNECT_RESTRICTION", "local", 1);
  // Neither value is taken over: the lower-case "local" leaves the restriction at 0, and "+500"
  // leaves the buffer size at 32768.
  setenv("NI_SOCK_BUF_SIZE", "+500", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  EXPECT_EQ(ni_connect_restriction, 0);
  EXPECT_TRUE(Traced("invalid value 'local' for QOV_CONNECT_RESTRICTION"));
  EXPECT_EQ(ni_sock_buf_size, 32768u);
  // The library must be stopped here, as a second NiInit on a running one would only raise the
  // counter.
  NiExit();
  setenv("NI_SOCK_BUF_SIZE", "0", 1);
  setenv("QOV_CONNECT_RESTRICTION", "LOCAL", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  // "0" is a valid setting and is kept as 0, not replaced by 32768.
  EXPECT_EQ(ni_sock_buf_size, 0u);
  EXPECT_EQ(ni_connect_restriction, 1);
  NiExit();
  unsetenv("NI_SOCK_BUF_SIZE");
  unsetenv("QOV_CONNECT_RESTRICTION");
}

TEST_F(NiHandle, IPv6ModeSettings) {
  setenv("QOV_IPv6_ACTIVE", "2", 1);
  setenv("NI_USEIPv6", "1", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  // NI_USEIPv6=1 does not bring mode 6 when QOV_IPv6_ACTIVE is 2.
  EXPECT_EQ(ni_ip_mode, 2);
  NiExit();
  unsetenv("QOV_IPv6_ACTIVE");
  unsetenv("NI_USEIPv6");
}

// The local address list is the platform's; these fake ones show the IPv6 start-up decision.
NI_RC OnlyLoopback6(NI_NODEADDR* addrs, uint8_t* markers, int, int, int* count) {
  // Fifteen zero bytes and a final 1 make ::1.
  std::memset(addrs[0].addr, 0, 16);
  addrs[0].addr[15] = 1;
  markers[0] = 1;
  *count = 1;
  return QOV_O_K;
}
NI_RC GlobalWithoutLoopback(NI_NODEADDR* addrs, uint8_t* markers, int, int, int* count) {
  // Runs inside NiInit, so parsing an address must work before the start has finished.
  NiStrToAddr("fd00::2", &addrs[0]);
  markers[0] = 1;
  *count = 1;
  return QOV_O_K;
}
NI_RC GlobalAndLoopback(NI_NODEADDR* addrs, uint8_t* markers, int, int, int* count) {
  NiStrToAddr("fd00::2", &addrs[0]);
  std::memset(addrs[1].addr, 0, 16);
  addrs[1].addr[15] = 1;
  // The one list that has both an address beyond loopback and ::1, which is what mode 6 needs.
  markers[0] = markers[1] = 1;
  *count = 2;
  return QOV_O_K;
}

TEST_F(NiHandle, IPv6FallsBackWithoutUsableAddresses) {
  const NiLocalAddrFunc saved = ni_local_addr_func;
  setenv("QOV_IPv6_ACTIVE", "1", 1);
  struct Case {
    NiLocalAddrFunc f;
    int mode;
    const char* trace;
  } cases[] = {
      {OnlyLoopback6, 2, "no IPv6 address configured, IPv6 will not be initialized"},
      {GlobalWithoutLoopback, 2, "no IPv6 localhost address '::1' configured"},
      {GlobalAndLoopback, 6, nullptr},
  };
  for (const Case& c : cases) {
    nitest::Captured().clear();
    // The hook is asked during NiInit, so it has to be in place before the start.
    ni_local_addr_func = c.f;
    ASSERT_EQ(NiInit(), QOV_O_K);
    EXPECT_EQ(ni_ip_mode, c.mode);
    if (c.trace != nullptr) {
      EXPECT_TRUE(Traced(c.trace));
    }
    if (c.mode == 6) {
      EXPECT_EQ(ni_loopback_addr.addr[15], 1);
    }
    NiExit();
    // NiExit resets the mode, so each case decides anew and does not inherit the previous result.
    EXPECT_EQ(ni_ip_mode, 0);
  }
  unsetenv("QOV_IPv6_ACTIVE");
  ni_local_addr_func = saved;
}

}  // namespace
