// The one-shot converters and the converter road under them: golden cases,
// sweeps against glibc iconv, the engine's cursor and overlap rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qovu16.h"
#include "wucp_iconv_util.h"
#include "wucpc.h"
#include "wucpccc.h"
#include "wucpload.h"

namespace {

using wucptest::iconv_once;
using wucptest::utf8_of;

// Checks the conversion between Latin-1 and UTF-8 at two levels. The upper tests call the one-shot
// converters through small helpers that guard the output end and report the return code, the bytes
// written and the bytes consumed. The lower ones initialise a converter by hand, set its fields,
// prepare it and run it, which must happen in that order. Both levels share process-wide state
// (hooks, cache header, prepared converters, counters), which the fixtures reset around each of
// their tests. The sleep hook is replaced by a function that returns at once.
int no_sleep(int) {
  return 0;
}

// What one call did: its return code, the bytes it wrote, and how far it moved the input cursor.
struct Result {
  int rc;
  std::string out;
  long consumed;
};

// Allocates one byte more than it admits to and fills the buffer with 0x7E, so a write just past
// the end shows up in the guard byte. The lengths in the result come from the moved cursors and
// are therefore right after a stop as well.
Result convert(int (*f)(void*, char**, char*, const char**, const char*), const std::string& in, size_t room) {
  std::vector<char> buf(room + 1, '\x7e');
  char* op = buf.data();
  const char* ip = in.data();
  int rc = f(nullptr, &op, buf.data() + room, &ip, in.data() + in.size());
  EXPECT_EQ('\x7e', buf[room]) << "wrote past the output end";
  return {rc, std::string(buf.data(), op - buf.data()), ip - in.data()};
}
// A room of 0 means ample: six bytes for each input byte, and one more so that empty input still
// gets a buffer.
Result to_utf8(const std::string& in, size_t room = 0) {
  return convert(UcnToUtf8nCP, in, room ? room : 6 * in.size() + 1);
}
// Latin-1 never needs more bytes than its UTF-8 form, even when each bad byte becomes its own '#',
// so the input length is room enough.
Result from_utf8(const std::string& in, size_t room = 0) {
  return convert(Utf8nToUcnCP, in, room ? room : in.size() + 1);
}

class RoadTest : public ::testing::Test {
 protected:
  // The hooks are set after the resets and before wucpi_startup, so that the startup already runs
  // with the sleep that does not wait. If the state check at the end fails, the test body is not
  // run.
  void SetUp() override {
    wucp_reset_for_tests();
    wucpc_reset_for_tests();
    qovu16_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.sleep = no_sleep;
    wucpi_startup();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  }
  // Puts the default hooks back as well, because the plain tests in between do not use this
  // fixture and would otherwise inherit the replaced sleep.
  void TearDown() override {
    qovu16_reset_for_tests();
    wucpc_reset_for_tests();
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
  }
};

// The pinned behaviour of the road, byte for byte.
TEST_F(RoadTest, GoldenTable) {
  // In each row the call succeeds and consumes the whole input: a substitution is no failure here.
  // What differs is the number of '#'. A sequence of proper shape, such as U+20AC or an encoded
  // surrogate, gives one; overlong forms and values above U+10FFFF give one for each byte, so F4
  // 90 80 80 becomes four.
  struct Case {
    bool to8;
    std::string in, out;
    int rc;
    long consumed;
  } cases[] = {
      {true, "abc", "abc", 0, 3},
      {false, "abc", "abc", 0, 3},
      {false, "\xC3\xA9", "\xE9", 0, 2},
      {false, "\xE2\x82\xAC", "#", 0, 3},    // U+20AC: not in Latin-1
      {false, "\xC3\x41", "#A", 0, 2},       // bad follow-up: the lead alone is skipped
      {false, "\xE2\x82\x41", "#A", 0, 3},   // one '#' for a sequence cut by a byte that cannot continue it
      {false, "\xE0\x80\x80", "###", 0, 3},  // overlong three-byte form
      {false, "\xC0\xAF", "##", 0, 2},       // overlong '/' never becomes '/'
      {false, "\xC1\xBF", "##", 0, 2},
      {false, "\xED\xA0\x80", "#", 0, 3},         // encoded surrogate: one character
      {false, "\xF4\x90\x80\x80", "####", 0, 4},  // above U+10FFFF
      {false, "\xF5\x80\x80\x80", "####", 0, 4},
      {false, "\xF0\x9F\x98\x80", "#", 0, 4},  // emoji
      {false, "a\xE2\x82", "a#", 0, 3},        // cut off by the input end
      {false, "\xFF\xFE", "##", 0, 2},
      {false, "a\xE1.", "a#.", 0, 3},  // a byte that cannot continue stays itself
      {false, "\xF0\x9F/", "#/", 0, 3},
      {false, "\xF0\x9F\x98/", "#/", 0, 4},
      // A pseudo-character in its UTF-8 text form (the introducer U+F8FD
      // and a two-character name) is one character: one '#'.
      {false, "a\xEF\xA3\xBD" "AB" "c", "a#c", 0, 7},
      {false, "\xEF\xA3\xBD" "A!", "#A!", 0, 5},  // no name: the introducer alone
      {false, "\xEF\xA3\xBD" "A", "#A", 0, 4},    // the input ends before a name
      {false, "\xEF\xA3\xBF" "\xEF\xA3.", "##.", 0, 6},  // the introducer's neighbours as before
      {false, std::string("\0\x1f\x7f\xc2\x80\xc2\x9f", 7), std::string("\0\x1f\x7f\x80\x9f", 5), 0, 7},
      {true, std::string("\0\x80\x9f\xff", 4), std::string("\0\xc2\x80\xc2\x9f\xc3\xbf", 7), 0, 4},
      {true, "", "", 0, 0},
      {false, "", "", 0, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    Result r = c.to8 ? to_utf8(c.in) : from_utf8(c.in);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.consumed, r.consumed);
  }
}

TEST_F(RoadTest, EveryLatin1ByteAgainstIconv) {
  std::string all;
  // Zero is left out. The 127 bytes below 0x80 stay single and the 128 others double, which makes
  // 383 bytes of UTF-8.
  for (int b = 1; b <= 255; ++b) all += char(b);
  std::string ref;
  ASSERT_TRUE(iconv_once("UTF-8", "ISO-8859-1", all, &ref));
  Result r = to_utf8(all);
  EXPECT_EQ(0, r.rc);
  EXPECT_TRUE(ref == r.out);
  Result back = from_utf8(r.out);
  EXPECT_EQ(0, back.rc);
  EXPECT_TRUE(all == back.out);
}

TEST_F(RoadTest, EveryCodePointAboveLatin1GivesOneHash) {
  std::string in;
  size_t count = 0;
  // The sweep includes U+F8FD, the introducer of pseudo-characters. The character after it begins
  // with the byte EF, which cannot be part of a name, so it too gives a single '#'.
  for (uint32_t c = 0x100; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    in += utf8_of(c);
    ++count;
  }
  std::string ref;
  // iconv agrees that none of them exists in ISO-8859-1.
  EXPECT_FALSE(iconv_once("ISO-8859-1", "UTF-8", utf8_of(0x100), &ref));
  // The input cursor must reach the end and the output must hold one byte for each code point,
  // 1,111,808 in all.
  Result r = from_utf8(in);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(long(in.size()), r.consumed);
  EXPECT_EQ(count, r.out.size());
  EXPECT_EQ(std::string::npos, r.out.find_first_not_of('#'));
}

TEST_F(RoadTest, OutputOneByteShort) {
  // 0xE9 needs two bytes and only one is left after 'a'. The converter stops with 32, writes no
  // half character and leaves the cursor on 0xE9.
  Result r = to_utf8("a\xE9", 2);
  EXPECT_EQ(32, r.rc);
  EXPECT_EQ("a", r.out);
  EXPECT_EQ(1, r.consumed);
  r = from_utf8("ab", 1);
  EXPECT_EQ(32, r.rc);
  EXPECT_EQ("a", r.out);
  EXPECT_EQ(1, r.consumed);
}

TEST_F(RoadTest, EachConverterPreparesOnce) {
  to_utf8("");
  // The first call in a direction prepares its converter and does not count as a fast one. Three
  // calls to UTF-8 therefore give 2 under index 0, and two calls from UTF-8 give 1 under index 1.
  EXPECT_EQ(0, qovu16_fast_path_count(0));
  from_utf8("x");
  to_utf8("y");
  from_utf8("z");
  to_utf8("w");
  EXPECT_EQ(2, qovu16_fast_path_count(0));
  EXPECT_EQ(1, qovu16_fast_path_count(1));
}

// The fast-path counters are conversion statistics: the statistics
// collection moves them into the cache header and clears them.
TEST_F(RoadTest, FastPathCountersReachTheCacheStatistics) {
  // One call in each direction first, to get the preparation out of the way; the three and one
  // calls after it are those counted.
  to_utf8("a");
  from_utf8("b");
  for (int i = 0; i < 3; ++i) to_utf8("c");
  from_utf8("d");
  // The values in the cache header are read before the flush, so that the test checks the increase
  // and not an absolute number.
  int32_t before_to = wucp_ccc()->conv_stats[WUCP_STAT_FAST_TO_UTF8];
  int32_t before_from = wucp_ccc()->conv_stats[WUCP_STAT_FAST_FROM_UTF8];
  EXPECT_EQ(3, wucpmc_proc_stats.conv[WUCP_STAT_FAST_TO_UTF8]);
  EXPECT_EQ(1, wucpmc_proc_stats.conv[WUCP_STAT_FAST_FROM_UTF8]);
  wucpmc__flush_statistics();
  EXPECT_EQ(0, wucpmc_proc_stats.conv[WUCP_STAT_FAST_TO_UTF8]);
  EXPECT_EQ(0, wucpmc_proc_stats.conv[WUCP_STAT_FAST_FROM_UTF8]);
  EXPECT_EQ(before_to + 3, wucp_ccc()->conv_stats[WUCP_STAT_FAST_TO_UTF8]);
  EXPECT_EQ(before_from + 1, wucp_ccc()->conv_stats[WUCP_STAT_FAST_FROM_UTF8]);
  // The flush clears the process statistics but not these counters, which go on counting.
  EXPECT_EQ(3, qovu16_fast_path_count(0));
  EXPECT_EQ(1, qovu16_fast_path_count(1));
}

TEST_F(RoadTest, ReorganisationBetweenCallsIsNoticed) {
  EXPECT_EQ("\xC3\xA9", to_utf8("\xE9").out);
  // The converter prepared by the call above is now out of date. The next call must notice this by
  // itself and still give the right bytes.
  wucpict3_invalidate_convert_tables(nullptr, nullptr, "test", 4);
  testing::internal::CaptureStderr();
  Result r = to_utf8("\xE9");
  // Ends the capture and drops the text: what is printed on the way does not matter to this test.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("\xC3\xA9", r.out);
  EXPECT_EQ(1, wucp_ccc()->reorg_done);
}

// A converter of the road by hand, for the engine's own rules.
class EngineTest : public RoadTest {
 protected:
  // One converter for the whole test; wucpCInit starts it over whenever `prepare` is called again.
  WucpConverter conv{};
  // The control and substitution fields are set between wucpCInit and wucpCPrepare, so that the
  // preparation sees them. With `subst` true the field keeps what wucpCInit gave it. A failed
  // assertion only leaves this helper; the calling test goes on.
  void prepare(const char* from, const char* to, bool subst = true) {
    ASSERT_EQ(0, wucpCInit(&conv, from, to));
    conv.ctrl_in = conv.ctrl_out = 1;
    if (!subst) conv.subst = 0;
    ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
  }
  // The counterpart of `convert` for the prepared converter, with the same guard byte behind the
  // output. Fields changed between `prepare` and this call, such as `method` or `padding_mode`,
  // take effect here.
  Result run(const std::string& in, size_t room) {
    std::vector<char> buf(room + 1, '\x7e');
    char* op = buf.data();
    const char* ip = in.data();
    int rc = wucpCConvert(&conv, &op, buf.data() + room, &ip, in.data() + in.size());
    EXPECT_EQ('\x7e', buf[room]);
    return {rc, std::string(buf.data(), op - buf.data()), ip - in.data()};
  }
};

TEST_F(EngineTest, MethodsOfTheRoad) {
  prepare("1100", "4110");
  EXPECT_EQ(4, conv.method);
  prepare("4110", "1100");
  EXPECT_EQ(4, conv.method);
  // Each direction is an entry of its own. Preparing the second pair again finds its entry and
  // leaves the count at 2.
  EXPECT_EQ(2, wucpc_memory_count());
  prepare("4110", "1100");  // from the memory of prepared converters
  EXPECT_EQ(2, wucpc_memory_count());
  prepare("1100", "1100");
  // Equal code pages on both sides take another method than the tables do.
  EXPECT_EQ(2, conv.method);
}

TEST_F(EngineTest, UnknownCodePageAndMissingSegment) {
  static std::string msg;
  WucpErrorHook = [](int code, int, int, const char*, int, int, const char* m, const char*, const char*, int,
                     const char*, int) {
    msg = m;
    return code;
  };
  ASSERT_EQ(0, wucpCInit(&conv, "9999", "4110"));
  // wucpCInit accepts any code page name; an unknown one is found out only by the preparation.
  EXPECT_EQ(2048, wucpCPrepare(&conv, 1, 1));
  EXPECT_EQ("in character code \"9999\" unknown", msg);
  // Both bounds are noted before the attempt, so that the checks below can show that a failed load
  // has taken no table space.
  int32_t end_t1 = wucp_ccc()->end_t1, first_t2 = wucp_ccc()->first_t2;
  ASSERT_EQ(0, wucpCInit(&conv, "1146", "4110"));
  EXPECT_EQ(2048, wucpCPrepare(&conv, 1, 1));
  EXPECT_EQ("in segment \"1146T\"not in F5 memory", msg);
  EXPECT_EQ(end_t1, wucp_ccc()->end_t1);
  EXPECT_EQ(first_t2, wucp_ccc()->first_t2);
  long e = 0, w = 0;
  testing::internal::CaptureStderr();
  // The quality check then has to find no errors: the failed load must leave the shared memory
  // consistent as well.
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, e);
}

