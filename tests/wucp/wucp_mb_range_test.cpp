// A linear byte range (the four-byte codes of GB 18030) loaded as a range
// rule: few input tables, and both directions against glibc's GB18030.
#include <string>

#include "wucp_mb_fixture.h"

using namespace mbfix;

namespace {

class MbRangeTest : public MbTest {
 protected:
  void SetUp() override {
    MbTest::SetUp();
    rule = Pages::Rule(68, "0452,200F,8130D330", "81308130,FE39FE39");
    const uint32_t cls2 = 2u << 7;
    list[0] = Pages::Row("GBK", 1);
    list[1] = Pages::Row("GB18R", 2);
    list[2] = Pages::Row("CTL", 3 | cls2);
    list[3] = Pages::Row("", 0);
    rows = RowsWithRule("8402T", list, "GB18R", &rule);
    wucpdl_set_extra_segments(rows.data());
  }
  WucpRuleSeg rule{};
  WucpBuildRow list[4]{};
  std::vector<WucpSegRow> rows;
};

}  // namespace

TEST_F(MbRangeTest, FourByteCodesBothWaysLikeIconv) {
  uint16_t t1_before = wucp_ccc()->noof_t1;
  ASSERT_EQ(4, Prepare("8402", "4110"));
  // The range rule costs a few tables, not one per three-byte prefix.
  EXPECT_LT(wucp_ccc()->noof_t1 - t1_before, 600);
  std::string u8, gb;
  // U+1E3F left out: GB 18030-2005 (glibc) moved it to the two-byte code
  // A8BC; the linear range is the 2000 edition's.
  for (uint32_t c = 0x0452; c <= 0x200F; ++c)
    if (c != 0x1E3F) u8 += wucptest::utf8_of(c);
  ASSERT_TRUE(iconv_once("GB18030", "UTF-8", u8, &gb));
  EXPECT_EQ("", FirstDifference(u8, Conv(gb)));
  EXPECT_EQ(0, conv.subst_count);
  wucpc_reset_for_tests();
  ASSERT_EQ(4, Prepare("4110", "8402"));
  EXPECT_EQ("", FirstDifference(gb, Conv(u8)));
  // The neighbours of the range come from the two-byte part.
  std::string edge, want;
  ASSERT_TRUE(iconv_once("GB18030", "UTF-8", "\xd1\x91\xe2\x80\x90", &want));  // U+0451, U+2010
  EXPECT_EQ(want, Conv("\xd1\x91\xe2\x80\x90"));
}

TEST_F(MbRangeTest, BrokenFourByteCodes) {
  ASSERT_EQ(4, Prepare("8402", "4110"));
  // Below a block entry (81 31 ..) a third byte outside its range: the lead
  // alone is skipped and the rest read again ('1' is a digit, 'A' a letter).
  EXPECT_EQ("#1AB", Conv("\x81\x31"
                         "AB"));
  // Below 81 30 the range starts inside the third byte's values: there the
  // tables go one byte deeper, and still only the lead is skipped.
  EXPECT_EQ("#0AB", Conv("\x81\x30"
                         "AB"));
  // A code of the byte space beyond the range's last character.
  std::string out = Conv("\x81\x36\xa5\x32");  // U+2010 + 1 position: not in this range
  EXPECT_EQ('#', out[0]);
  // Cut by the end.
  EXPECT_EQ("a#", Conv("a\x81\x30\xd3"));
}
