// mbget_tab (input cut into characters by its kind), mbs16_tab (16-bit
// internal character numbers) and the private-use road of su16get_tab.
#include <string>

#include "wucp_mb_fixture.h"

using namespace mbfix;

namespace {

class MbGetTest : public MbTest {
 protected:
  // Maps internal character number n to Unicode u in the cache's map. The
  // built-in map holds no numbers; the few bytes between the map and the
  // first table take small ones.
  static void MapQov(uint32_t n, uint32_t u) {
    WucpCccHeader* h = wucp_ccc();
    ASSERT_LE(h->tcp01_offset + 3 * static_cast<int32_t>(n + 1), h->first_t1);
    if (n > h->tcp01_count) h->tcp01_count = static_cast<uint16_t>(n);
    unsigned char* m = wucpmp + h->tcp01_offset + 3 * static_cast<size_t>(n);
    m[0] = static_cast<unsigned char>(u >> 16);
    m[1] = static_cast<unsigned char>(u >> 8);
    m[2] = static_cast<unsigned char>(u);
  }
};

std::string U16(std::initializer_list<unsigned> units) {
  std::string s;
  for (unsigned u : units) {
    s += static_cast<char>(u >> 8);
    s += static_cast<char>(u & 0xFF);
  }
  return s;
}

std::string U32le(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values)
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

TEST_F(MbGetTest, Utf16WithSubKindIsCutByItsUnits) {
  SetKind("4102", 13, 1);  // a UTF-16 page with a sub-kind is read by mbget_tab
  ASSERT_EQ(8, Prepare("4102", "4105"));
  // A surrogate pair; a lone high surrogate followed by a letter goes
  // through the tables, which refuse it; a letter.
  EXPECT_EQ(U32le({0x1F600, 0x23, 0x41, 0x42}), Conv(U16({0xD83D, 0xDE00, 0xD83D, 0x41, 0x42})));
  // The pseudo-character introducer with a valid name: a pseudo-character,
  // which UTF-32 writes in its text form (the introducer, the two name
  // characters).
  EXPECT_EQ(U32le({0xF8FD, 0x41, 0x42, 0x43}), Conv(U16({0xF8FD, 0x41, 0x42, 0x43})));
  // A high surrogate cut by the end.
  EXPECT_EQ(U32le({0x41, 0x23}), Conv(U16({0x41, 0xD83D})));
  // A lone low surrogate cannot start a character.
  int rc = 0;
  Conv(U16({0xDC00}), &rc);
  EXPECT_EQ(WUCPEUNIQ, rc);
  EXPECT_TRUE(Reported("input character broken|F40|len=2,data=dc00"));
}

TEST_F(MbGetTest, EscapeFormsOfTheAsciiGenericFormat) {
  SetKind("1101", 20);
  Prepare("1101", "8000");
  conv.method = 8;
  conv.lang_kind = 20;
  // "^J889F" carries a Shift JIS character: written unchanged toward Shift JIS.
  EXPECT_EQ(
      "a\x88\x9f"
      "b",
      Conv("a^J889Fb"));
  // An escape of another kind, or with a wrong digit, has no equivalent.
  EXPECT_EQ("#", Conv("^E3021"));
  EXPECT_EQ("#", Conv("^J88G1"));
  // "#042" names internal character 42, which the empty map lacks.
  int rc = 0;
  Conv("#042", &rc);
  EXPECT_EQ(WUCPENOCONV, rc);
  EXPECT_TRUE(Reported("character number out of range|F40|QOVchar 42 > 0 (TCP01mapMax)"));
  MapQov(42, 0x4E00);
  EXPECT_EQ("\x88\xea", Conv("#042"));
  EXPECT_EQ("\x88\xea", Conv("@0042"));
  // A cut escape.
  conv.input_mode = 2;
  std::string out;
  EXPECT_EQ(WUCPEUNIQ, Run("^J88", 16, &out));
}

TEST_F(MbGetTest, InternalCharacterNumbers) {
  Prepare("4102", "4110");
  conv.method = 27;
  MapQov(0x21, 0xE9);
  EXPECT_EQ("\xc3\xa9", Conv(std::string("\x00\x21", 2)));
  // A number without a mapping ends the call with 2048; one beyond the map
  // is reported.
  int rc = 0;
  Conv(std::string("\x00\x20", 2), &rc);
  EXPECT_EQ(WUCPENOCONV, rc);
  Conv("\xff\xff", &rc);
  EXPECT_EQ(WUCPENOCONV, rc);
  EXPECT_TRUE(Reported("character number out of range|F40|QOVchar 65535 > "));
  // An odd byte at the end is a character cut off.
  EXPECT_EQ("\xc3\xa9#", Conv(std::string("\x00\x21\x00", 3)));
  // No room: output full, nothing of the character written.
  std::string out;
  EXPECT_EQ(WUCPETOOLONG, Run(std::string("\x00\x21", 2), 1, &out));
  EXPECT_EQ("", out);
}

TEST_F(MbGetTest, PrivateUseGoesThroughTheRuleConversion) {
  ASSERT_EQ(39, Prepare("4102", "4105"));
  EXPECT_EQ(U32le({0xE000, 0xF0000, 0x41}), Conv(U16({0xE000, 0xDB80, 0xDC00, 0x41})));
  // Toward Latin-1 a private-use character has no equivalent.
  wucpc_reset_for_tests();
  ASSERT_EQ(39, Prepare("4102", "1100"));
  EXPECT_EQ("#A", Conv(U16({0xE000, 0x41})));
  EXPECT_EQ(1, conv.subst_count);
  conv.subst = 0;
  int rc = 0;
  std::string out = Conv(U16({0x41, 0xE000}), &rc);
  EXPECT_EQ(WUCPENOCONV, rc);
  EXPECT_EQ("A", out);
  EXPECT_TRUE(Reported("character not convertable|F40|len=2,data=e000"));
  // With the copy flag the unit's bytes are copied.
  conv.one_copy = 1;
  EXPECT_EQ(std::string("A\xe0\x00", 3), Conv(U16({0x41, 0xE000})));
}

TEST_F(MbGetTest, OneByteToOneByteThroughAFilterTable) {
  Prepare("1100", "1101");
  conv.method = 12;
  std::string out;
  // Without a filter table the method is refused.
  EXPECT_EQ(WUCPENOCONV, Run("abc", 3, &out));
  EXPECT_TRUE(Reported("unsupported table/NLS codepages pair|F38|&1100->1101&"));
  unsigned char table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i < 'a' || i > 'z' ? i : i - 32);
  int32_t offset = 0;
  unsigned char* address = nullptr;
  ASSERT_EQ(0, wucpmc__alloc_t7(table, 256, &offset, &address));
  conv.f1_table = static_cast<uint32_t>(offset);
  EXPECT_EQ(0, Run("abc.1", 5, &out));
  EXPECT_EQ("ABC.1", out);
  // Lengths that differ: the common part is converted, then reported.
  long used = 0;
  EXPECT_EQ(WUCPEINVAL, Run("abcdefghij", 8, &out, &used));
  EXPECT_EQ("ABCDEFGH", out);
  EXPECT_EQ(8, used);
  EXPECT_TRUE(Reported("F1 requires equal sizes|CP7|10 <> 8"));
}
