// Preparation of converters: the F1 filter tables composed from the pages,
// the 1B_to_1B method that uses them, the T1 shortcut and the code page
// variants for the language.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wucp_mb_fixture.h"
#include "wucpc.h"
#include "wucpf1.h"
#include "wucpload.h"
#include "wucpml.h"

using namespace mbfix;
using wucptest::convert_guarded;
using wucptest::hex;
using wucptest::iconv_once;
using wucptest::start_converter;
using wucptest::stop_converter;

namespace {

std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

class PrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wucpf1_reset_for_tests();
    start_converter(&saved_);
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  }
  void TearDown() override {
    stop_converter(&saved_);
    wucpf1_reset_for_tests();
  }
  // Converts each byte alone with a converter of the pair (control codes
  // on both sides, '#' for the rest), as the table method does it.
  std::string by_tab(const char* from, const char* to) {
    WucpConverter cv{};
    EXPECT_EQ(0, wucpCInit(&cv, from, to));
    cv.ctrl_in = cv.ctrl_out = 1;
    EXPECT_EQ(0, wucpCPrepare(&cv, 1, 1));
    EXPECT_EQ(4, cv.method);
    std::string out;
    for (int b = 0; b < 256; ++b) {
      std::string one;
      EXPECT_EQ(0, convert_guarded(&cv, std::string(1, static_cast<char>(b)), 8, &one));
      out += one;
    }
    return out;
  }
  WucpErrorHookFn saved_ = nullptr;
};

// ISO 8859-1 to EBCDIC 500 and 273 and back are bijections: the composed
// tables are those of glibc's iconv.
TEST_F(PrepTest, FilterTablesOfBijectionsAreIconvs) {
  struct Case {
    const char *from, *to, *from_cs, *to_cs;
    int byte, ours;  // a reviewed difference, -1 for none
  } cases[] = {
      {"1100", "0120", "ISO-8859-1", "IBM500", -1, 0},
      {"0120", "1100", "IBM500", "ISO-8859-1", -1, 0},
      {"1100", "0100", "ISO-8859-1", "IBM273", -1, 0},
      {"0100", "1100", "IBM273", "ISO-8859-1", -1, 0},
  };
  for (const Case& c : cases) {
    unsigned char* table = nullptr;
    const char* label = nullptr;
    ASSERT_EQ(17, wucpf1_check_pair(c.from, c.to, &table, &label, 0)) << c.from << "->" << c.to;
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(std::string("t_") + c.from + "_to_" + c.to, std::string(label, 14));
    std::string want;
    ASSERT_TRUE(iconv_once(c.to_cs, c.from_cs, all_bytes(), &want));
    if (c.byte >= 0) want[static_cast<size_t>(c.byte)] = static_cast<char>(c.ours);
    EXPECT_EQ(hex(want), hex(std::string(reinterpret_cast<char*>(table), 256))) << c.from << "->" << c.to;
  }
}

// Every cell of the matrices that asks for a filter table, between pages
// with data: the table gives each byte what the table method gives it.
TEST_F(PrepTest, EveryFilterCellAgreesWithTheComposedPages) {
  std::vector<std::string> pages;
  for (int i = 0;; ++i) {
    WucpF1CodePage* row = nullptr;
    wucpf1_lookup_code_page("1100", &row);
    WucpF1CodePage* first = row - 9;  // "1100" is the tenth row of the list
    if (!std::memcmp(first[i].cp, "init", 4) || first[i].group == 28) break;
    pages.emplace_back(first[i].cp, 4);
  }
  ASSERT_EQ(85u, pages.size());
  int tables = 0;
  for (const std::string& s : pages)
    for (const std::string& t : pages) {
      unsigned char* table = nullptr;
      int code = wucpf1_check_pair(s.c_str(), t.c_str(), &table, nullptr, 1);
      if (code != 17 && code != 49 && code != 81) continue;
      ASSERT_NE(nullptr, table);
      ++tables;
      EXPECT_EQ(hex(by_tab(s.c_str(), t.c_str())), hex(std::string(reinterpret_cast<char*>(table), 256)))
          << s << "->" << t;
    }
  EXPECT_GT(tables, 20);
  // The transliterations into 1180 have no public definition: no table.
  for (const char* from : {"0410", "1401", "1404"}) {
    unsigned char* table = nullptr;
    EXPECT_EQ(11, wucpf1_check_pair(from, "1180", &table, nullptr, 1)) << from;
    EXPECT_EQ(nullptr, table);
  }
}

