// Converter table builder: input sequences, rules, output codes, block
// collapse, copy on write and undo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wucpccc.h"
#include "wucpml.h"

namespace {

// Takes the place of the sleep hook, so code under test that waits goes on at once.
int no_sleep(int) {
  return 0;
}
std::vector<std::string> g_msgs;
// Keeps each report as "key|message", with three spaces for a null key and nothing for a null
// message, and returns the code unchanged. Tests read the newest report with g_msgs.back().
int record_hook(int code, int, int, const char*, int, int, const char* msg, const char* key, const char*, int,
                const char*, int) {
  g_msgs.push_back(std::string(key ? key : "   ") + "|" + (msg ? msg : ""));
  return code;
}

class BuilderTest : public ::testing::Test {
 protected:
  // The sleep hook has to be in place before wucpi_init runs. What init prints to stderr is
  // captured and dropped, and record_hook is installed only afterwards, so g_msgs holds the
  // reports of the test body alone.
  void SetUp() override {
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.sleep = no_sleep;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, wucpi_init(-1));
    testing::internal::GetCapturedStderr();
    WucpErrorHook = record_hook;
    g_msgs.clear();
    h = wucp_ccc();
  }
  void TearDown() override {
    // Tests that call wucpml_free_map themselves reach this second call too, so it has to accept
    // that the map is already gone.
    wucpml_free_map();
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
  }
  // Returns the number that wucp_t1() takes to reach the table. EXPECT is used because ASSERT's
  // plain return does not compile in a function with a result, so a failed allocation is recorded
  // but does not stop the test.
  int32_t new_t1() {
    int32_t n = 0;
    EXPECT_EQ(0, wucpml_alloc_t1(nullptr, &n));
    return n;
  }
  int32_t new_t2() {
    int32_t off = 0;
    EXPECT_EQ(0, wucpml_alloc_t2(nullptr, &off));
    return off;
  }
  WucpCccHeader* h = nullptr;
};

TEST_F(BuilderTest, ShorterSequenceFillsTheGaps) {
  int32_t root = new_t1();
  const unsigned char two[] = {0x81, 0x40}, one[] = {0x81};
  // 0x81 0x40 needs two tables: the root entry for 0x81 becomes a link whose low 24 bits number
  // the second table, and the character sits there at 0x40.
  EXPECT_EQ(0, wucpeic__enter_in_char(root, "test", 0x3000, 0, 2, two, 0, -1));
  uint32_t e = wucp_t1(root)[0x81];
  ASSERT_EQ(WUCP_T1_NEXT, wucp_t1_kind(e));
  int32_t sub = e & 0xFFFFFF;
  EXPECT_EQ(wucp_t1_char(0x3000, 0), wucp_t1(sub)[0x40]);
  // 0x81 alone is a prefix of the longer sequence. The link stays, and the character goes into the
  // entries of the second table that are still free, with 1 instead of 0 as the second argument of
  // wucp_t1_char.
  EXPECT_EQ(0, wucpeic__enter_in_char(root, "test", 0x41, 0, 1, one, 0, -1));
  int filled = 0;
  for (int i = 0; i <= 256; ++i) filled += wucp_t1(sub)[i] == wucp_t1_char(0x41, 1);
  // Indexes 0 to 256 are 257 entries; all but 0x40, which keeps U+3000, take the filler, so 256
  // are counted.
  EXPECT_EQ(256, filled);
  EXPECT_EQ(wucp_t1_char(0x3000, 0), wucp_t1(sub)[0x40]);
  EXPECT_EQ(wucp_t1_char(0x41, 1), wucp_t1(root)[257]);
}

