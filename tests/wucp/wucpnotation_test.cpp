// Pseudo-character names, their iterators, the hexadecimal rule reader and
// the notation rules that spell pseudo-characters out between two texts.
#include <string>
#include <vector>

#include "wucp_mb_fixture.h"
#include "wucpc.h"
#include "wucpml.h"

using namespace mbfix;

namespace {

// Takes the length from the caller, so zero bytes inside the data are kept.
std::string bytes(const unsigned char* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Both characters run through 0-9, A-Z and a-z, 62 values each, the second one fastest. That makes
// 62 * 62 = 3844 names, and the index of a name is 62 * first + second.
TEST(PseudoNames, IteratorRunsThroughAllNamesInOrder) {
  // The numbers follow another order than the names. A digit or capital in second place gives 36 *
  // first + second, so "zZ" is 61 * 36 + 35 = 2231. Names ending in a small letter come after
  // these 2232: "0a" is 2232, which makes 0x1109B8, and "zz" is 2232 + 61 * 26 + 25 = 3843.
  struct Stop {
    int index;
    const char* name;
    uint32_t number;
  } stops[] = {
      {0, "00", 0x110100},       {1, "01", 0x110101},           {10, "0A", 0x11010A},
      {35, "0Z", 0x110100 + 35}, {36, "0a", 0x1109B8},          {61, "0z", 0x1109B8 + 25},
      {62, "10", 0x110100 + 36}, {3843, "zz", 0x110100 + 3843}, {61 * 62 + 35, "zZ", 0x110100 + 2231},
  };
  // A zeroed iterator stands before "00"; no other setup is needed.
  WucpPseudoIter it{};
  std::vector<std::string> names;
  std::vector<uint32_t> numbers;
  uint32_t n = 0;
  char name[2];
  while (wucpc__next_pseudo_char(&it, &n, name)) {
    // The name has two characters and no terminator, so the length must be given.
    names.emplace_back(name, 2);
    numbers.push_back(n);
    // Stops the test if the iterator does not finish, before the vectors grow without limit.
    ASSERT_LE(names.size(), 3844u);
  }
  ASSERT_EQ(3844u, names.size());
  for (const Stop& s : stops) {
    EXPECT_EQ(s.name, names[static_cast<size_t>(s.index)]) << s.index;
    EXPECT_EQ(s.number, numbers[static_cast<size_t>(s.index)]) << s.index;
  }
  // Every number of the range once.
  std::vector<bool> seen(3844);
  // The range is asserted first because x indexes seen. With 3844 numbers in range and none met
  // twice, no number can be left out.
  for (uint32_t x : numbers) {
    ASSERT_GE(x, WUCP_PSEUDO_FIRST);
    ASSERT_LE(x, WUCP_PSEUDO_LAST);
    EXPECT_FALSE(seen[x - WUCP_PSEUDO_FIRST]);
    seen[x - WUCP_PSEUDO_FIRST] = true;
  }
  // Finished stays finished.
  EXPECT_FALSE(wucpc__next_pseudo_char(&it, &n, name));
}

TEST(PseudoNames, Utf8IteratorGivesTheIntroducer) {
  WucpPseudoIter it{};
  uint32_t n = 0;
  char name[2];
  unsigned char intro[3] = {};
  ASSERT_TRUE(wucpc__next_pseudo_char_utf8(&it, &n, name, intro));
  // EF A3 BD is U+F8FD in UTF-8, the same character whose two bytes F8 FD open the records in
  // NameRecord.
  EXPECT_EQ("\xEF\xA3\xBD", bytes(intro, 3));
  EXPECT_EQ("00", std::string(name, 2));
  ASSERT_TRUE(wucpc__next_pseudo_char_utf8(&it, &n, name, intro));
  EXPECT_EQ(0x110101u, n);
}

TEST(PseudoNames, NameRecord) {
  // A record is six bytes: F8 FD, then the two name characters as 16-bit units, high byte first.
  // The literals are split after each \0 because a digit right behind it would be read as part of
  // an octal escape, and the explicit length keeps the zeros. 0x41 and 0x110100 + 3844 lie outside
  // the range and get the record of "00".
  struct Case {
    uint32_t number;
    std::string text;
  } cases[] = {
      {0x110100, std::string("\xF8\xFD\0"
                             "0\0"
                             "0",
                             6)},
      {0x110100 + 35, std::string("\xF8\xFD\0"
                                  "0\0"
                                  "Z",
                                  6)},
      {0x1109B8, std::string("\xF8\xFD\0"
                             "0\0"
                             "a",
                             6)},
      {0x110100 + 3843, std::string("\xF8\xFD\0"
                                    "z\0"
                                    "z",
                                    6)},
      {0x41, std::string("\xF8\xFD\0"
                         "0\0"
                         "0",
                         6)},
      {0x110100 + 3844, std::string("\xF8\xFD\0"
                                    "0\0"
                                    "0",
                                    6)},
  };
  for (const Case& c : cases) {
    const WucpPseudoName* r = wucpc__pseudo_char_name(c.number);
    ASSERT_EQ(6, r->length);
    EXPECT_EQ(Hex(c.text), Hex(bytes(r->text, 6))) << std::hex << c.number;
  }
}

TEST(HexRule, ReadsPairsOfDigits) {
  // Spaces and commas between pairs are skipped, small and capital letters both count as digits,
  // and "xyz" yields no bytes. "0026" starts with a zero byte, so results are compared by their
  // counts and not as terminated strings.
  struct Case {
    const char *strt, *back;
    std::string want_strt, want_back;
  } cases[] = {
      {"1B2442", "1b284a", "\x1B\x24\x42", "\x1B\x28\x4A"},
      {"1B 24,42", "", "\x1B\x24\x42", ""},
      {"3c", "3E5", "<", ">"},  // a last lone digit is dropped
      {"xyz", "0026", "", std::string("\0&", 2)},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    WucpHexRule r;
    wucpc__parse_hex_rule(&r, 40, c.strt, static_cast<int>(std::strlen(c.strt)), c.back,
                          static_cast<int>(std::strlen(c.back)));
    EXPECT_EQ(40, r.value);
    // These are the characters '0' (0x30), not zero bytes.
    EXPECT_EQ('0', r.zeros[0]);
    EXPECT_EQ('0', r.zeros[1]);
    EXPECT_EQ(Hex(c.want_strt), Hex(bytes(r.strt, r.strt_count))) << c.strt;
    EXPECT_EQ(Hex(c.want_back), Hex(bytes(r.back, r.back_count))) << c.back;
  }
}

// Page "1146" made of ASCII and one notation rule: a code whose first byte is
// an ASCII character leads on from that byte, and the character stays for
// the byte alone.
class NotationTest : public MbTest {
 protected:
  // Has to run before Prepare, which needs these rows to find the page. rule and rows are members
  // because pointers to them are handed on and must stay valid after this call.
  void Use(int kind, const char* strt, const char* back) {
    rule = Pages::Rule(kind, strt, back);
    list[0] = Pages::Row("ASCII", 1);
    list[1] = Pages::Row("NOTA", 2);
    list[2] = Pages::Row("", 0);
    rows = RowsWithRule("1146T", list, "NOTA ", &rule);
    wucpdl_set_extra_segments(rows.data());
  }
  // The bytes page 1146 writes for a character; "" when refused.
  std::string Out(uint32_t c) {
    char buf[64], *o = buf;
    // Without substitution, a character that has no code makes the conversion fail instead of
    // writing a replacement.
    conv.subst = 0;
    int rc = wucpCConvertChar(&conv, &o, buf + sizeof buf, c);
    return rc ? std::string() : std::string(buf, o);
  }
  // The character the input tables of 1146 read from code; 0 when none.
  uint32_t In(const WucpConverter& in, const std::string& code) {
    int32_t t = static_cast<int32_t>(in.in_table);
    // A link gives the next table in its low 24 bits. A character counts only on the last byte, so
    // a code that ends on a link, runs on past a character or meets another kind of entry gives 0.
    // For "<AB>" the walk follows three links and reads the character at '>'.
    for (size_t i = 0; i < code.size(); ++i) {
      uint32_t e = wucp_t1(t)[static_cast<unsigned char>(code[i])];
      if (wucp_t1_kind(e) == WUCP_T1_NEXT) {
        t = static_cast<int32_t>(e & 0xFFFFFF);
        continue;
      }
      if (wucp_t1_kind(e) != WUCP_T1_CHAR || i + 1 != code.size()) return 0;
      return e & 0xFFFFFF;
    }
    return 0;
  }
  WucpRuleSeg rule{};
  WucpBuildRow list[3]{};
  std::vector<WucpSegRow> rows;
};

// Every code is entered byte by byte, so the input side of a form costs a
// table per name below its last byte: the cases keep to what the cache holds.
TEST_F(NotationTest, EachFormBothWays) {
  // Kind 40 writes the name in ASCII, 41 in EBCDIC, 42 as 16-bit units with the high byte first
  // and 43 with the low byte first; 44 writes the start text without any name. A counts 10 and B
  // 11, so 10 * 36 + 11 is "AB". 2232 + 61 * 26 + 25 is "zz", which EBCDIC writes as A9 A9.
  struct Case {
    int kind;
    const char *strt, *back;
    uint32_t c;
    std::string code;
  } cases[] = {
      {40, "3C", "3E", 0x110100 + 10 * 36 + 11, "<AB>"},
      {40, "2625", "3B", 0x1109B8, "&%0a;"},
      {41, "4C", "6E", 0x110100 + 10 * 36 + 11, "\x4C\xC1\xC2\x6E"},
      {41, "", "", 0x110100 + 61 * 26 + 2232 + 25, "\xA9\xA9"},
      {41, "", "", 0x110100 + 19 * 36 + 27, "\xD1\xD9"},  // "JR"
      {42, "", "", 0x110100 + 1,
       std::string("\0"
                   "0\0"
                   "1",
                   4)},
      {43, "", "", 0x1109B8,
       std::string("0\0"
                   "a\0",
                   4)},
      {44, "5B5D", "", 0x110100 + 7, "[]"},
      {40, "25252525252525252525", "", 0x110100 + 1, "%%%%%%%%%%01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + " " + k.strt + " " + k.back);
    // Each round starts from a new cache, since page 1146 could otherwise still hold the tables of
    // the previous form. The rows are set after the start and before Prepare.
    wucpc_reset_for_tests();
    wucp_reset_for_tests();
    wucpi_startup();
    Use(k.kind, k.strt, k.back);
    ASSERT_EQ(4, Prepare("4110", "1146"));
    EXPECT_EQ(Hex(k.code), Hex(Out(k.c)));
    // The rule adds codes and leaves the page's plain ASCII as it was.
    EXPECT_EQ("A", Out('A'));
    EXPECT_FALSE(Reported("case switch error"));
    // The way back needs a converter of its own, because In walks the tables of 1146 as the source
    // page.
    WucpConverter in{};
    ASSERT_EQ(0, wucpCInit(&in, "1146", "4110"));
    in.ctrl_in = in.ctrl_out = 1;
    ASSERT_EQ(0, wucpCPrepare(&in, 1, 1));
    // For kind 44 reading does not invert writing: 0x110107 is written as "[]", but "[]" reads as
    // 0x110100.
    if (k.kind == 44)
      EXPECT_EQ(0x110100u, In(in, k.code));  // every name has this code: the first stays
    else
      EXPECT_EQ(k.c, In(in, k.code));
  }
}

}  // namespace