TEST_F(PrepTest, F1UseLoadsTheFilterTableOnce) {
  for (int use : {2, 3, 4, 5}) {
    WucpConverter cv{};
    ASSERT_EQ(0, wucpCInit(&cv, "1100", "0120"));
    cv.use_f1 = use;
    ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
    EXPECT_EQ(12, cv.method) << use;
    EXPECT_NE(0u, cv.f1_table);
    std::string out, want;
    ASSERT_EQ(0, convert_guarded(&cv, all_bytes(), 256, &out));
    ASSERT_TRUE(iconv_once("IBM500", "ISO-8859-1", all_bytes(), &want));
    EXPECT_EQ(hex(want), hex(out));
  }
  EXPECT_EQ(1, wucp_ccc()->loaded_f1_count);
  long errors = -1, warnings = -1;
  EXPECT_EQ(0, wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &errors, &warnings));
  EXPECT_EQ(0, errors);
  EXPECT_EQ(wucpf1_label_hash("t_1100_to_0120 cmp 00000000 000000 "), wucp_ccc()->loaded_f1[0].hash);
  // After a reorganisation the table is loaded again on the next call.
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, "0120", "1100"));
  cv.use_f1 = 3;
  ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
  ASSERT_EQ(12, cv.method);
  ASSERT_EQ(0, wucpict3_invalidate_convert_tables(nullptr, nullptr, "test", -1));
  std::string out;
  ASSERT_EQ(0, convert_guarded(&cv, "\xC1\x81", 2, &out));
  EXPECT_EQ("Aa", out);
  EXPECT_EQ(1, wucp_ccc()->loaded_f1_count);
}

// "t_0100_to_0120" and "t_1100_to_0120" hash alike: each pair gets its own
// table whichever loads first (273's 0x4A is 'Ä', which 500 has at 0x63;
// Latin-1's 0x4A is 'J', the same in 500's 0xD1).
TEST_F(PrepTest, FilterTablesWhoseLabelsHashAlikeStayApart) {
  ASSERT_EQ(wucpf1_label_hash("t_0100_to_0120"), wucpf1_label_hash("t_1100_to_0120"));
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    const char* first = order ? "1100" : "0100";
    const char* second = order ? "0100" : "1100";
    ASSERT_EQ(0, wucpict3_invalidate_convert_tables(nullptr, nullptr, "test", -1));
    wucpc_reset_for_tests();
    for (const char* from : {first, second}) {
      WucpConverter cv{};
      ASSERT_EQ(0, wucpCInit(&cv, from, "0120"));
      cv.use_f1 = 3;
      ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
      ASSERT_EQ(12, cv.method) << from;
      std::string out;
      ASSERT_EQ(0, convert_guarded(&cv, all_bytes(), 256, &out));
      EXPECT_EQ(hex(by_tab(from, "0120")), hex(out)) << from;
      EXPECT_EQ(std::string(1, std::strcmp(from, "0100") ? '\xD1' : '\x63'), out.substr(0x4A, 1)) << from;
    }
    EXPECT_EQ(2, wucp_ccc()->loaded_f1_count);
  }
}