TEST_F(BuilderTest, ExistingCharacterStaysUnlessReplace) {
  int32_t root = new_t1();
  const unsigned char b[] = {0x41};
  wucpeic__enter_in_char(root, "t", 0x41, 0, 1, b, 0, -1);
  // The argument before the last is the replace flag. With 0 the second character is ignored and
  // U+0041 stays; with 1 it takes over the entry.
  wucpeic__enter_in_char(root, "t", 0x42, 0, 1, b, 0, -1);
  EXPECT_EQ(wucp_t1_char(0x41, 0), wucp_t1(root)[0x41]);
  wucpeic__enter_in_char(root, "t", 0x42, 0, 1, b, 1, -1);
  EXPECT_EQ(wucp_t1_char(0x42, 0), wucp_t1(root)[0x41]);
  // A length of 0 lies below the accepted range of 1 to 126: the call returns nonzero and reports
  // F22, even with the replace flag set.
  EXPECT_NE(0, wucpeic__enter_in_char(root, "t", 0x42, 0, 0, b, 1, -1));
  EXPECT_EQ("F22|field CPCODELEN ill.value [1..126]", g_msgs.back());
}

TEST_F(BuilderTest, RulesAndTables) {
  int32_t root = new_t1();
  const unsigned char two[] = {0xC3, 0xA9};
  wucpeic__enter_in_char(root, "t", 0xE9, 0, 2, two, 0, -1);
  int32_t sub = wucp_t1(root)[0xC3] & 0xFFFFFF;
  // A two-byte rule whose first byte leads to a table goes into it.
  const unsigned char r2[] = {0xC3, 0x80};
  EXPECT_EQ(0, wucpeir__enter_in_rule(root, "t", 0, 12, 0, 2, r2, 0, 0, -1));
  EXPECT_EQ(wucp_t1_rule(12, 0, 2), wucp_t1(sub)[0x80]);
  // A rule whose bytes end where a table begins is not entered.
  const unsigned char r1[] = {0xC3};
  // The call still returns 0, so a caller cannot tell from the result that nothing was entered;
  // only the unchanged link shows it.
  EXPECT_EQ(0, wucpeir__enter_in_rule(root, "t", 0, 12, 0, 1, r1, 0, 0, -1));
  EXPECT_EQ(WUCP_T1_NEXT, wucp_t1_kind(wucp_t1(root)[0xC3]));
  // Attribute too large.
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, wucpeir__enter_in_rule(root, "t", 0, 12, 64, 1, r1, 0, 0, -1));
  EXPECT_EQ("wucpeir__enter_in_rule: attr  64  is too large to fit.\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("CQ4|rule attr does not fit into T1", g_msgs.back());
}

TEST_F(BuilderTest, UniformBlockCollapsesAndItsT3IsReused) {
  int32_t t2 = new_t2();
  int16_t t3_before = h->noof_t3;
  // A T2 entry covers 128 characters, picked by c >> 7, so 0x100 to 0x17F is exactly block 2. Once
  // the last of them has rule 10 like the others, the T2 entry holds the rule itself and the T3 is
  // given back.
  for (uint32_t c = 0x100; c < 0x180; ++c) EXPECT_EQ(0, wucpeo3__enter_out_rule_char(t2, c, 10, 0, 0, 0));
  EXPECT_EQ(WUCP_T2_RULE + 10, wucp_t2(t2)[0x100 >> 7]);
  EXPECT_EQ(t3_before, h->noof_t3 - 0);  // one made, one released
  int32_t released = h->free_t3;
  EXPECT_NE(0, released);
  // The spare half of the piece is used first, then the released table.
  EXPECT_NE(0, h->frag_t3);
  int32_t a = wucpml_alloc_t3();
  EXPECT_NE(released, a);
  EXPECT_EQ(released, wucpml_alloc_t3());
  // A different rule on the collapsed block conflicts.
  EXPECT_EQ(512, wucpeo3__enter_out_rule_char(t2, 0x105, 11, 0, 0, 0));
  EXPECT_EQ(0, wucpeo3__enter_out_rule_char(t2, 0x105, 10, 0, 0, 0));
}

