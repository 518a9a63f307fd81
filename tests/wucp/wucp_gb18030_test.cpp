// GB 18030 ("8401": the 2000 edition, "8402": the 2005 edition), judged by
// glibc's iconv (GB18030), which did not make the data: every one- and
// two-byte code both ways, every character of the Basic Multilingual Plane
// into the page and every four-byte code of that plane out of it, and the
// four-byte codes of the other planes at sample points and their ends.
//
// Reviewed differences from glibc (listed below with the page's own values):
// - glibc reads 24 two-byte codes (A6D9-A6DF, A6EC, A6ED, A6F3, FE51-FE53,
//   FE59, FE61, FE66, FE67, FE6C, FE6D, FE76, FE7E, FE90, FE91, FEA0) as the
//   vertical forms and CJK characters that Unicode 4.1 added (as the 2022
//   edition does for most of them); the 2000 and 2005 editions give them
//   private-use characters, and so do both pages. The characters glibc reads
//   there have four-byte codes in the pages (the ten vertical forms and eight
//   CJK characters of the plane, e.g. U+FE10 = 84318236, and six characters
//   of plane 2 in the linear range), which glibc refuses to read and never
//   writes.
// - 8401 only: the 2000 edition has A8BC = U+E7C7 and 8135F437 = U+1E3F;
//   glibc follows the 2005 edition (A8BC = U+1E3F, 8135F437 = U+E7C7).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpc.h"
#include "wucpint.h"
#include "wucpseg.h"

namespace {

using wucptest::Conv;
using wucptest::hex;
using wucptest::Iconv;
using wucptest::start_converter;
using wucptest::stop_converter;
using wucptest::utf8_of;

// The bytes of a code written as one big-endian number (1, 2 or 4 bytes).
std::string bytes_of(uint32_t code) {
  std::string s;
  int n = code > 0xFFFF ? 4 : code > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) s += char((code >> (8 * i)) & 0xFF);
  return s;
}

// The four-byte code at a position of the byte space 81308130-FE39FE39.
std::string four_byte(uint32_t i) {
  return std::string{char(0x81 + i / 12600), char(0x30 + i / 1260 % 10), char(0x81 + i / 10 % 126),
                     char(0x30 + i % 10)};
}

// Codes the page reads otherwise than glibc: the page's character.
struct Diff {
  uint32_t code;
  uint32_t ours;
};
// Both editions: private use, where glibc reads Unicode 4.1 characters.
const Diff kPrivateUse[] = {
    {0xA6D9, 0xE78D}, {0xA6DA, 0xE78E}, {0xA6DB, 0xE78F}, {0xA6DC, 0xE790}, {0xA6DD, 0xE791}, {0xA6DE, 0xE792},
    {0xA6DF, 0xE793}, {0xA6EC, 0xE794}, {0xA6ED, 0xE795}, {0xA6F3, 0xE796}, {0xFE51, 0xE816}, {0xFE52, 0xE817},
    {0xFE53, 0xE818}, {0xFE59, 0xE81E}, {0xFE61, 0xE826}, {0xFE66, 0xE82B}, {0xFE67, 0xE82C}, {0xFE6C, 0xE831},
    {0xFE6D, 0xE832}, {0xFE76, 0xE83B}, {0xFE7E, 0xE843}, {0xFE90, 0xE854}, {0xFE91, 0xE855}, {0xFEA0, 0xE864},
};
// The 2000 edition's pair, which the 2005 edition exchanged.
const Diff kEdition2000[] = {{0xA8BC, 0xE7C7}, {0x8135F437, 0x1E3F}};

struct Edition {
  const char* cp;
  bool y2000;
};