TEST_F(EngineTest, OverlapOfAnyKind) {
  prepare("4110", "1100");
  // In place, output shifted by one byte into the input: read from a copy.
  char buf[16] = "x\xC3\xA9\xC3\xA9";
  const char* ip = buf + 1;
  char* op = buf;
  // The output begins one byte before the input, so writing would overtake input not yet read if
  // the engine worked directly on the buffer. Four input bytes become the two bytes E9 E9.
  EXPECT_EQ(0, wucpCConvert(&conv, &op, buf + 4, &ip, buf + 5));
  EXPECT_EQ(std::string("\xE9\xE9"), std::string(buf, op - buf));
  EXPECT_EQ(buf + 5, ip);
  // Longer than the private area: refused, cursors unchanged.
  std::vector<char> big(1200, 'a');
  ip = big.data() + 100;
  op = big.data();
  // Input of 1100 bytes from offset 100 and output of 700 from offset 0 share the bytes 100 to
  // 699. The return code is 16, and both cursors must be untouched so that the caller can tell
  // that nothing was done.
  EXPECT_EQ(16, wucpCConvert(&conv, &op, big.data() + 700, &ip, big.data() + 1200));
  EXPECT_EQ(big.data(), op);
  EXPECT_EQ(big.data() + 100, ip);
  // Apart: no copy needed for any length.
  std::string in(1000, 'b');
  Result r = run(in, 1000);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(in, r.out);
}

