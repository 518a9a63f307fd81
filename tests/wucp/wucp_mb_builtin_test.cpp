// The multibyte methods on the built-in Japanese data, judged against
// glibc's iconv: JIS (ISO-2022) in and out through the shift rules, and the
// byte arithmetic between Shift JIS and JIS.
#include <string>

#include "cat.h"
#include "wucp_mb_fixture.h"

using namespace mbfix;

namespace {

// The built-in pages only: no extra segments.
class MbBuiltinTest : public MbTest {
 protected:
  void SetUp() override {
    MbTest::SetUp();
    wucpdl_set_extra_segments(nullptr);
  }
  // Every JIS X 0208 character as Shift JIS pairs (iconv's SHIFT_JIS).
  static std::string AllJisSjis() {
    std::string sj;
    Decoder dec("SHIFT_JIS");
    for (unsigned b1 = 0x81; b1 <= 0xEF; ++b1) {
      if (b1 > 0x9F && b1 < 0xE0) continue;
      for (unsigned b2 = 0x40; b2 <= 0xFC; ++b2) {
        unsigned char b[2] = {static_cast<unsigned char>(b1), static_cast<unsigned char>(b2)};
        if (dec(b, 2)) sj.append(reinterpret_cast<const char*>(b), 2);
      }
    }
    return sj;
  }
  static std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
    return s;
  }
};

}  // namespace

TEST_F(MbBuiltinTest, JisPageAgainstIconvIso2022Jp) {
  std::string u8;
  ASSERT_TRUE(iconv_once("UTF-8", "SHIFT_JIS", "line 1\n" + AllJisSjis() + "\nend", &u8));
  std::string jis;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "UTF-8", u8, &jis));
  ASSERT_EQ(41, Prepare("8200", "4110"));
  EXPECT_EQ("", FirstDifference(u8, Conv(jis)));
  EXPECT_EQ(0, conv.subst_count);
  wucpc_reset_for_tests();
  ASSERT_EQ(4, Prepare("4110", "8200"));
  // The page leaves the double-byte set with ESC ( J where iconv writes ESC ( B.
  EXPECT_EQ("", FirstDifference(Replace(jis, "\x1b(B", "\x1b(J"), Conv(u8)));
}

TEST_F(MbBuiltinTest, ShiftJisAndJisByArithmetic) {
  std::string sj = qovtest::Cat("x", AllJisSjis(), "yz");
  std::string jis;
  ASSERT_TRUE(iconv_once("ISO-2022-JP", "SHIFT_JIS", sj, &jis));
  ASSERT_EQ(6, Prepare("8000", "8200"));
  EXPECT_EQ("", FirstDifference(Replace(jis, "\x1b(B", "\x1b(J"), Conv(sj)));
  wucpc_reset_for_tests();
  ASSERT_EQ(42, Prepare("8200", "8000"));
  EXPECT_EQ("", FirstDifference(sj, Conv(jis)));
}