class Gb18030Test : public ::testing::TestWithParam<Edition> {
 protected:
  void SetUp() override {
    start_converter(&saved_hook_);
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
    ASSERT_TRUE(from_glibc_.ok() && to_glibc_.ok());
    ASSERT_EQ(0, in_.prepare(GetParam().cp, "4110"));
    ASSERT_EQ(0, out_.prepare("4110", GetParam().cp));
    for (const Diff& d : kPrivateUse) listed_[d.code] = d.ours;
    if (GetParam().y2000)
      for (const Diff& d : kEdition2000) listed_[d.code] = d.ours;
    for (const auto& [code, c] : listed_) {
      ours_code_[c] = code;
      std::string g;
      ASSERT_TRUE(from_glibc_.run(bytes_of(code), &g));
      glibc_chars_.insert(g);
    }
  }
  void TearDown() override { stop_converter(&saved_hook_); }

  // One code read by the page and by glibc: a description of the
  // difference, or "" when they agree (or both refuse the code).
  std::string read_check(const std::string& code) {
    std::string ours, want;
    bool ok = in_.run(code, &ours);
    uint32_t number = 0;
    for (unsigned char b : code) number = number << 8 | b;
    auto it = listed_.find(number);
    bool want_ok = it != listed_.end() ? (want = utf8_of(it->second), true) : from_glibc_.run(code, &want);
    // The characters glibc reads for listed codes: glibc refuses their
    // four-byte codes, which the page reads as them.
    bool theirs = ok && !want_ok && number > 0xFFFF && glibc_chars_.count(ours);
    if (!theirs && (ok != want_ok || (ok && ours != want)))
      return hex(code) + ": " + (ok ? hex(ours) : "none") + " want " + (want_ok ? hex(want) : "none");
    if (!ok) return "";
    // Back: every code the page reads is one it writes.
    std::string back;
    if (!out_.run(ours, &back) || back != code) return hex(code) + " back: " + hex(back);
    return "";
  }
  // One character written by the page and by glibc.
  std::string write_check(uint32_t c) {
    std::string u = utf8_of(c), ours, want;
    bool ok = out_.run(u, &ours);
    auto it = ours_code_.find(c);
    if (it != ours_code_.end()) {
      if (!ok || ours != bytes_of(it->second)) return "U+" + hex(bytes_of(c)) + ": " + hex(ours) + " (listed)";
      return "";
    }
    if (glibc_chars_.count(u)) {
      // glibc writes it with a code the page reads as private use: the
      // page writes its own code for it, which reads back to it.
      std::string again;
      if (!ok || !in_.run(ours, &again) || again != u) return "U+" + hex(bytes_of(c)) + ": " + hex(ours);
      return "";
    }
    bool want_ok = to_glibc_.run(u, &want);
    if (ok != want_ok || (ok && ours != want))
      return "U+" + hex(bytes_of(c)) + ": " + (ok ? hex(ours) : "none") + " want " + (want_ok ? hex(want) : "none");
    return "";
  }

  Iconv from_glibc_{"UTF-8", "GB18030"}, to_glibc_{"GB18030", "UTF-8"};
  Conv in_, out_;
  std::map<uint32_t, uint32_t> listed_;     // code -> the page's character
  std::map<uint32_t, uint32_t> ours_code_;  // the page's character -> code
  std::set<std::string> glibc_chars_;       // glibc's characters for the listed codes (UTF-8)
  WucpErrorHookFn saved_hook_ = nullptr;
};

// Collects at most ten differences, counts all.
struct Failures {
  int count = 0;
  std::string first;
  void add(const std::string& s) {
    if (s.empty()) return;
    if (++count <= 10) first += s + "\n";
  }
};

TEST_P(Gb18030Test, OneAndTwoByteCodesBothWays) {
  Failures f;
  for (int b = 0; b < 256; ++b) f.add(read_check(std::string(1, char(b))));
  for (int b1 = 0x81; b1 <= 0xFE; ++b1)
    for (int b2 = 0x40; b2 <= 0xFF; ++b2) f.add(read_check(std::string{char(b1), char(b2)}));
  EXPECT_EQ(0, f.count) << f.first;
}

