// Japanese byte arithmetic (Shift_JIS, level-1 Shift_JIS, JIS, EUC-JP) and the
// language variants of the blended code pages. glibc iconv judges the pair
// arithmetic for every JIS X 0208 character it knows.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpjis.h"

namespace {

using wucptest::Iconv;
using Bytes = std::vector<unsigned char>;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<unsigned char>(x));
  return b;
}

using Fn = int (*)(unsigned char*, int*, const unsigned char*, int*);

// Runs fn over in with room bytes of output; gives the result code.
int Call(Fn fn, const Bytes& in, Bytes* out, int room = 64, int* in_len_back = nullptr) {
  out->assign(static_cast<size_t>(room) + 1, 0xEE);
  int ol = room;
  int il = static_cast<int>(in.size());
  int rc = fn(out->data(), &ol, in.data(), &il);
  out->resize(static_cast<size_t>(ol));
  if (in_len_back) *in_len_back = il;
  return rc;
}

int RunJis(const char* target, bool level1, const Bytes& in, Bytes* out, int room = 64, int* in_len_back = nullptr) {
  out->assign(static_cast<size_t>(room) + 1, 0xEE);
  int ol = room;
  int il = static_cast<int>(in.size());
  int rc = level1 ? wucp_sjis1_run_to_jis(out->data(), &ol, in.data(), &il, target)
                  : wucp_sjis_run_to_jis(out->data(), &ol, in.data(), &il, target);
  out->resize(static_cast<size_t>(ol));
  if (in_len_back) *in_len_back = il;
  return rc;
}

bool IsTrail(int t) {
  return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC);
}

}  // namespace

// Every double-byte Shift_JIS code: EUC and JIS forms as iconv makes them
// where iconv knows the character; the arithmetic round-trips everywhere.
TEST(JisTest, EveryShiftJisPairAgainstIconv) {
  Iconv to_euc("EUC-JP", "SHIFT_JIS"), to_jis("ISO-2022-JP", "SHIFT_JIS");
  ASSERT_NE(to_euc.cd, (iconv_t)-1);
  ASSERT_NE(to_jis.cd, (iconv_t)-1);
  int known = 0;
  for (int l = 0x81; l <= 0xEF; ++l) {
    if (l > 0x9F && l < 0xE0) continue;
    for (int t = 0x40; t <= 0xFC; ++t) {
      if (!IsTrail(t)) continue;
      const Bytes sj = B({l, t});
      Bytes euc, jis, back, ref;
      ASSERT_EQ(Call(wucp_sjis_to_euc, sj, &euc), 0);
      ASSERT_EQ(euc.size(), 2u);
      ASSERT_EQ(Call(wucp_euc_to_sjis, euc, &back), 0);
      EXPECT_EQ(back, sj) << std::hex << l << " " << t;
      ASSERT_EQ(RunJis("8200", false, sj, &jis), 0);
      ASSERT_EQ(Call(wucp_jis_to_sjis, jis, &back), 0);
      EXPECT_EQ(back, sj);
      ASSERT_EQ(Call(wucp_jis_to_euc, jis, &back), 0);
      EXPECT_EQ(back, euc);
      // Cells outside JIS X 0208 (rows 9-15, 85-94) iconv refuses:
      // the arithmetic still gives them their place.
      if (!to_euc.run(sj, &ref)) continue;
      ++known;
      EXPECT_EQ(euc, ref) << std::hex << l << " " << t;
      ASSERT_TRUE(to_jis.run(sj, &ref));
      // Reviewed difference: "8200" leaves the double-byte set with
      // ESC ( J (JIS-Roman), iconv with ESC ( B (ASCII).
      ASSERT_EQ(ref.size(), 8u);
      ref[7] = 0x4A;
      EXPECT_EQ(jis, ref);
    }
  }
  EXPECT_GT(known, 6800);  // the oracle really judged the JIS X 0208 set
}

// EUC-JP to Shift_JIS for every pair and single shift iconv converts.
TEST(JisTest, EveryEucPairAgainstIconv) {
  Iconv to_sj("SHIFT_JIS", "EUC-JP");
  ASSERT_NE(to_sj.cd, (iconv_t)-1);
  for (int a = 0x8E; a <= 0xFE; ++a) {
    if (a > 0x8E && a < 0xA1) continue;
    for (int b = 0xA1; b <= 0xFE; ++b) {
      const Bytes euc = B({a, b});
      Bytes ours, ref, jis, back;
      ASSERT_EQ(Call(wucp_euc_to_sjis, euc, &ours), 0);
      if (to_sj.run(euc, &ref)) {
        EXPECT_EQ(ours, ref) << std::hex << a << " " << b;
      }
      // Through JIS and back (single shifts only for the katakana
      // bytes 0xA1..0xDF, which the JIS reader knows).
      if (a == 0x8E && b > 0xDF) continue;
      ASSERT_EQ(Call(wucp_euc_to_jis, euc, &jis), 0);
      ASSERT_EQ(Call(wucp_jis_to_euc, jis, &back), 0);
      EXPECT_EQ(back, euc) << std::hex << a << " " << b;
    }
  }
}