// The lists answer "copy unchanged" by groups and classes; between pages of
// different scripts the pair takes its filter table instead (ISO 8859-5 to
// 8859-7: Cyrillic has no place in Greek), between pages that agree on
// every character the copy stays (Latin-1 and Windows 1252: their
// differences are control codes of Latin-1).
TEST_F(PrepTest, CopyOnlyBetweenPagesThatAgree) {
  struct Case {
    const char *from, *to;
    int code;  // of the pair check with indirect pairs allowed
  } cases[] = {{"1500", "1700", 49}, {"1700", "1500", 49}, {"1500", "1401", 49},
               {"1100", "1160", 0},  {"1160", "1100", 0},  {"1500", "1500", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    unsigned char* table = nullptr;
    EXPECT_EQ(c.code, wucpf1_check_pair(c.from, c.to, &table, nullptr, 1));
    WucpConverter cv{};
    ASSERT_EQ(0, wucpCInit(&cv, c.from, c.to));
    cv.use_f1 = 3;
    ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
    EXPECT_EQ(c.code ? 12 : 2, cv.method);
    if (!c.code) continue;
    std::string out;
    ASSERT_EQ(0, convert_guarded(&cv, all_bytes(), 256, &out));
    EXPECT_EQ(hex(by_tab(c.from, c.to)), hex(out));
  }
  // Cyrillic 0xB0 (U+0410) is no Greek letter: '#', not 0xB0 ('°').
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, "1500", "1700"));
  cv.use_f1 = 4;
  ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
  std::string out;
  ASSERT_EQ(0, convert_guarded(&cv, "\xB0", 4, &out));
  EXPECT_EQ("#", out);
}

// Copy and substitution both asked for: the copy wins, and the caller hears
// of it ("Either subst or 1_copy", key F1B) whatever the hook answers.
TEST_F(PrepTest, CopyAndSubstitutionReportF1B) {
  static int reports;
  reports = 0;
  WucpErrorHookFn before = WucpErrorHook;
  WucpErrorHook = [](int code, int, int, const char*, int, int, const char* msg, const char* key, const char*, int,
                     const char*, int) {
    if (key && !std::strcmp(key, "F1B") && !std::strcmp(msg, "Either subst or 1_copy") && code == 2048) ++reports;
    return 0;
  };
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, "4110", "1100"));
  cv.one_copy = 1;
  int rc = wucpCPrepare(&cv, 1, 1);
  WucpErrorHook = before;
  ASSERT_EQ(0, rc);
  EXPECT_EQ(1, reports);
  EXPECT_EQ(0, cv.subst);
  EXPECT_EQ(0, cv.subst2);
  EXPECT_EQ(1, cv.one_copy);
  std::string out;
  ASSERT_EQ(0, convert_guarded(&cv, "a\xE2\x82\xAC", 8, &out));
  EXPECT_EQ("a\xE2\x82\xAC", out);  // the character without equivalent copied
}

// glibc's name of a Unicode page.
const char* unicode_charset(const std::string& cp) {
  static const std::map<std::string, const char*> names = {
      {"4100", "UCS-2BE"},  {"4101", "UCS-2LE"},  {"4102", "UTF-16BE"}, {"4103", "UTF-16LE"},
      {"4104", "UTF-32BE"}, {"4105", "UTF-32LE"}, {"4110", "UTF-8"}};
  return names.at(cp);
}

