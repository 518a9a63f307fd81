// UTF-16 input read unit by unit (the methods for UTF-16 input toward pages
// that are not Unicode forms), judged against iconv.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpccc.h"
#include "wucpc.h"
#include "wucpint.h"

namespace {

using wucptest::iconv_once;
using wucptest::start_converter;
using wucptest::stop_converter;

class U16InTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_converter();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  }
  void TearDown() override { stop_converter(); }
  WucpConverter conv{};
  int prepare(const char* from, const char* to, int ctrl_in, int ctrl_out) {
    EXPECT_EQ(0, wucpCInit(&conv, from, to));
    conv.ctrl_in = static_cast<unsigned char>(ctrl_in);
    conv.ctrl_out = static_cast<unsigned char>(ctrl_out);
    conv.no_shortcuts = 1;
    EXPECT_EQ(0, wucpCPrepare(&conv, 1, 1));
    return conv.method;
  }
  int run(const std::string& in, size_t room, std::string* out, long* consumed = nullptr) {
    return wucptest::convert_guarded(&conv, in, room, out, consumed);
  }
};

}  // namespace

std::string Units(std::initializer_list<unsigned> units, bool big) {
  std::string s;
  for (unsigned u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    s += big ? hi : lo;
    s += big ? lo : hi;
  }
  return s;
}

// Every Latin-1 character from UTF-16 in both byte orders, as iconv makes it.
TEST_F(U16InTest, Latin1AgainstIconv) {
  struct Page {
    const char *cp, *name;
    bool big;
    int ctrl_in, method;
  } pages[] = {{"4102", "UTF-16BE", true, 1, 33},
               {"4103", "UTF-16LE", false, 1, 35},
               {"4102", "UTF-16BE", true, 0, 37},
               {"4103", "UTF-16LE", false, 0, 37}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.method);
    ASSERT_EQ(p.method, prepare(p.cp, "1100", p.ctrl_in, 0));
    std::string in, ref, out;
    for (unsigned c = 0xA0; c <= 0xFF; ++c) in += Units({c}, p.big);
    for (unsigned c = 0x20; c < 0x7F; ++c) in += Units({c}, p.big);
    ASSERT_TRUE(iconv_once("ISO-8859-1", p.name, in, &ref));
    EXPECT_EQ(0, run(in, 256, &out));
    EXPECT_EQ(ref, out);
  }
}

// Characters without a Latin-1 equivalent, pairs, lone surrogates, a cut unit.
TEST_F(U16InTest, SurrogatesAndSubstitution) {
  for (bool big : {true, false}) {
    for (int ctrl_in : {1, 0}) {
      SCOPED_TRACE(big * 10 + ctrl_in);
      prepare(big ? "4102" : "4103", "1100", ctrl_in, 0);
      struct Case {
        std::string in, out;
        long consumed;
      } cases[] = {
          {Units({0x41, 0x20AC, 0x42}, big), "A#B", 6},
          {Units({0xD83D, 0xDE00, 0x43}, big), "#C", 6},           // one pair, one character
          {Units({0xD83D, 0x0041}, big), "#A", 4},                 // lone high surrogate
          {Units({0xDE00, 0x0041}, big), "#A", 4},                 // lone low surrogate
          {Units({0x41}, big) + std::string(1, '\x42'), "A#", 3},  // cut unit: substituted
          {Units({0x41, 0xD83D}, big), "A#", 4},                   // cut pair
      };
      for (const Case& c : cases) {
        std::string out;
        long used = 0;
        EXPECT_EQ(0, run(c.in, 16, &out, &used));
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.consumed, used);
      }
    }
  }
}