// Single bytes: ASCII is copied, half-width katakana takes the single shift.
TEST(JisTest, SingleBytesAgainstIconv) {
  Iconv to_euc("EUC-JP", "SHIFT_JIS");
  for (int c = 0x01; c <= 0xDF; ++c) {
    if (c > 0x7F && c < 0xA1) continue;
    const Bytes sj = B({c});
    Bytes ours, ref;
    ASSERT_EQ(Call(wucp_sjis_to_euc, sj, &ours), 0);
    // Reviewed difference: iconv reads 0x5C and 0x7E of Shift_JIS as YEN
    // SIGN and OVERLINE, which EUC-JP lacks; the byte arithmetic copies them.
    if (c == 0x5C || c == 0x7E) {
      EXPECT_EQ(ours, sj);
      continue;
    }
    ASSERT_TRUE(to_euc.run(sj, &ref)) << c;
    EXPECT_EQ(ours, ref) << std::hex << c;
  }
}

// The worked examples.
TEST(JisTest, Examples) {
  struct Case {
    Fn fn;
    Bytes in, out;
  } cases[] = {
      {wucp_sjis_to_euc, B({0x88, 0x9F}), B({0xB0, 0xA1})},
      {wucp_jis_to_sjis, B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x42, 'A'}), B({0x88, 0x9F, 'A'})},
      {wucp_jis_to_sjis, B({0x1B, 0x24, 0x42, 0x5F, 0x21, 0x1B, 0x28, 0x4A}), B({0xE0, 0x40})},
      // ESC $ @ is not recognised: its ESC is copied, the rest follows.
      {wucp_jis_to_sjis, B({0x1B, 0x24, 0x40}), B({0x1B, 0x24, 0x40})},
      {wucp_jis_to_euc, B({0xB1, 0x1B, 0x24, 0x42, 0x30, 0x21, 0x0A, 0x30, 0x21}),
       B({0x8E, 0xB1, 0xB0, 0xA1, 0x0A, 0xB0, 0xA1})},
      {wucp_jis_to_sjis1, B({0x1B, 0x24, 0x42, 0x5F, 0x21}), B({0xA0, 0x40})},
      {wucp_euc_to_sjis, B({0x8E, 0xB1}), B({0xB1})},
      {wucp_euc_to_jis, B({0x8E, 0xB1}), B({0x1B, 0x28, 0x4A, 0xB1})},
      {wucp_euc_to_jis, B({0xB0, 0xA1, 'A'}), B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 'A'})},
      {wucp_sjis1_to_euc, B({0x88, 0x9F, 0x81, 0x40}), B({0xB0, 0xA1, 0xA1, 0xA1})},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(Call(c.fn, c.in, &out), 0);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JisTest, RunsToShiftedForms) {
  struct Case {
    const char* target;
    bool level1;
    Bytes in, out;
    int in_len;
  } cases[] = {
      {"8200", false, B({0x88, 0x9F}), B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A}), 2},
      {"8210", false, B({0x88, 0x9F}), B({0x1C, 0x26, 0x30, 0x21, 0x1C, 0x2E}), 2},
      {"8211", false, B({0x88, 0x9F}),
       B({0x1D, '1', ';', '1', 's', 'm', 'M', 0x30, 0x21, 0x1D, '0', ';', '1', 's', 'm', 'M'}), 2},
      // The run stops at the first single byte.
      {"8200", false, B({0x88, 0x9F, 0x41}), B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A}), 2},
      {"8200", false, B({0x88, 0x9F, 0xE0, 0x40, 0x88}),
       B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x5F, 0x21, 0x1B, 0x28, 0x4A}), 4},
      // Other targets: bare JIS pairs.
      {"8000", false, B({0x88, 0x9F, 0xE0, 0x40}), B({0x30, 0x21, 0x5F, 0x21}), 4},
      // The level-1 run ends at a lead byte above 0x9F.
      {"8200", true, B({0x88, 0x9F, 0xE0, 0x40}), B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A}), 2},
      // A call always moves on: a leading single byte is a run of its own.
      {"8000", false, B({0x41, 0x88, 0x9F}), B({0x00, 0x41}), 1},
  };
  for (const Case& c : cases) {
    Bytes out;
    int il = 0;
    EXPECT_EQ(RunJis(c.target, c.level1, c.in, &out, 64, &il), 0) << c.target;
    EXPECT_EQ(out, c.out) << c.target;
    EXPECT_EQ(il, c.in_len) << c.target;
  }
}