// The Unicode roads write no ill-formed Unicode: surrogates and values beyond
// U+10FFFF read from a fixed-width form, and encoded surrogates read from
// UTF-8, are not convertible ('#'), on the direct codecs, the copies and
// byte-order swaps within a form and the table method alike; iconv refuses
// each of these inputs.
TEST_F(PrepTest, UnicodeRoadsWriteNoIllFormedUnicode) {
  struct Case {
    const char *from, *to;
    std::string in, out;
  } cases[] = {
      {"4104", "4110", std::string("\0\x11\0\0", 4), "#"},
      {"4104", "4110", std::string("\0\0\xD8\0", 4), "#"},
      {"4104", "4102", std::string("\0\x11\0\0\0\0\0A", 8), std::string("\0#\0A", 4)},
      {"4100", "4110", std::string("\xD8\0", 2), "#"},
      {"4100", "4102", std::string("\xDC\0\0A", 4), std::string("\0#\0A", 4)},
      {"4102", "4110", std::string("\xDC\0", 2), "#"},
      {"4110", "4102", "\xED\xA0\xBD\xED\xB8\x80", std::string("\0#\0#", 4)},
      {"4110", "4104", "\xED\xA0\x80", std::string("\0\0\0#", 4)},
      {"4101", "4103", std::string("\0\xDC", 2), std::string("#\0", 2)},
      {"4100", "4103", std::string("\xDB\xFF", 2), std::string("#\0", 2)},
      // Copies within one page and byte-order swaps check as well.
      {"4104", "4105", std::string("\0\x11\0\0", 4), std::string("#\0\0\0", 4)},
      {"4105", "4104", std::string("\0\xD8\0\0A\0\0\0", 8), std::string("\0\0\0#\0\0\0A", 8)},
      {"4104", "4104", std::string("\0\0\xDF\xFF\0\x01\xF6\0", 8), std::string("\0\0\0#\0\x01\xF6\0", 8)},
      {"4105", "4105", std::string("\0\0\0\x80", 4), std::string("#\0\0\0", 4)},
      {"4100", "4101", std::string("\xD8\0\0A", 4), std::string("#\0A\0", 4)},
      {"4101", "4100", std::string("\0\xDC", 2), std::string("\0#", 2)},
      {"4100", "4100", std::string("\xDB\xFF\xDF\xFF", 4), std::string("\0#\0#", 4)},
      {"4102", "4103", std::string("\xD8\0\0A\xD8\x3D\xDE\0", 8), std::string("#\0A\0\x3D\xD8\0\xDE", 8)},
      {"4103", "4102", std::string("\0\xDC\x3D\xD8", 4), std::string("\0#\0#", 4)},
      {"4102", "4102", std::string("\xDC\0\xD8\x3D\xDE\0", 6), std::string("\0#\xD8\x3D\xDE\0", 6)},
      {"4103", "4103", std::string("\0\xD8\0\xD8\0\xDC", 6), std::string("#\0\0\xD8\0\xDC", 6)},
      {"4110", "4110", "\xED\xA0\x80" "A\xE2\x82" "A\xE2\x82\xAC\xF0\x9F\x98\x80", "#A#A\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    std::string judged;
    EXPECT_FALSE(iconv_once(unicode_charset(c.to), unicode_charset(c.from), c.in, &judged))
        << c.from << "->" << c.to << " " << hex(c.in) << " gives " << hex(judged);
  }
  for (int shortcuts = 0; shortcuts < 2; ++shortcuts)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.from) + "->" + c.to + " " + hex(c.in) + (shortcuts ? " tab" : ""));
      WucpConverter cv{};
      ASSERT_EQ(0, wucpCInit(&cv, c.from, c.to));
      cv.ctrl_in = cv.ctrl_out = 1;
      cv.no_shortcuts = static_cast<uint8_t>(shortcuts);
      ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
      std::string out;
      EXPECT_EQ(0, convert_guarded(&cv, c.in, 64, &out));
      EXPECT_EQ(hex(c.out), hex(out));
    }
}