TEST_F(EngineTest, HookAnswerZeroStillStops) {
  prepare("4110", "1100", false);
  WucpErrorHook = [](int, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*,
                     int) { return 0; };
  Result r =
      run("ab\xE2\x82\xAC"
          "cd",
          16);
  // With substitution off, U+20AC stops the run with 2048 although the hook answers 0. The output
  // and the cursor end just before the character.
  EXPECT_EQ(2048, r.rc);
  EXPECT_EQ("ab", r.out);
  EXPECT_EQ(2, r.consumed);
}

TEST_F(EngineTest, CopyInsteadOfSubstitution) {
  // Written out instead of calling `prepare`, which has no argument for one_copy; the field has to
  // be set before wucpCPrepare.
  ASSERT_EQ(0, wucpCInit(&conv, "4110", "1100"));
  conv.ctrl_in = conv.ctrl_out = 1;
  conv.subst = 0;
  conv.one_copy = 1;
  ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
  Result r =
      run("a\xE2\x82\xAC"
          "b",
          16);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(
      "a\xE2\x82\xAC"
      "b",
      r.out);
  // The three bytes copied through unchanged still count as one substitution.
  EXPECT_EQ(1, conv.subst_count);
}

TEST_F(EngineTest, PaddingAndInputModeTwo) {
  prepare("1100", "4110");
  // Mode 1 fills the unused output with zero bytes, even for empty input; mode 2 below fills it
  // with blanks, so 'a' in four bytes becomes 'a' and three blanks.
  conv.padding_mode = 1;
  Result r = run("", 5);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(std::string(5, '\0'), r.out);
  conv.padding_mode = 2;
  r = run("a", 4);
  EXPECT_EQ("a   ", r.out);
  prepare("4110", "1100");
  // In this mode a sequence cut by the input end is left unread and reported with 512, for the
  // caller to complete. In the golden table the same input gives "a#" and success.
  conv.input_mode = 2;
  r = run("a\xE2\x82", 8);
  EXPECT_EQ(512, r.rc);
  EXPECT_EQ("a", r.out);
  EXPECT_EQ(1, r.consumed);
}