// Output one byte short at every size: the result is 32 and only whole
// sequences and pairs are written, a prefix of the full output.
TEST(JisTest, FullOutputNeverWritesHalfAPiece) {
  const Bytes sj = B({0x88, 0x9F, 0xE0, 0x40, 0xB1, 'A'});
  struct Case {
    Fn fn;
    Bytes in;
  } cases[] = {
      {wucp_sjis_to_8200, sj},
      {wucp_sjis_to_8210, sj},
      {wucp_sjis_to_8211, sj},
      {wucp_sjis_to_euc, sj},
      {wucp_euc_to_jis, B({0xB0, 0xA1, 0x8E, 0xB1, 'A', 0xB0, 0xA1})},
      {wucp_euc_to_sjis, B({0xB0, 0xA1, 0x8E, 0xB1, 'A'})},
      {wucp_jis_to_euc, B({0xB1, 0x1B, 0x24, 0x42, 0x30, 0x21, 0x5F, 0x21})},
  };
  for (const Case& c : cases) {
    Bytes full;
    ASSERT_EQ(Call(c.fn, c.in, &full), 0);
    for (int room = 0; room < static_cast<int>(full.size()); ++room) {
      Bytes out;
      EXPECT_EQ(Call(c.fn, c.in, &out, room), WUCPETOOLONG) << room;
      ASSERT_LE(out.size(), static_cast<size_t>(room));
      EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin())) << room;
    }
  }
  // The JIS readers tell how far they got, so a caller can go on.
  const Bytes jis = B({0x1B, 0x24, 0x42, 0x30, 0x21, 0x5F, 0x21});
  Bytes out;
  int used = 0;
  EXPECT_EQ(Call(wucp_jis_to_sjis, jis, &out, 3, &used), WUCPETOOLONG);
  EXPECT_EQ(out, B({0x88, 0x9F}));
  EXPECT_EQ(used, 5);
}

TEST(JisTest, EucSingleShiftAndLengths) {
  // Half-width katakana with exactly two input bytes given: one was used.
  Bytes out;
  int used = 0;
  EXPECT_EQ(Call(wucp_sjis_to_euc, B({0xB1, 0xB2}), &out, 64, &used), 0);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(Call(wucp_sjis_to_euc, B({0xB1}), &out, 64, &used), 0);
  EXPECT_EQ(out, B({0x8E, 0xB1}));
  // Level 1 refuses anything but a level-1 double-byte character.
  EXPECT_EQ(Call(wucp_sjis1_to_euc, B({0x88, 0x9F, 0xE0, 0x40}), &out), WUCPENOCONV);
  EXPECT_EQ(out, B({0xB0, 0xA1}));
  // One buffer for input and output: the input is read from a copy.
  unsigned char buf[8] = {0x88, 0x9F, 0xB1, 'A'};
  int ol = 8, il = 4;
  EXPECT_EQ(wucp_sjis_to_euc(buf, &ol, buf, &il), 0);
  EXPECT_EQ(Bytes(buf, buf + ol), B({0xB0, 0xA1, 0x8E, 0xB1, 'A'}));

  unsigned char a = 0xB0, b = 0xA1;
  wucp_euc_pair_to_sjis1(&a, &b);
  EXPECT_EQ(a, 0x88);
  EXPECT_EQ(b, 0x9F);

  struct L {
    Bytes t;
    int avail, want;
  } lengths[] = {
      {B({0x41, 0xA1}), 0, 0}, {B({0x41, 0xA1}), 2, 1}, {B({0xA0, 0xA1}), 2, 1}, {B({0xB0, 0xA1}), 2, 2},
      {B({0xB0, 0xA1}), 1, 0}, {B({0x8E, 0xB1}), 2, 2}, {B({0x8E, 0x41}), 2, 1}, {B({0xB0, 0xFF}), 2, 1},
  };
  for (const L& l : lengths) EXPECT_EQ(wucp_euc_char_length(l.t.data(), l.avail), l.want);
}

TEST(JisTest, LanguageVariants) {
  struct Case {
    bool read_all;
    const char* cp;
    char key;
    const char* want;
    int flag;  // flag afterwards (it starts at 7)
  } cases[] = {
      {false, "6100", 'D', "6110", 1}, {false, "6100", 'T', "6190", 0}, {false, "6100", 'G', "6170", 0},
      {false, "6100", 'J', "6101", 0}, {false, "6100", 'C', "6120", 0}, {false, "6100", 'F', "6110", 0},
      {false, "6100", 'Z', "6100", 0}, {false, "6200", 'J', "6280", 0}, {false, "6200", 'E', "6101", 1},
      {false, "6200", 'M', "6230", 0}, {false, "6500", 'i', "6510", 1}, {false, "6500", 'G', "6570", 0},
      {false, "1100", 'D', "1100", 7}, {true, "6500", 'x', "6502", 0},  {true, "6100", 'T', "6103", 0},
      {true, "6100", 'D', "6102", 0},  {true, "6100", 'M', "6100", 0},  {true, "6200", '7', "6101", 1},
      {true, "4110", 'J', "4110", 7},
  };
  for (const Case& c : cases) {
    int flag = 7;
    const char* got = c.read_all ? wucpc__cp_read_all_for_language(c.cp, c.key, &flag)
                                 : wucpc__cp_variant_for_language(c.cp, c.key, &flag);
    EXPECT_EQ(std::string(got, 4), c.want) << c.cp << " " << c.key;
    EXPECT_EQ(flag, c.flag) << c.cp << " " << c.key;
  }
}