TEST_P(Gb18030Test, EveryBmpCharacterIntoThePage) {
  Failures f;
  for (uint32_t c = 0; c <= 0xFFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) f.add(write_check(c));
  EXPECT_EQ(0, f.count) << f.first;
}

// Every four-byte code of the plane (81308130 to 8431A439), and the codes of
// the byte space after it up to the other planes' first code, which neither
// reads.
TEST_P(Gb18030Test, EveryBmpFourByteCodeOutOfThePage) {
  Failures f;
  int read = 0;
  for (uint32_t i = 0; i < 39420; ++i) {
    std::string code = four_byte(i), out;
    f.add(read_check(code));
    read += in_.run(code, &out);
  }
  EXPECT_EQ(39420, read);
  for (uint32_t i = 39420; i < 189000; i += 37) f.add(read_check(four_byte(i)));
  f.add(read_check(four_byte(189000 - 1)));  // 8F39FE39, just before U+10000
  EXPECT_EQ(0, f.count) << f.first;
}

// The other planes: U+10000 = 90308130 to U+10FFFF = E3329A35, one linear
// range; sample points, its ends, the characters glibc reads for listed codes,
// and the codes after its end.
TEST_P(Gb18030Test, SupplementaryPlanesAtSamplePointsAndEnds) {
  Failures f;
  std::vector<uint32_t> chars = {0x10000, 0x10001, 0x1FFFF, 0x20000, 0x2A6D6, 0xEFFFF, 0xF0000, 0x10FFFE, 0x10FFFF};
  for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 97) chars.push_back(c);
  for (uint32_t c : chars) {
    f.add(write_check(c));
    std::string code;
    if (to_glibc_.run(utf8_of(c), &code) && code.size() == 4) f.add(read_check(code));
  }
  for (const std::string& u : glibc_chars_) {
    std::string ours, again;
    if (u.size() == 4) {
      EXPECT_TRUE(out_.run(u, &ours) && ours.size() == 4 && in_.run(ours, &again) && again == u) << hex(u);
    }
  }
  std::string out;
  EXPECT_TRUE(in_.run("\x90\x30\x81\x30", &out) && out == utf8_of(0x10000));
  EXPECT_TRUE(in_.run("\xE3\x32\x9A\x35", &out) && out == utf8_of(0x10FFFF));
  for (const char* beyond : {"\xE3\x32\x9A\x36", "\xE3\x39\xFE\x39", "\xFE\x39\xFE\x39"}) f.add(read_check(beyond));
  EXPECT_EQ(0, f.count) << f.first;
}

// The pair the 2005 edition exchanged, both ways.
TEST_P(Gb18030Test, EditionPair) {
  bool y2000 = GetParam().y2000;
  std::string out;
  EXPECT_TRUE(in_.run("\xA8\xBC", &out));
  EXPECT_EQ(utf8_of(y2000 ? 0xE7C7 : 0x1E3F), out);
  EXPECT_TRUE(in_.run("\x81\x35\xF4\x37", &out));
  EXPECT_EQ(utf8_of(y2000 ? 0x1E3F : 0xE7C7), out);
  EXPECT_TRUE(out_.run(utf8_of(0x1E3F), &out));
  EXPECT_EQ(y2000 ? "\x81\x35\xF4\x37" : "\xA8\xBC", out);
  EXPECT_TRUE(out_.run(utf8_of(0xE7C7), &out));
  EXPECT_EQ(y2000 ? "\xA8\xBC" : "\x81\x35\xF4\x37", out);
}

INSTANTIATE_TEST_SUITE_P(Editions, Gb18030Test, ::testing::Values(Edition{"8401", true}, Edition{"8402", false}),
                         [](const ::testing::TestParamInfo<Edition>& i) { return std::string("cp") + i.param.cp; });

class Gb18030DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_converter();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  }
  void TearDown() override { stop_converter(); }
};