TEST_F(EngineTest, StaleGenerationIsPreparedAgain) {
  prepare("1100", "4110");
  // Makes the converter look older than the current tables. The run has to prepare it again on its
  // own and take over the current version number.
  conv.generation = 0;
  Result r = run("\xE9", 4);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("\xC3\xA9", r.out);
  EXPECT_EQ(wucp_ccc()->reorg_version, conv.generation);
}

TEST_F(EngineTest, RefusedMethods) {
  prepare("1100", "4110");
  for (int m : {0, 1, 3, 43, 47, 50}) {
    // Only the method number is changed on a converter that is otherwise ready, so the refusal can
    // come from nothing else.
    conv.method = m;
    EXPECT_EQ(2048, run("a", 4).rc) << m;
  }
}

TEST_F(EngineTest, Utf16PagesAgainstIconv) {
  std::string text;
  for (uint32_t c : {0x41u, 0xE9u, 0x20ACu, 0x4E2Du, 0xFFFDu, 0x1F600u, 0x10FFFDu}) text += utf8_of(c);
  struct {
    const char *cp, *name;
  } pages[] = {{"4102", "UTF-16BE"}, {"4103", "UTF-16LE"}, {"4104", "UTF-32BE"}, {"4105", "UTF-32LE"}};
  for (auto& p : pages) {
    SCOPED_TRACE(p.cp);
    std::string ref;
    ASSERT_TRUE(iconv_once(p.name, "UTF-8", text, &ref));
    ASSERT_EQ(0, wucpCInit(&conv, "4110", p.cp));
    conv.ctrl_in = conv.ctrl_out = 1;
    conv.no_shortcuts = 1;  // the table road, not the codecs
    ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
    // Without no_shortcuts these pairs use the codecs, as the next test shows. Method 4 confirms
    // that the table road is the one being compared with iconv.
    EXPECT_EQ(4, conv.method);
    Result r = run(text, 64);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(ref == r.out);
    ASSERT_EQ(0, wucpCInit(&conv, p.cp, "4110"));
    conv.ctrl_in = conv.ctrl_out = 1;
    conv.no_shortcuts = 1;
    ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
    // The way back starts from iconv's bytes and not from our own result, so each direction is
    // checked by itself.
    r = run(ref, 64);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(text == r.out);
  }
}