// Copies and byte-order swaps within a Unicode form pass well-formed text as
// iconv does (supplementary characters and control codes included); what
// they do with an ill-formed unit follows the converter's settings: the
// substitution character, the refusal with the cursor on that unit, or with
// the 1_copy flag its bytes as they stand. A pair cut by the end of a call in
// input mode 2 stays in the input until the next call completes it.
TEST_F(PrepTest, UnicodeCopiesAndSwapsCheckEveryUnit) {
  const std::string text = "A\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBDz";
  const char* pairs[][2] = {{"4100", "4101"}, {"4101", "4100"}, {"4102", "4103"}, {"4103", "4102"}, {"4104", "4105"},
                            {"4105", "4104"}, {"4102", "4102"}, {"4105", "4105"}, {"4110", "4110"}};
  for (auto& p : pairs) {
    SCOPED_TRACE(std::string(p[0]) + "->" + p[1]);
    bool ucs2 = p[0][3] == '0' || p[0][3] == '1';
    // UCS-2 has no supplementary characters.
    std::string valid = ucs2 ? "A\x01\xC3\xA9\xE2\x82\xACz" : text, in, want;
    ASSERT_TRUE(iconv_once(unicode_charset(p[0]), "UTF-8", valid, &in));
    ASSERT_TRUE(iconv_once(unicode_charset(p[1]), unicode_charset(p[0]), in, &want));
    WucpConverter cv{};
    ASSERT_EQ(0, wucpCInit(&cv, p[0], p[1]));
    cv.ctrl_in = cv.ctrl_out = 1;
    ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
    EXPECT_NE(4, cv.method);  // a copy or a swap, not the table method
    std::string out;
    EXPECT_EQ(0, convert_guarded(&cv, in, 256, &out));
    EXPECT_EQ(hex(want), hex(out));
  }
  struct Setting {
    uint8_t subst, one_copy;
    int rc;
    std::string out;
    long consumed;
  } settings[] = {
      {1, 0, 0, std::string("\0\0\0A\0\0\0#\0\0\0B", 12), 12},
      {0, 0, WUCPENOCONV, std::string("\0\0\0A", 4), 4},
      {0, 1, 0, std::string("\0\0\0A\0\xDC\0\0\0\0\0B", 12), 12},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(int(s.subst) * 10 + s.one_copy);
    WucpConverter cv{};
    ASSERT_EQ(0, wucpCInit(&cv, "4105", "4104"));
    cv.ctrl_in = cv.ctrl_out = 1;
    cv.subst = s.subst;
    cv.one_copy = s.one_copy;
    ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
    std::string out;
    long consumed = 0;
    EXPECT_EQ(s.rc, convert_guarded(&cv, std::string("A\0\0\0\0\xDC\0\0B\0\0\0", 12), 64, &out, &consumed));
    EXPECT_EQ(hex(s.out), hex(out));
    EXPECT_EQ(s.consumed, consumed);
    EXPECT_EQ(s.subst || s.one_copy ? 1 : 0, cv.subst_count);
  }
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, "4102", "4103"));
  cv.ctrl_in = cv.ctrl_out = 1;
  cv.input_mode = 2;
  ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
  std::string out, rest;
  long consumed = 0;
  EXPECT_EQ(WUCPEUNIQ, convert_guarded(&cv, std::string("\0A\xD8\x3D", 4), 64, &out, &consumed));
  EXPECT_EQ(2, consumed);
  EXPECT_EQ(0, convert_guarded(&cv, std::string("\xD8\x3D\xDE\0", 4), 64, &rest));
  EXPECT_EQ(hex(std::string("A\0\x3D\xD8\0\xDE", 6)), hex(out + rest));
  EXPECT_EQ(0, cv.subst_count);
}