TEST_F(BuilderTest, OutputCodesAndT7) {
  int32_t t2 = new_t2();
  EXPECT_EQ(0, wucpeo4__enter_out_4code(t2, "t", 0xE9, 1, 0xE9, 0, 0, 0, 0, 0));
  EXPECT_EQ(0, wucpeo4__enter_out_4code(t2, "t", 0x20AC, 3, 0xE2, 0x82, 0xAC, 0, 0, 0));
  int32_t t3 = wucp_t2(t2)[0xE9 >> 7] & 0x7FFF;
  // A T3 entry has the code length in its top byte and up to three code bytes below it,
  // left-aligned: 0xE9 gives 01 E9 00 00, and the three bytes of U+20AC give 03 E2 82 AC.
  EXPECT_EQ(0x01E90000u, wucp_t3(t3)[0xE9 & 127]);
  int32_t t3e = wucp_t2(t2)[0x20AC >> 7] & 0x7FFF;
  EXPECT_EQ(0x03E282ACu, wucp_t3(t3e)[0x20AC & 127]);
  int32_t f7 = h->first_t7;
  // Four bytes do not fit beside the length, so they go to T7, which grows downward: first_t7
  // drops by 4 and then points at the bytes.
  EXPECT_EQ(0, wucpeo4__enter_out_4code(t2, "t", 0x1F600, 4, 0xF0, 0x9F, 0x98, 0x80, 0, 0));
  EXPECT_EQ(f7 - 4, h->first_t7);
  EXPECT_EQ(0, std::memcmp(wucpmp + h->first_t7, "\xF0\x9F\x98\x80", 4));
  // Fewer than 4 bytes left above end_t2.
  h->first_t7 = h->end_t2 + 3;
  // U+1F601 shares the block of U+1F600, so its T3 already exists and the T7 space alone decides:
  // 3 bytes are too few, and the call returns 32.
  EXPECT_EQ(32, wucpeo4__enter_out_4code(t2, "t", 0x1F601, 4, 0xF0, 0x9F, 0x98, 0x81, 0, 0));
  EXPECT_EQ("F1A|QOVPARAM(wuts/ccc/cache07) small", g_msgs.back());
  EXPECT_EQ(1, wucpeo4__enter_out_4code(t2, "t", 0x41, 5, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ("F22|field CPCODELEN ill.value [1..4]", g_msgs.back());
}

TEST_F(BuilderTest, OutputVariantCopiesOneT3) {
  int32_t base = new_t2();
  for (uint32_t c = 0x20; c < 0x7F; ++c) wucpeo4__enter_out_4code(base, "t", c, 1, uint8_t(c), 0, 0, 0, 0, 0);
  wucpeo4__enter_out_4code(base, "t", 0x100, 1, 0x41, 0, 0, 0, 0, 0);
  int32_t base_t3 = wucp_t2(base)[0] & 0x7FFF;
  std::vector<uint32_t> before(wucp_t3(base_t3), wucp_t3(base_t3) + 129);
  // The variant: a fresh T2 with the base's entries, tables shared.
  wucpml_begin_load();
  wucpml_alloc(h->first_t2 / WUCP_T3_SIZE);
  int32_t var = new_t2();
  // After this copy both T2s name the same T3s, so a plain write through the variant would change
  // the base as well.
  std::memcpy(wucp_t2(var), wucp_t2(base), wucpml_t2_size());
  uint16_t t3_count = h->noof_t3;
  // 0x41 and 0x42 both lie in block 0. The first write gives the variant its own T3, and the
  // second finds that copy and reuses it, so the count rises by one and not by two.
  EXPECT_EQ(0, wucpeo4__enter_out_4code(var, "t", 0x41, 1, 0x61, 0, 0, 0, 1, 1));
  EXPECT_EQ(0, wucpeo4__enter_out_4code(var, "t", 0x42, 1, 0x62, 0, 0, 0, 1, 1));
  EXPECT_EQ(t3_count + 1, h->noof_t3);
  EXPECT_NE(base_t3, wucp_t2(var)[0] & 0x7FFF);
  EXPECT_EQ(wucp_t2(base)[2], wucp_t2(var)[2]);  // the block of U+0100 stays shared
  EXPECT_EQ(before, std::vector<uint32_t>(wucp_t3(base_t3), wucp_t3(base_t3) + 129));
  wucpml_free_map();
}

TEST_F(BuilderTest, InputVariantCopyOnWrite) {
  int32_t root = new_t1();
  const unsigned char two[] = {0xC3, 0xA9};
  wucpeic__enter_in_char(root, "t", 0xE9, 0, 2, two, 0, -1);
  int32_t sub = wucp_t1(root)[0xC3] & 0xFFFFFF;
  wucpml_begin_load();
  wucpml_alloc(h->first_t2 / WUCP_T1_SIZE);
  int32_t copy = wucpml_copy_t1(root);
  // The copied root is marked as the variant's own, so it is written in place. The table below
  // 0xC3 is still the base's; entering 0xAA copies it and turns the link in the copied root to the
  // new table.
  wucpml_mark(copy);
  const unsigned char other[] = {0xC3, 0xAA};
  EXPECT_EQ(0, wucpeic__enter_in_char(copy, "t", 0xEA, 1, 2, other, 0, -1));
  EXPECT_EQ(0u, wucp_t1(sub)[0xAA]);  // the base variant is unchanged
  int32_t sub2 = wucp_t1(copy)[0xC3] & 0xFFFFFF;
  EXPECT_NE(sub, sub2);
  EXPECT_EQ(wucp_t1_char(0xEA, 0), wucp_t1(sub2)[0xAA]);
  EXPECT_EQ(wucp_t1_char(0xE9, 0), wucp_t1(sub2)[0xA9]);
  wucpml_free_map();
}

TEST_F(BuilderTest, UndoAfterRunningOutOfT1Space) {
  int32_t end_t1 = h->end_t1, first_t2 = h->first_t2;
  uint16_t n1 = h->noof_t1, n2 = h->noof_t2, n3 = h->noof_t3;
  wucpml_begin_load();
  int32_t root = new_t1();
  // A T2 and, through the output code, a T3 are made before the T1 area fills up, so the undo has
  // all three kinds of table to take back.
  int32_t t2 = new_t2();
  wucpeo4__enter_out_4code(t2, "t", 0x41, 1, 0x41, 0, 0, 0, 0, 0);
  // Use up the T1 area.
  int rc = 0;
  while (rc == 0) rc = wucpml_alloc_t1(nullptr, nullptr);
  EXPECT_EQ(32, rc);
  EXPECT_EQ(1, h->overflow);
  EXPECT_EQ("F1A|QOVPARAM(wuts/ccc/cachesize) too small", g_msgs.back());
  const unsigned char b[] = {0x80, 0x80};
  // 0x80 0x80 needs a second T1 below the root; none can be had, so the enter call passes on 32.
  EXPECT_EQ(32, wucpeic__enter_in_char(root, "t", 0x41, 0, 2, b, 0, -1));
  wucpml_undo_load();
  EXPECT_EQ(end_t1, h->end_t1);
  EXPECT_EQ(first_t2, h->first_t2);
  EXPECT_EQ(n1, h->noof_t1);
  EXPECT_EQ(n2, h->noof_t2);
  EXPECT_EQ(n3, h->noof_t3);
  h->overflow = 0;
  long e = 0, w = 0;
  testing::internal::CaptureStderr();
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, e);  // both free areas are zero again
}

TEST_F(BuilderTest, HexBytes) {
  EXPECT_EQ(0xE9, wucpml_hex_byte("E9"));
  EXPECT_EQ(0x0A, wucpml_hex_byte("0A"));
  // Text without hexadecimal digits gives 0, the same as "00", so the result cannot signal bad
  // input.
  EXPECT_EQ(0x00, wucpml_hex_byte("zz"));
}

}  // namespace