TEST_F(EngineTest, CodecMethodsAgainstIconv) {
  std::string text;
  for (uint32_t c : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFDu}) text += utf8_of(c);
  text = text + text + text;
  struct {
    const char *cp, *name;
    // The method numbers expected for UTF-8 to the page and for the page back to UTF-8; the choice
    // depends on unit size, byte order and direction.
    int to, from;
  } pages[] = {{"4103", "UTF-16LE", 23, 21},
               {"4102", "UTF-16BE", 24, 22},
               {"4105", "UTF-32LE", 19, 17},
               {"4104", "UTF-32BE", 20, 18}};
  for (auto& p : pages) {
    SCOPED_TRACE(p.cp);
    std::string ref;
    ASSERT_TRUE(iconv_once(p.name, "UTF-8", text, &ref));
    prepare("4110", p.cp);
    EXPECT_EQ(p.to, conv.method);
    // The tripled text is 42 bytes of UTF-8 and at most 60 in the other encodings, so 200 bytes of
    // room never limit the run.
    Result r = run(text, 200);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(ref == r.out);
    prepare(p.cp, "4110");
    EXPECT_EQ(p.from, conv.method);
    r = run(ref, 200);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(text == r.out);
    // An odd byte at the end: cut off, replaced, consumed (input mode 1).
    r = run(ref + "x", 200);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(text + "#", r.out);
  }
  // UCS-2 in both byte orders: the swap.
  prepare("4100", "4101");
  EXPECT_EQ(25, conv.method);
  Result r = run(std::string("\x00\x41\x20\xAC", 4), 8);
  EXPECT_EQ(std::string("\x41\x00\xAC\x20", 4), r.out);
  r = run(std::string("\x00\x41\x20", 3), 8);
  // The swap treats an incomplete unit differently from the codecs above: it reports 512 and puts
  // no '#' in its place.
  EXPECT_EQ(512, r.rc);
}