// Each load type fills the slot it names (5, 6, 9, 10: input slots 0 to 3;
// 21, 22, 25, 26: output slots 4 to 7), built on the side's base slot (and
// slot 2 for the last variant); every other type names no slot, and its load
// is refused with the row untouched.
TEST_F(PrepTest, EachLoadTypeFillsItsSlot) {
  const int variant_types[4] = {5, 6, 9, 10};
  for (int type = -1; type <= 32; ++type) {
    SCOPED_TRACE(type);
    int want = -1;
    for (int slot = 0; slot < 8; ++slot)
      if (type == (slot >= 4 ? 16 : 0) + variant_types[slot % 4]) want = slot;
    EXPECT_EQ(want, wucpdl_slot_of_load_type(type));
    if (want >= 0) {
      EXPECT_EQ(type, wucpdl_load_type_of_slot(want));
    }
    stop_converter(&saved_);
    start_converter(&saved_);
    WucpCpRow* row = nullptr;
    for (int i = 0; i < wucp_ccc()->noof_cp; ++i)
      if (!std::memcmp(wucp_rows()[i].id, "1100", 4)) row = &wucp_rows()[i];
    ASSERT_NE(nullptr, row);
    const WucpCpRow before = *row;
    int rc = wucpdl_load_code_page(type, row);
    if (want < 0) {
      EXPECT_NE(0, rc);
      EXPECT_EQ(0, std::memcmp(&before, row, sizeof before));
      continue;
    }
    ASSERT_EQ(0, rc);
    const int base = want & 4;
    for (int slot = 0; slot < 8; ++slot) {
      bool filled = slot == want || slot == base || (want == base + 3 && slot == base + 2);
      EXPECT_EQ(filled, row->slot[slot].root != 0) << "slot " << slot;
    }
    // The variants with control codes (1 and 3) hold more than the base.
    if (want % 2) {
      EXPECT_GT(row->slot[want].entries, row->slot[base].entries);
    } else {
      EXPECT_EQ(row->slot[want].entries, row->slot[base].entries);
    }
  }
}

TEST_F(PrepTest, LabelHash) {
  // "t_" gives 12, digits 16 * h + d, "_to_" 16 * h + 11, others 208 * h + 13 * c.
  EXPECT_EQ(12u, wucpf1_label_hash("t_"));
  EXPECT_EQ(((12u * 16 + 1) * 16 + 11) * 16 + 2, wucpf1_label_hash("t_1_to_2 mark"));
  EXPECT_EQ(13u * 'x', wucpf1_label_hash("x"));
  EXPECT_EQ(0u, wucpf1_label_hash(" t_1"));
}

// Single-byte pages without control codes in the output: the input table
// writes the output bytes itself, built once for the pair.
TEST_F(PrepTest, T1ShortcutWritesWhatTheTablesWrite) {
  struct Case {
    const char *from, *to;
  } cases[] = {{"1160", "1101"}, {"1101", "1160"}, {"1100", "1160"}, {"1160", "1100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    WucpConverter cv{};
    ASSERT_EQ(0, wucpCInit(&cv, c.from, c.to));
    cv.ctrl_in = 1;
    cv.ctrl_out = 0;
    ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
    ASSERT_EQ(4, cv.method);
    WucpCpRow* row = nullptr;
    for (int i = 0; i < wucp_ccc()->noof_cp; ++i)
      if (!std::memcmp(wucp_rows()[i].id, c.from, 4)) row = &wucp_rows()[i];
    ASSERT_NE(nullptr, row);
    // The shortcut's table writes bytes: it is not the page's own.
    EXPECT_NE(static_cast<uint32_t>(row->slot[1].root), cv.in_table);
    EXPECT_EQ(0x80000000u, wucp_t1(static_cast<int32_t>(cv.in_table))['A'] & 0xE0000000u);
    WucpConverter plain = cv;
    plain.in_table = static_cast<uint32_t>(row->slot[1].root);
    plain.ascii_run = 0;
    std::string text = all_bytes() + "plain text" + all_bytes();
    std::string a, b;
    EXPECT_EQ(0, convert_guarded(&cv, text, text.size() * 2, &a));
    EXPECT_EQ(0, convert_guarded(&plain, text, text.size() * 2, &b));
    EXPECT_EQ(hex(b), hex(a));
    // A second converter of the pair finds the same shortcut.
    uint16_t t1_tables = wucp_ccc()->noof_t1;
    wucpc_reset_for_tests();
    WucpConverter again{};
    ASSERT_EQ(0, wucpCInit(&again, c.from, c.to));
    again.ctrl_in = 1;
    again.ctrl_out = 0;
    ASSERT_EQ(0, wucpCPrepare(&again, 1, 1));
    EXPECT_EQ(cv.in_table, again.in_table);
    EXPECT_EQ(t1_tables, wucp_ccc()->noof_t1);
  }
  // Both lists hold every shortcut: those starting at 1160 (to 1101 and
  // 1100) and those ending at 1160 (from 1101 and 1100), newest first.
  auto row_of = [](const char* id) -> WucpCpRow* {
    for (int i = 0; i < wucp_ccc()->noof_cp; ++i)
      if (!std::memcmp(wucp_rows()[i].id, id, 4)) return &wucp_rows()[i];
    return nullptr;
  };
  struct Rec {
    char source[4], target[4];
    int32_t base, t1, next_from, next_to;
    int32_t reserved[2];
  };
  WucpCpRow* r1160 = row_of("1160");
  ASSERT_NE(nullptr, r1160);
  EXPECT_EQ(2, r1160->shortcuts_from);
  EXPECT_EQ(2, r1160->shortcuts_to);
  std::string sources;
  int32_t off = r1160->to_head[0] | (r1160->to_head[1] << 8) | (r1160->to_head[2] << 16);
  for (int n = 0; off > 0 && n < 8; ++n) {
    Rec r;
    std::memcpy(&r, wucpmp + off, sizeof r);
    EXPECT_EQ("1160", std::string(r.target, 4));
    sources += std::string(r.source, 4) + " ";
    off = r.next_to;
  }
  EXPECT_EQ("1100 1101 ", sources);
  // The cache stays consistent with the shortcut tables and records in it.
  long errors = -1, warnings = -1;
  EXPECT_EQ(0, wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &errors, &warnings));
  EXPECT_EQ(0, errors);
  // Control codes allowed in the output: no shortcut.
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, "1160", "1101"));
  cv.ctrl_in = cv.ctrl_out = 1;
  ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
  EXPECT_NE(0x80000000u, wucp_t1(static_cast<int32_t>(cv.in_table))['A'] & 0xE0000000u);
}