// Both editions share their range rules: 13 records of the cache's 30, and
// the input tables of a page stay few (the rules sit at the byte that
// decides, not below every three-byte prefix).
TEST_F(Gb18030DataTest, RangeRulesAreSharedAndTablesFew) {
  uint16_t t1 = wucp_ccc()->noof_t1;
  Conv a, b, c, d;
  ASSERT_EQ(0, a.prepare("8401", "4110"));
  // About 800: the listed four-byte codes of the small stretches.
  EXPECT_LT(wucp_ccc()->noof_t1 - t1, 1000);
  ASSERT_EQ(0, b.prepare("4110", "8401"));
  ASSERT_EQ(0, c.prepare("8402", "4110"));
  ASSERT_EQ(0, d.prepare("4110", "8402"));
  EXPECT_EQ(13, wucp_ccc()->range_count);
  EXPECT_EQ(0, wucp_ccc()->overflow);
  for (const char* name : {"8401T", "8402T"}) {
    const WucpSegRow* t = wucp_find_segment(name);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(WUCP_SEG_BUILD, t->kind);
    int rules = 0;
    for (const WucpBuildRow* r = static_cast<const WucpBuildRow*>(t->segment); r->name[0]; ++r) {
      char n[5];
      std::memset(n, ' ', 5);
      std::memcpy(n, r->name, std::strlen(r->name));
      const WucpSegRow* s = wucp_find_segment(n);
      ASSERT_NE(nullptr, s) << r->name;
      if (s->kind != WUCP_SEG_RULE) continue;
      const WucpRuleSeg* rs = static_cast<const WucpRuleSeg*>(s->segment);
      EXPECT_EQ(68u, rs->header & 0x7F);
      EXPECT_LE((rs->header >> 7) & 0x1F, 20u);
      ++rules;
    }
    EXPECT_EQ(13, rules) << name;
  }
}

// A four-byte code broken off by a byte that cannot continue it, also with
// the end of the input right after that byte: one substitution for its lead
// byte, and the bytes after the lead are read again, whether the tables or
// a range rule read the code (as ICU's uconv reads them, and uconv judges);
// only a code cut off by the end of the input takes the rest of the input
// with it.
TEST_F(Gb18030DataTest, BrokenFourByteCodeKeepsTheBytesAfterIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A\x95\x32"
       "B",
       "A#2B"},
      {"A\x95\x32"
       "BC",
       "A#2BC"},
      {"A\x95\x32\x81"
       "B",
       "A#2\xE4\xB8\x85"},
      {"A\x95\x32\x81\x7F"
       "B",
       "A#2#\x7F"
       "B"},
      {"A\x81\x30"
       "B",
       "A#0B"},
      {"\x81\x31"
       "AB",
       "#1AB"},
      {"\x81\x30\x81"
       "AB",
       "#0\xE4\xB8\x84"
       "B"},
      {"A\x95\x32\x82\x36"
       "B",
       "A\xF0\xA0\x80\x80"
       "B"},
      {"A\x95\x32", "A#"},
      {"A\x95\x32\x81", "A#"},
      {"A\x81\x30\x81\x30", "A\xC2\x80"},
  };
  for (const char* cp : {"8401", "8402"}) {
    Conv c;
    ASSERT_EQ(0, c.prepare(cp, "4110"));
    for (const Case& k : cases) {
      std::string out;
      long used = 0;
      EXPECT_EQ(0, wucptest::convert_guarded(&c.c, k.in, 64, &out, &used)) << cp << " " << hex(k.in);
      EXPECT_EQ(hex(k.want), hex(out)) << cp << " " << hex(k.in);
      EXPECT_EQ(static_cast<long>(k.in.size()), used);
      std::string judged;
      if (wucptest::uconv_to_utf8("gb18030", k.in, &judged)) {
        EXPECT_EQ(hex(judged), hex(out)) << "uconv " << hex(k.in);
      }
    }
  }
}

}  // namespace
