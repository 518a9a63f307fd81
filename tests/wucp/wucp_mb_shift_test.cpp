// ISO-2022 shift rules loaded into the tables: the input state tables with
// their escape sequences, the shifted output with merged stretches, and the
// JIS page against glibc's ISO-2022-JP.
#include <string>

#include "wucp_mb_fixture.h"
#include "wucpml.h"

using namespace mbfix;

namespace {

// Every JIS X 0208 character of the test data, as UTF-8.
std::string AllJisUtf8() {
  std::string sj;
  for (const WucpCp2& e : TestPages().sj1.l2) {
    sj += static_cast<char>(e.b1);
    sj += static_cast<char>(e.b2);
  }
  std::string u8;
  EXPECT_TRUE(iconv_once("UTF-8", "SHIFT_JIS", sj, &u8));
  return u8;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class ShiftRuleTest : public MbTest {};

}  // namespace

TEST_F(ShiftRuleTest, InputSlotOfJisHasStateTables) {
  EXPECT_EQ(41, Prepare("8200", "4110"));  // l_tab under ISO-2022 input becomes 2022_tab
  const WucpCccHeader* h = wucp_ccc();
  ASSERT_EQ(2, h->noof_iso2022);
  EXPECT_EQ(std::string("\x1b$B", 3), std::string(h->strt_back[0].strt, h->strt_back[0].strt_len));
  EXPECT_EQ(std::string("\x1b(J", 3), std::string(h->strt_back[0].back, h->strt_back[0].back_len));
  EXPECT_EQ(std::string("\x1b(B", 3), std::string(h->strt_back[1].back, h->strt_back[1].back_len));
  WucpCpRow* row = Row("8200");
  EXPECT_EQ(3u, row->flags & 0x3FFu);
  // The root of every loaded input slot is a state table: entry 0 the
  // unshifted state, entries 1 and 2 the two shift sequences.
  uint32_t* root = wucp_t1(static_cast<int32_t>(conv.in_table));
  for (int s = 0; s <= 2; ++s) EXPECT_EQ(WUCP_T1_NEXT, wucp_t1_kind(root[s])) << s;
  EXPECT_EQ(0u, root[3]);
  // ESC $ B in state 0 is rule 71 to state 1; ESC ( J and ESC ( B lead back
  // to state 0 in every state.
  auto rule_at = [](uint32_t table, const char* seq) {
    uint32_t t = table & 0xFFFFFF;
    for (int i = 0; i < 2; ++i) t = wucp_t1(static_cast<int32_t>(t))[static_cast<unsigned char>(seq[i])] & 0xFFFFFF;
    return wucp_t1(static_cast<int32_t>(t))[static_cast<unsigned char>(seq[2])];
  };
  uint32_t e = rule_at(root[0], "\x1b$B");
  EXPECT_EQ(WUCP_T1_RULE, wucp_t1_kind(e));
  EXPECT_EQ(71u, e & 0x1FFF);
  EXPECT_EQ(1u, (e >> 13) & 15);
  for (int s = 0; s <= 2; ++s)
    for (const char* back : {"\x1b(J", "\x1b(B"}) {
      uint32_t b = rule_at(root[s], back);
      EXPECT_EQ(71u, b & 0x1FFF) << s;
      EXPECT_EQ(0u, (b >> 13) & 15) << s;
    }
  // A second page of the same rules registers nothing new.
  WucpConverter other{};
  ASSERT_EQ(0, wucpCInit(&other, "8200", "4110"));
  other.ctrl_in = 0;
  ASSERT_EQ(0, wucpCPrepare(&other, 1, 1));
  EXPECT_EQ(2, wucp_ccc()->noof_iso2022);
}

TEST_F(ShiftRuleTest, JisDecodesIconvIso2022Jp) {
  ASSERT_EQ(41, Prepare("8200", "4110"));
  std::string u8 = "ASCII text, then " + AllJisUtf8() + " and back\r\n";
  std::string jis;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "UTF-8", u8, &jis));
  EXPECT_EQ(u8, Conv(jis));
  EXPECT_EQ(0, conv.subst_count);
}

TEST_F(ShiftRuleTest, JisOutputMatchesIconvWithJisRomanShiftIn) {
  ASSERT_EQ(4, Prepare("4110", "8200"));
  std::string u8 = "abc" + AllJisUtf8() + "xyz\xe6\xbc\xa2!\xe5\xad\x97";
  std::string want;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "UTF-8", u8, &want));
  // This page leaves the double-byte set with ESC ( J, iconv with ESC ( B.
  want = Replace(want, "\x1b(B", "\x1b(J");
  if (want.size() < 3 || want.compare(want.size() - 3, 3, "\x1b(J")) want += "\x1b(J";
  EXPECT_EQ(want, Conv(u8));
}