// Blended page "6100" and its variant "6110" for most languages, as test
// data: the variant knows 0xE9, the page itself does not.
class VariantTest : public MbTest {
 protected:
  void SetUp() override {
    MbTest::SetUp();
    e_acute.one(0xE9, 0xE9);
    e_acute.finish();
    page[0] = Pages::Row("ASCII", 1);
    variant[0] = Pages::Row("ASCII", 1);
    variant[1] = Pages::Row("EACUT", 2);
    rows = TestPages().rows;
    auto add = [&](const char* name, int kind, const void* seg) {
      rows.insert(rows.begin(), wucp_segment_row(name, kind, seg));
    };
    add("6100T", WUCP_SEG_BUILD, page);
    add("6110T", WUCP_SEG_BUILD, variant);
    add("EACUT", WUCP_SEG_POINTS, &e_acute.seg);
    wucpdl_set_extra_segments(rows.data());
  }
  Points e_acute;
  WucpBuildRow page[2]{}, variant[3]{};
  std::vector<WucpSegRow> rows;
};

TEST_F(VariantTest, InputVariantForTheLanguageIsLoaded) {
  ASSERT_EQ(5, Prepare("6100", "4110"));  // l_tab: the page has long characters
  EXPECT_EQ(1, conv.in_variant_active);
  EXPECT_EQ("6110", std::string(conv.in_variant_cp, 4));
  EXPECT_EQ(1, conv.lang_cp_flag);  // 'E' sets the language code page flag
  EXPECT_EQ("a\xC3\xA9", Conv("a\xE9"));
}

TEST_F(VariantTest, FixedLanguageWithoutVariantKeepsThePage) {
  EXPECT_EQ(0, wucpCInit(&conv, "6100", "4110"));
  conv.ctrl_in = conv.ctrl_out = 1;
  conv.lang_key = 'X';  // a key the variant table does not list
  conv.lang_fixed = 1;
  ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
  EXPECT_EQ(5, conv.method);
  EXPECT_EQ(0, conv.in_variant_active);
  EXPECT_EQ("a#", Conv("a\xE9"));
}

}  // namespace