TEST_F(RoadTest, ThirtyFirstRangeRuleIsRefused) {
  unsigned char start[2] = {0x81, 0x40}, low[2] = {0x81, 0x40}, high[2] = {0xFE, 0xFE};
  for (int i = 0; i < 30; ++i) {
    char strt[16];
    std::snprintf(strt, sizeof strt, "%04X,%04X,8140", 0xE000 + i * 10, 0xE000 + i * 10 + 5);
    // Each rule covers six code points and starts ten after the one before, so no two overlap. The
    // return value is the index of the new record, and 30 rules fill the indexes 0 to 29.
    EXPECT_EQ(i, prepareXMLRule(strt, int(std::strlen(strt)), "8140,FEFE", 9, 0xE000 + i * 10, 0xE000 + i * 10 + 5, 2,
                                start, low, high));
  }
  // A copy of the last record, to show that the refused rule did not overwrite it.
  std::vector<unsigned char> rec29(wucp_ccc()->ranges[29].data, wucp_ccc()->ranges[29].data + 108);
  testing::internal::CaptureStderr();
  int rc = prepareXMLRule("F000,F005,8140", 14, "8140,FEFE", 9, 0xF000, 0xF005, 2, start, low, high);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(rc, 0);
  EXPECT_NE(std::string::npos, err.find("ruleInfo_count overfow"));
  EXPECT_EQ(30, wucp_ccc()->range_count);
  EXPECT_EQ(rec29, std::vector<unsigned char>(wucp_ccc()->ranges[29].data, wucp_ccc()->ranges[29].data + 108));
  // An existing rule is found again.
  EXPECT_EQ(3, prepareXMLRule("E01E,E023,8140", 14, "8140,FEFE", 9, 0xE01E, 0xE023, 2, start, low, high));
}