// Control units: refused by the rejecting method (substituted, or copied
// with the copy flag, or reported), converted by the other.
TEST_F(U16InTest, ControlUnits) {
  std::string out;
  prepare("4102", "1100", 0, 0);
  EXPECT_EQ(0, run(Units({0x41, 0x85, 0x0A}, true), 16, &out));
  EXPECT_EQ("A##", out);
  conv.subst = 0;
  conv.one_copy = 1;
  EXPECT_EQ(0, run(Units({0x41, 0x85}, true), 16, &out));
  EXPECT_EQ(std::string("A\x00\x85", 3), out);
  conv.one_copy = 0;
  WucpErrorHookFn saved = WucpErrorHook;
  WucpErrorHook = [](int code, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*,
                     int) { return code; };
  long used = 0;
  EXPECT_EQ(WUCPENOCONV, run(Units({0x41, 0x85}, true), 16, &out, &used));
  EXPECT_EQ("A", out);
  EXPECT_EQ(2, used);
  WucpErrorHook = saved;
}

// Output one byte short: output full, the input stops at the character.
TEST_F(U16InTest, OutputFull) {
  prepare("4103", "1100", 1, 0);
  std::string out;
  long used = 0;
  WucpErrorHookFn saved = WucpErrorHook;
  WucpErrorHook = [](int code, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*,
                     int) { return code; };
  EXPECT_EQ(WUCPETOOLONG, run(Units({0x41, 0x42, 0x43}, false), 2, &out, &used));
  WucpErrorHook = saved;
  EXPECT_EQ("AB", out);
  EXPECT_EQ(4, used);
}

TEST_F(U16InTest, SubstituteChar) {
  prepare("4110", "1100", 1, 1);
  const char in[2] = {'\xC4', '\x80'};
  char buf[4];
  char* o = buf;
  int result = 0;
  conv.subst = 0;
  conv.one_copy = 0;
  EXPECT_EQ(3, wucpc__substitute_char(&conv, &o, buf + 4, in, in + 2, &result));
  conv.one_copy = 1;
  EXPECT_EQ(2, wucpc__substitute_char(&conv, &o, buf + 1, in, in + 2, &result));
  EXPECT_EQ(buf, o);
  int before = conv.subst_count;
  EXPECT_EQ(0, wucpc__substitute_char(&conv, &o, buf + 4, in, in + 2, &result));
  EXPECT_EQ(std::string(in, 2), std::string(buf, o));
  EXPECT_EQ(before + 1, conv.subst_count);
  conv.subst = 1;
  o = buf;
  EXPECT_EQ(0, wucpc__substitute_char(&conv, &o, buf + 4, in, in + 2, &result));
  EXPECT_EQ("#", std::string(buf, o));
  WucpErrorHookFn saved = WucpErrorHook;
  WucpErrorHook = [](int code, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*,
                     int) { return code; };
  o = buf;
  EXPECT_EQ(2, wucpc__substitute_char(&conv, &o, buf, in, in + 2, &result));
  WucpErrorHook = saved;
  EXPECT_EQ(WUCPETOOLONG, result);
}

// Control codes allowed on both sides: every Latin-1 character, controls
// included, and the pseudo-character introducer with a valid name (one
// character, six bytes) or without (the introducer alone).
TEST_F(U16InTest, ControlsAllowedAndPseudoCharacters) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big);
    ASSERT_EQ(39, prepare(big ? "4102" : "4103", "1100", 1, 1));
    std::string in, ref, out;
    for (unsigned c = 0x01; c <= 0xFF; ++c) in += Units({c}, big);
    ASSERT_TRUE(iconv_once("ISO-8859-1", big ? "UTF-16BE" : "UTF-16LE", in, &ref));
    EXPECT_EQ(0, run(in, 512, &out));
    EXPECT_EQ(ref, out);
    EXPECT_EQ(0, run(Units({0xF8FD, 'A', 'B', 'C'}, big), 16, &out));
    EXPECT_EQ("#C", out);
    EXPECT_EQ(0, run(Units({0xF8FD, 'A', 0xE9}, big), 16, &out));
    EXPECT_EQ("#A\xE9", out);
    EXPECT_EQ(0, run(Units({0xF8FD, 'A'}, big), 16, &out));
    EXPECT_EQ("#A", out);
  }
}
