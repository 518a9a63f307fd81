// Method names, character lengths and the F1 filter decisions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "wucpf1.h"

namespace {

class F1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NLS_F1_STOP_UTF8");
    unsetenv("NLS_F1_FILTER_OFF");
    wucpf1_reset_for_tests();
  }
  void TearDown() override {
    unsetenv("NLS_F1_STOP_UTF8");
    unsetenv("NLS_F1_FILTER_OFF");
    wucpf1_reset_for_tests();
  }
};

TEST_F(F1Test, Names) {
  EXPECT_STREQ("unknownMeth", wucpf1_method_name(0));
  EXPECT_STREQ("tab", wucpf1_method_name(4));
  EXPECT_STREQ("mbconv_2022tab", wucpf1_method_name(42));
  EXPECT_STREQ("A7_to_U6sw", wucpf1_method_name(49));
  EXPECT_STREQ("unknown(50)", wucpf1_method_name(50));
  EXPECT_STREQ("unknown(-1)", wucpf1_method_name(-1));
  EXPECT_STREQ("n=not", wucpf1_useF1_name(1));
  EXPECT_STREQ("c=customizable", wucpf1_useF1_name(5));
  EXPECT_STREQ("?illegal_useF1", wucpf1_useF1_name(0));
}

TEST_F(F1Test, CharacterLengths) {
  struct Case {
    std::string bytes;
    int available;
    int kind;
    int length;
  } cases[] = {
      {"\x80", 1, 12, 0},
      {"\xBF", 1, 12, 0},
      {"\xFE", 1, 12, 0},
      {"\xFF", 1, 12, 0},
      {"\xFC", 1, 12, 6},
      {"\xC3\xA9", 2, 12, 2},
      {"a", 1, 12, 1},
      {"\x81", 1, 3, 2},
      {"\x81\x40", 2, 3, 2},
      {"\x81\x3F", 2, 3, 1},
      {"\xB1", 1, 3, 1},
      {"\x81\x30", 2, 29, 4},
      {"\x81\x30\x81\x30", 4, 29, 4},
      {"\x81\x40", 2, 29, 2},
      {"A", 1, 29, 1},
      {"\xD8\x3D\xDE\x00", 4, 13, 4},
      {"\x3D\xD8\x00\xDE", 4, 16, 4},
      {"\xDC\x00", 2, 13, 0},
      {"\x00\x41", 2, 13, 2},
      {"\x1B(J", 3, 2, 3},
      {"\x1B$B\x30\x21\x1B(J", 8, 2, 8},
      {"A", 1, 2, 1},
      {"\xA1\xA1", 2, 1, 2},
      {"\xA1", 1, 1, 0},
      {"A", 1, 1, 1},
      {"\x81", 1, 30, 2},
      {"\xE0\x40", 2, 30, 1},
      {"x", 0, 12, 0},
      {"x", 1, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.length,
              wucpf1_char_length(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.available, c.kind));
  }
}

TEST_F(F1Test, LookupResults) {
  WucpF1CodePage* row = nullptr;
  EXPECT_EQ(0, wucpf1_lookup_code_page("1100", &row));
  EXPECT_EQ(0, row->group);
  EXPECT_EQ(2, row->cls);
  EXPECT_EQ(1, wucpf1_lookup_code_page("9999", &row));
  EXPECT_EQ(28, row->group);
  // Not in the list: 1 as source, 4 as target, 5 as both.
  EXPECT_EQ(1, wucpf1_check_pair("9999", "1100", nullptr, nullptr, 1));
  EXPECT_EQ(4, wucpf1_check_pair("1100", "9999", nullptr, nullptr, 1));
  EXPECT_EQ(5, wucpf1_check_pair("9999", "9998", nullptr, nullptr, 1));
}

TEST_F(F1Test, PairDecisions) {
  EXPECT_EQ(0, wucpf1_check_pair("1100", "1100", nullptr, nullptr, 1));
  EXPECT_EQ(0, wucpf1_check_pair("1101", "4110", nullptr, nullptr, 1));
  EXPECT_EQ(0, wucpf1_check_pair("4110", "1100", nullptr, nullptr, 1));
  EXPECT_EQ(16, wucpf1_check_pair("1100", "4110", nullptr, nullptr, 0));
  EXPECT_EQ(32, wucpf1_check_pair("1100", "4110", nullptr, nullptr, 1));
  EXPECT_EQ(32, wucpf1_check_pair("1100", "8000", nullptr, nullptr, 1));  // unrelated groups, equal classes
  EXPECT_EQ(11, wucpf1_check_pair("1127", "0100", nullptr, nullptr, 0));  // group 0 row 6 col 3: sorry
  EXPECT_EQ(0, wucpf1_check_pair("1100", "1160", nullptr, nullptr, 0));   // no_op
  // A cell that asks for a filter table: the table is composed from the
  // two pages' tables in the converter cache (the preparation tests check
  // it answers 17 with the table there); with no cache it cannot be made
  // and the pair is not handled.
  unsigned char* table = nullptr;
  const char* label = nullptr;
  EXPECT_EQ(11, wucpf1_check_pair("1100", "0120", &table, &label, 0));
  EXPECT_EQ(nullptr, table);
  // The transliterations into 1180 have no table in any case.
  EXPECT_EQ(11, wucpf1_check_pair("1401", "1180", &table, &label, 0));
  // Code pages in EBCDIC digits.
  EXPECT_EQ(0, wucpf1_check_pair("\xF1\xF1\xF0\xF0", "1100", nullptr, nullptr, 0));
}

TEST_F(F1Test, StopUtf8) {
  setenv("NLS_F1_STOP_UTF8", "1", 1);
  EXPECT_EQ(2, wucpf1_check_pair("4110", "1100", nullptr, nullptr, 1));
  EXPECT_EQ(8, wucpf1_check_pair("1100", "4110", nullptr, nullptr, 1));
  wucpf1_reset_for_tests();
  setenv("NLS_F1_STOP_UTF8", "0", 1);
  EXPECT_EQ(0, wucpf1_check_pair("4110", "1100", nullptr, nullptr, 1));
}

TEST_F(F1Test, FilterOffMovesClasses) {
  setenv("NLS_F1_FILTER_OFF", "1", 1);
  WucpF1CodePage* row = nullptr;
  EXPECT_EQ(0, wucpf1_lookup_code_page("1810", &row));
  EXPECT_EQ(2, row->cls);
  EXPECT_EQ(0, wucpf1_lookup_code_page("1824", &row));
  EXPECT_EQ(5, row->cls);
}

}  // namespace