TEST_F(ShiftRuleTest, ShiftedStretchesMergeButNotAcrossCalls) {
  ASSERT_EQ(4, Prepare("4110", "8200"));
  const std::string kan = "\xe6\xbc\xa2", ji = "\xe5\xad\x97";  // JIS 3441, 3B7A
  EXPECT_EQ("\x1b$B4A;z\x1b(J", Conv(kan + ji));
  EXPECT_EQ("\x1b$B4A\x1b(Ja\x1b$B;z\x1b(J", Conv(kan + "a" + ji));
  // The second call never backs up into the first call's output.
  EXPECT_EQ("\x1b$B4A\x1b(J", Conv(kan));
  EXPECT_EQ("\x1b$B;z\x1b(J", Conv(ji));
  // No room for the shift-in: nothing of the character is written.
  std::string out;
  EXPECT_EQ(WUCPETOOLONG, Run(kan, 7, &out));
  EXPECT_EQ("", out);
}

TEST_F(ShiftRuleTest, ShiftStateSurvivesCallsInInputModeTwo) {
  ASSERT_EQ(41, Prepare("8200", "4110"));
  conv.input_mode = 2;
  std::string out;
  long used = 0;
  EXPECT_EQ(0, Run("\x1b$B4A", 64, &out, &used));
  EXPECT_EQ("\xe6\xbc\xa2", out);
  EXPECT_EQ(5, used);
  // A pair cut by the end stays in the input.
  EXPECT_EQ(WUCPEUNIQ, Run(";", 64, &out, &used));
  EXPECT_EQ(0, used);
  EXPECT_EQ(0, Run(";z\x1b(JA", 64, &out, &used));
  EXPECT_EQ(
      "\xe5\xad\x97"
      "A",
      out);
  // Input mode 1 starts every call unshifted.
  conv.input_mode = 1;
  EXPECT_EQ(0, Run("\x1b$B4A", 64, &out));
  EXPECT_EQ("4A", Conv("4A"));
}

TEST_F(ShiftRuleTest, EscapeWithoutSequenceIsAControlCharacter) {
  ASSERT_EQ(41, Prepare("8200", "4110"));
  EXPECT_EQ(
      "\x1b"
      "x\x1b$",
      Conv("\x1bx\x1b$"));
}

TEST_F(ShiftRuleTest, MethodsThatCannotFollowShiftStatesAreRefused) {
  EXPECT_EQ(0, wucpCInit(&conv, "8200", "1100"));
  conv.ctrl_in = 1;
  EXPECT_EQ(WUCPENOCONV, wucpCPrepare(&conv, 1, 1));
  EXPECT_TRUE(Reported("'8200'->'1100': NLS_JIS->NLS_not cannot combine tab_mbtunnel with ISO-2022|CPR"));
}

TEST_F(ShiftRuleTest, MissingShiftedSegmentFailsTheLoad) {
  static WucpRuleSeg bad = Pages::Rule(2, "NOSEG,unsj,", "1B2442,1B284A");
  static WucpBuildRow list[3] = {Pages::Row("ASCII", 1), Pages::Row("BADRL", 2), Pages::Row("", 0)};
  std::vector<WucpSegRow> rows = RowsWithRule("8210T", list, "BADRL", &bad);
  wucpdl_set_extra_segments(rows.data());
  WucpCpRow* row = Row("8210");
  std::memcpy(row->segment, "8210T", 5);
  row->source = '2';
  int32_t end_before = wucp_ccc()->end_t1;
  EXPECT_EQ(0, wucpCInit(&conv, "8210", "4110"));
  EXPECT_EQ(WUCPENOCONV, wucpCPrepare(&conv, 1, 1));
  EXPECT_TRUE(Reported("in segment \"NOSEG\"not in F5 memory|CPD"));
  EXPECT_EQ(0, row->slot[0].root);
  EXPECT_EQ(0u, row->flags & 0x3FFu);
  EXPECT_EQ(end_before, wucp_ccc()->end_t1);
  wucpdl_set_extra_segments(TestPages().rows.data());
}

TEST_F(ShiftRuleTest, ShiftStateWithoutItsTableIsReported) {
  ASSERT_EQ(41, Prepare("8200", "4110"));
  conv.input_mode = 2;
  conv.state |= 5u << 10;
  std::string out;
  EXPECT_EQ(WUCPEINTERN, Run("abc", 16, &out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(Reported("T1 not prepared for ISO-2022 status|CQR|JIS? &"));
}