TEST_F(RoadTest, RangeArithmetic) {
  // The GB 18030 example: U+0452..U+200F from 81 30 D3 30.
  unsigned char start[4] = {0x81, 0x30, 0xD3, 0x30}, low[4] = {0x81, 0x30, 0x81, 0x30},
                high[4] = {0xFE, 0x39, 0xFE, 0x39};
  int rec = prepareXMLRule("0452,200F,8130D330", 18, "81308130,FE39FE39", 17, 0x452, 0x200F, 4, start, low, high);
  ASSERT_GE(rec, 0);
  int32_t base;
  std::memcpy(&base, wucp_ccc()->ranges[rec].data + 56, 4);
  // The last byte has ten values, 30 to 39, so D3 in the third place lies (0xD3 - 0x81) * 10 = 820
  // steps after 81 30 81 30. 0x452 is 1106, and 1106 - 820 = 286.
  EXPECT_EQ(286, base);
  unsigned char b[4];
  int len = 0;
  EXPECT_EQ(0, wucpc__range_encode(rec, 0x452, b, 4, &len));
  EXPECT_EQ(0, std::memcmp(b, start, 4));
  uint32_t c = 0;
  EXPECT_EQ(0, wucpc__range_decode(rec, b, 4, &c));
  EXPECT_EQ(0x452u, c);
  // A code point below the range is turned away with a code of its own.
  EXPECT_EQ(2, wucpc__range_encode(rec, 10, b, 4, &len));
}

TEST(PseudoCharTest, Names) {
  EXPECT_EQ(0x110100u, wucpc__pseudo_char_number('0', '0'));
  // Names whose second character is a digit or a capital come first: first * 36 + second, with
  // digits before capitals before small letters. "zZ" is 61 * 36 + 35 = 2231. Those with a small
  // second letter follow from 2232 on: "zz" is 2232 + 61 * 26 + 25 = 3843.
  EXPECT_EQ(0x110100u + 35, wucpc__pseudo_char_number('0', 'Z'));
  EXPECT_EQ(0x110100u + 2231, wucpc__pseudo_char_number('z', 'Z'));
  EXPECT_EQ(0x1109B8u, wucpc__pseudo_char_number('0', 'a'));
  EXPECT_EQ(0x110100u + 3843, wucpc__pseudo_char_number('z', 'z'));
  // 0 means that the two characters are no name; it cannot clash with a real number, as those
  // start at 0x110100.
  EXPECT_EQ(0u, wucpc__pseudo_char_number('0', '!'));
  char a, b;
  // The way back: the number of "0a" has to give the same two characters.
  wucpc__pseudo_char_chars(0x1109B8, &a, &b);
  EXPECT_EQ('0', a);
  EXPECT_EQ('a', b);
  unsigned char form[12];
  // The text form is the three bytes of the introducer U+F8FD followed by the two characters of
  // the name, hence the length 5.
  EXPECT_EQ(5, wucpc__pseudo_form(55, 'A', 'B', form));
  EXPECT_EQ(0, std::memcmp(form,
                           "\xEF\xA3\xBD"
                           "AB",
                           5));
}

}  // namespace

