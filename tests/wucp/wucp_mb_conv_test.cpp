// mbconv_tab: East Asian double-byte characters converted by byte
// arithmetic, copied or written in the escape form, the rest through the
// tables; judged against glibc's iconv.
#include <string>

#include "wucp_mb_fixture.h"

using namespace mbfix;

namespace {

class MbConvTest : public MbTest {};

std::string Pair(const WucpCp2& e) {
  return std::string{static_cast<char>(e.b1), static_cast<char>(e.b2)};
}

}  // namespace

TEST_F(MbConvTest, ShiftJisToEucEveryJisCharacterLikeIconv) {
  ASSERT_EQ(6, Prepare("8000", "8004"));
  int checked = 0;
  for (const WucpCp2& e : TestPages().sj1.l2) {
    std::string want;
    ASSERT_TRUE(iconv_once("EUC-JP", "SHIFT_JIS", Pair(e), &want));
    ASSERT_EQ(Hex(want), Hex(Conv(Pair(e)))) << Hex(Pair(e));
    ++checked;
  }
  EXPECT_GT(checked, 6800);
  // Single bytes go through the tables: ASCII, and half-width katakana to
  // its single-shift form.
  EXPECT_EQ("Az\x8e\xb1", Conv("Az\xb1"));
  EXPECT_EQ(0, conv.subst_count);
}

TEST_F(MbConvTest, EucToShiftJisThroughTheTables) {
  ASSERT_EQ(4, Prepare("8004", "8000"));  // the matrix gives the table method for this pair
  // The target is the CP932 form of Shift JIS: judged against iconv's
  // EUC-JP to CP932, character by character, where iconv has the character
  // both ways (the test data holds no one-way mappings).
  int checked = 0;
  for (const WucpCp2& e : TestPages().euc.l2) {
    std::string euc = Pair(e), want, back;
    if (!iconv_once("CP932", "EUC-JP", euc, &want) || !iconv_once("EUC-JP", "CP932", want, &back) || back != euc)
      continue;
    ASSERT_EQ(Hex(want), Hex(Conv(euc))) << Hex(euc);
    ++checked;
  }
  EXPECT_GT(checked, 6800);
  EXPECT_EQ("abc\xb1", Conv("abc\x8e\xb1"));
}

TEST_F(MbConvTest, EucToJisOneShiftedStretchPerCharacter) {
  ASSERT_EQ(6, Prepare("8004", "8200"));
  EXPECT_EQ("\x1b$B0!\x1b(J\x1b$B0!\x1b(Ja", Conv("\xb0\xa1\xb0\xa1"
                                                  "a"));
  EXPECT_EQ("\x1b(J\xb1", Conv("\x8e\xb1"));
}

TEST_F(MbConvTest, ShiftJisRunsToJisShiftedForm) {
  ASSERT_EQ(6, Prepare("8000", "8200"));
  std::string sj =
      "\x88\x9f\x8e\x9a"
      "abc"
      "\x8a\xbf";  // kanji, kanji, abc, kanji
  std::string want;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "SHIFT_JIS", sj, &want));
  EXPECT_EQ("\x1b$B0!;z\x1b(Jabc\x1b$B4A\x1b(J", Conv(sj));
  EXPECT_EQ("\x1b$B0!;z\x1b(Babc\x1b$B4A\x1b(B", want);
}

TEST_F(MbConvTest, JisToShiftJisReadsTheWholeRest) {
  ASSERT_EQ(42, Prepare("8200", "8000"));
  std::string sj;
  for (const WucpCp2& e : TestPages().sj1.l2) sj += Pair(e);
  sj = "x" + sj + "yz";
  std::string jis;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "SHIFT_JIS", sj, &jis));
  EXPECT_EQ(sj, Conv(jis));
  // In input mode 2 the double-byte mode and a pair cut by the end stay for
  // the next call.
  conv.input_mode = 2;
  std::string out;
  long used = 0;
  EXPECT_EQ(WUCPEUNIQ, Run("\x1b$B0!4", 16, &out, &used));
  EXPECT_EQ("\x88\x9f", out);
  EXPECT_EQ(5, used);
  EXPECT_EQ(0, Run("4A\x1b(Ja", 16, &out, &used));
  EXPECT_EQ(
      "\x8a\xbf"
      "a",
      out);
  // An escape sequence cut by the end waits for the next piece too; in
  // input mode 1 a lone ESC at the end is copied.
  EXPECT_EQ(WUCPEUNIQ, Run("b\x1b$", 16, &out, &used));
  EXPECT_EQ("b", out);
  EXPECT_EQ(1, used);
  EXPECT_EQ(0, Run("\x1b$B0!\x1b(J", 16, &out, &used));
  EXPECT_EQ("\x88\x9f", out);
  conv.input_mode = 1;
  EXPECT_EQ("b\x1b", Conv("b\x1b"));
}

TEST_F(MbConvTest, LeadByteCutByTheEnd) {
  ASSERT_EQ(6, Prepare("8000", "8004"));
  EXPECT_EQ("A#", Conv("A\x82"));
  EXPECT_EQ(1, conv.subst_count);
  conv.input_mode = 2;
  std::string out;
  long used = 0;
  EXPECT_EQ(WUCPEUNIQ, Run("A\x82", 16, &out, &used));
  EXPECT_EQ("A", out);
  EXPECT_EQ(1, used);
  EXPECT_TRUE(Reported("input character broken|F40|len=1,data=82"));
}

TEST_F(MbConvTest, ArithmeticWithoutRoomIsCharCodeTooLong) {
  ASSERT_EQ(6, Prepare("8000", "8004"));
  std::string out;
  long used = -1;
  EXPECT_EQ(WUCPETOOLONG, Run("a\x88\x9f", 2, &out, &used));
  EXPECT_EQ("a", out);
  EXPECT_EQ(1, used);
  EXPECT_TRUE(Reported("char code too long|F42"));
}

namespace {
int AnswerZero(int, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*, int) {
  return 0;
}
}  // namespace

TEST_F(MbConvTest, HookThatLetsTheConversionGoOnPassesOverTheCharacter) {
  ASSERT_EQ(6, Prepare("8000", "8004"));
  WucpErrorHook = AnswerZero;
  std::string out;
  long used = 0;
  EXPECT_EQ(0, Run("a\x88\x9f"
                   "b",
                   2, &out, &used));
  EXPECT_EQ("ab", out);
  EXPECT_EQ(4, used);
}

TEST_F(MbConvTest, BrokenTrailByteIsReadAgain) {
  ASSERT_EQ(6, Prepare("8000", "8004"));
  // 0x88 0x20 is no double-byte character: the table walk breaks at the
  // second byte, which then starts the next character.
  EXPECT_EQ("# x", Conv("\x88 x"));
  EXPECT_EQ(1, conv.subst_count);
  conv.subst = 0;
  int rc = 0;
  Conv("\x88 x", &rc);
  EXPECT_EQ(WUCPENOCONV, rc);
  EXPECT_TRUE(Reported("character not convertable|F40|len=1,data=88"));
}

TEST_F(MbConvTest, EscapeForms) {
  SetKind("1101", 20);
  Prepare("8000", "1101");
  conv.method = 6;  // the matrix gives tab for this pair; the escape form is the method's own
  EXPECT_EQ("^J889Fa", Conv("\x88\x9f"
                            "a"));
  SetKind("1101", 21);
  wucpc_reset_for_tests();
  Prepare("8004", "1101");
  conv.method = 6;
  EXPECT_EQ("\x5f\xc5\xc2\xf0\xc1\xf1", Conv("\xb0\xa1"));
}

TEST_F(MbConvTest, GbkToEucGoesThroughTheTablesOrCopiesTheFirstByte) {
  ASSERT_EQ(6, Prepare("8400", "8004"));
  EXPECT_EQ("\xc3\xe6", Conv("\xd6\xd0"));  // U+4E2D
  // With mbc_copy 1 the first byte is copied alone and the second byte is
  // read as the next character.
  wucpc_reset_for_tests();
  wucp_ccc()->mbc_copy = 1;
  ASSERT_EQ(6, Prepare("8400", "8004"));
  EXPECT_EQ(
      "\xd6\xd0"
      "A",
      Conv("\xd6\xd0"
           "A"));
  EXPECT_EQ("\xd6#", Conv("\xd6\xd0"));
}

TEST_F(MbConvTest, KatakanaRangeTowardShiftJis) {
  // A page of the AsianUni kind read with Korean double bytes: a pair whose
  // first byte lies in the half-width katakana range cannot go to Shift JIS.
  SetKind("8500", 39);
  ASSERT_EQ(6, Prepare("8500", "8000"));
  int rc = 0;
  std::string out = Conv("\xb0\xa1", &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("##", out);  // the katakana byte, then the lone lead at the end
  EXPECT_EQ(2, conv.subst_count);
  // Level-1 Shift JIS pairs are copied.
  EXPECT_EQ("\x88\x9f", Conv("\x88\x9f"));
}

TEST_F(MbConvTest, OtherDoubleBytePagesAgainstIconv) {
  struct Case {
    const char *from, *to, *iconv_from, *iconv_to;
    std::string text;
  };
  const Case cases[] = {
      {"8400", "4110", "GBK", "UTF-8", "\xd6\xd0\xce\xc4 GBK \xb1\xea\xd7\xbc"},
      {"8300", "4110", "BIG5", "UTF-8", "\xa4\xa4\xa4\xe5 Big5"},
      {"8500", "4110", "CP949", "UTF-8", "\xc7\xd1\xb1\xb9\xbe\xee UHC"},
      {"8000", "4110", "CP932", "UTF-8", "\x93\xfa\x96\x7b\x8c\xea\xb1\xb2 SJIS"},
  };
  for (const Case& c : cases) {
    wucpc_reset_for_tests();
    Prepare(c.from, c.to);
    std::string want;
    ASSERT_TRUE(iconv_once(c.iconv_to, c.iconv_from, c.text, &want));
    EXPECT_EQ(want, Conv(c.text)) << c.from;
    // And back.
    wucpc_reset_for_tests();
    Prepare(c.to, c.from);
    EXPECT_EQ(c.text, Conv(want)) << c.from;
  }
}