namespace {

// No input ever becomes a path separator or a dot that was not there as
// that very byte: overlong and broken forms give '#'.
TEST_F(RoadTest, NoNewSeparatorsOrDots) {
  // Counts separators and dots together. The tests compare the counts before and after, so one
  // that vanishes is noticed as well as one that appears.
  auto specials = [](const std::string& s) {
    int n = 0;
    for (char ch : s) n += ch == '/' || ch == '\\' || ch == '.';
    return n;
  };
  std::string in;
  for (int a = 0x80; a <= 0xFF; ++a)
    for (int b = 0; b <= 0xFF; ++b) {
      in.assign({char(a), char(b)});
      // C0 AF, an overlong '/', counts 0 on both sides because it becomes "##"; a lead byte
      // followed by a real '/' counts 1 on both.
      Result r = from_utf8(in);
      ASSERT_EQ(0, r.rc);
      ASSERT_EQ(specials(in), specials(r.out)) << a << " " << b;
    }
  // Goes on to three bytes for some leads of longer sequences, with each continuation byte in
  // second place and any byte at all in third.
  for (int a : {0xE0, 0xED, 0xEF, 0xF0, 0xF4})
    for (int b = 0x80; b <= 0xBF; ++b)
      for (int c = 0; c <= 0xFF; ++c) {
        in.assign({char(a), char(b), char(c)});
        Result r = from_utf8(in);
        ASSERT_EQ(specials(in), specials(r.out)) << a << " " << b << " " << c;
      }
}

}  // namespace

namespace {

TEST_F(EngineTest, EleventhPairReplacesTheLeastUsed) {
  const char* pages[] = {"1100", "1101", "4100", "4101", "4102", "4103", "4104", "4105", "4110"};
  int pairs = 0;
  for (const char* a : pages)
    for (const char* b : pages) {
      // Eight pairs start from the first page and three from the second, which makes eleven
      // different ones; a page is not paired with itself.
      if (pairs == 11 || !std::strcmp(a, b)) continue;
      ASSERT_EQ(0, wucpCInit(&conv, a, b));
      conv.ctrl_in = conv.ctrl_out = 1;
      conv.no_shortcuts = 1;
      ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1)) << a << "->" << b;
      ++pairs;
    }
  EXPECT_EQ(11, pairs);
  // The eleventh preparation succeeds although the memory holds ten: it takes over a place instead
  // of adding one.
  EXPECT_EQ(10, wucpc_memory_count());
}

TEST_F(EngineTest, BlanksAndPadding) {
  prepare("4110", "4103");
  conv.method = 4;  // the table road with a two-byte blank
  conv.padding_mode = 2;
  Result r = run("a", 5);
  // 'a' takes two of the five bytes. The three left are no whole number of two-byte blanks, so the
  // run reports 512 and pads nothing.
  EXPECT_EQ(512, r.rc);
  EXPECT_EQ(std::string("a\0", 2), r.out);
  prepare("1100", "4110");
  conv.padding_mode = 3;
  r = run("ab   ", 2);
  // In mode 3 blanks at the end of the input may be dropped when the output is full: all five
  // bytes count as consumed. In the second run 'c' does not fit either, and as it is no blank the
  // result is 32 with the cursor on it.
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("ab", r.out);
  EXPECT_EQ(5, r.consumed);
  r = run("abc  ", 2);
  EXPECT_EQ(32, r.rc);
  EXPECT_EQ(2, r.consumed);
}

TEST(CatchInitTest, ZeroPrintsNothing) {
  // No fixture here, because its startup would come before wucpCInit. The test needs a process
  // without a set-up cache, so that wucpCInit has to do this itself.
  wucp_reset_for_tests();
  wucpc_reset_for_tests();
  // Has to be set before wucpCInit, whose notice about the implicit startup it silences.
  setenv("WUCP_CATCH_INIT", "0", 1);
  WucpConverter c;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, wucpCInit(&c, "1100", "4110"));
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("WUCP_CATCH_INIT");
  EXPECT_EQ(std::string::npos, err.find("Impromptu"));
  // The silent startup still records who caused it; only the message is left out.
  EXPECT_EQ("wucpCInit", std::string(wucpmc_initiator, 9));
  EXPECT_EQ(0, wucpmc_explicit_init);
  testing::internal::CaptureStderr();
  // Without this second reset the cache would still be set up, and wucpCInit would have nothing to
  // report.
  wucp_reset_for_tests();
  EXPECT_EQ(0, wucpCInit(&c, "1100", "4110"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Impromptu CCC initialization by 'wucpCInit'."));
  wucp_reset_for_tests();
}

}  // namespace
