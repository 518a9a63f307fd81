// Tests of the bounded string helpers, the formatters, the comparisons and the scratch ring.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <set>
#include <string>

#include "qovstr.h"

namespace {

// Buffer with a guard byte pattern around it, to show that nothing is written past `size`.
struct Guarded {
  char bytes[64];
  Guarded() { memset(bytes, 0x5A, sizeof bytes); }
  char* at() { return bytes + 16; }
  bool guardsIntact(size_t size) const {
    for (size_t i = 0; i < 16; ++i)
      if (bytes[i] != 0x5A) return false;
    for (size_t i = 16 + size; i < sizeof bytes; ++i)
      if (bytes[i] != 0x5A) return false;
    return true;
  }
};

struct CopyCase {
  size_t size;
  const char* source;
  int rc;
  const char* result;
};

TEST(StrCopy, BoundaryTable) {
  const CopyCase cases[] = {
      {5, "abcd", 0, "abcd"},  // fits exactly with its terminator
      {5, "abcde", 34, ""},    // one too long: empty destination
      {5, "", 0, ""},          // empty source
      {1, "", 0, ""},          // only the terminator fits
      {1, "a", 34, ""},       {64 - 32, "0123456789012345678901234567890", 0, "0123456789012345678901234567890"},
  };
  for (const CopyCase& c : cases) {
    Guarded g;
    g.at()[0] = 'z';
    EXPECT_EQ(strcpy_s_port(g.at(), c.size, c.source), c.rc) << c.source;
    EXPECT_STREQ(g.at(), c.result) << c.source;
    EXPECT_TRUE(g.guardsIntact(c.size)) << c.source;
  }
}

TEST(StrCopy, SizeZeroTouchesNothing) {
  Guarded g;
  EXPECT_EQ(strcpy_s_port(g.at(), 0, "abc"), 0);
  EXPECT_TRUE(g.guardsIntact(0));
  EXPECT_EQ(g.at()[0], 0x5A);
}

struct CatCase {
  const char* start;
  const char* source;
  int rc;
  const char* result;
};

TEST(StrCat, BoundaryTable) {
  const CatCase cases[] = {
      {"abc", "defg", 0, "abcdefg"},  // 7 characters and the terminator: exactly 8
      {"abc", "defgh", 34, ""},       // one too long
      {"abc", "", 0, "abc"},          // empty source
      {"", "", 0, ""},
      {"", "1234567", 0, "1234567"},
      {"", "12345678", 34, ""},
      {"abcdefg", "x", 34, ""},  // full destination
  };
  for (const CatCase& c : cases) {
    Guarded g;
    strcpy(g.at(), c.start);
    EXPECT_EQ(strcat_s_port(g.at(), 8, c.source), c.rc) << c.start << "+" << c.source;
    EXPECT_STREQ(g.at(), c.result) << c.start << "+" << c.source;
    EXPECT_TRUE(g.guardsIntact(8));
  }
}

TEST(StrCat, UnterminatedDestinationUnchanged) {
  Guarded g;
  memcpy(g.at(), "ABCDEFGH", 8);
  EXPECT_EQ(strcat_s_port(g.at(), 8, "x"), 34);
  EXPECT_EQ(memcmp(g.at(), "ABCDEFGH", 8), 0);
  EXPECT_TRUE(g.guardsIntact(8));
}

struct NCopyCase {
  size_t size;
  const char* source;
  size_t count;
  const char* result;
};

TEST(StrNCopy, CutsSilentlyAndTerminates) {
  const NCopyCase cases[] = {
      {4, "abcdef", 10, "abc"},  // cut by size
      {4, "abcdef", 2, "ab"},    // cut by count
      {4, "ab", 10, "ab"},       // stops at the terminator
      {4, "", 10, ""},          {1, "abc", 10, ""}, {4, "abcdef", 0, ""},
  };
  for (const NCopyCase& c : cases) {
    Guarded g;
    EXPECT_EQ(strncpy_s_port(g.at(), c.size, c.source, c.count), 0);
    EXPECT_STREQ(g.at(), c.result);
    EXPECT_TRUE(g.guardsIntact(c.size));
  }
  Guarded g;
  EXPECT_EQ(strncpy_s_port(g.at(), 0, "abc", 3), 0);
  EXPECT_TRUE(g.guardsIntact(0));
}

TEST(StrNLen, AgreesWithTheCLibrary) {
  const char text[] = "hello\0world";
  for (size_t max = 0; max < sizeof text; ++max) EXPECT_EQ(strnlen_port(text, max), strnlen(text, max)) << max;
}

TEST(StrFormat, OrFailAndClamped) {
  char buffer[8];
  EXPECT_EQ(snprintf_or_fail(buffer, 4, "%s", "abcde"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(snprintf_clamped(buffer, 4, "%s", "abcde"), 4);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(snprintf_or_fail(buffer, 4, "%d", 123), 3);
  EXPECT_STREQ(buffer, "123");
  EXPECT_EQ(snprintf_clamped(buffer, 4, "%d", 123), 3);
  memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(snprintf_or_fail(buffer, 0, "x"), -1);
  EXPECT_EQ(snprintf_clamped(buffer, 0, "x"), 0);
  EXPECT_EQ(buffer[0], 'q');
}

TEST(StrCompare, CaseInsensitive) {
  EXPECT_EQ(strcasecmpMB("HELLO", "hello"), 0);
  EXPECT_LT(strcasecmpMB("helloa", "HELLOB"), 0);
  EXPECT_GT(strcasecmpMB("b", "A"), 0);
  EXPECT_LT(strcasecmpMB("ab", "abc"), 0);
  const char* same = "X";
  EXPECT_EQ(strcasecmpMB(same, same), 0);
  EXPECT_EQ(strncasecmpMB("abcX", "ABCy", 3), 0);
  EXPECT_NE(strncasecmpMB("abcX", "ABCy", 4), 0);
  EXPECT_EQ(strncasecmpMB("a", "b", 0), 0);
  // The sign agrees with the C library's comparison in the "C" locale.
  const char* words[] = {"abc", "ABD", "ab", "", "Zeta", "zeta", "a[", "A_"};
  for (const char* a : words)
    for (const char* b : words) {
      int mine = strcasecmpMB(a, b);
      int ref = strcasecmp(a, b);
      EXPECT_EQ((mine > 0) - (mine < 0), (ref > 0) - (ref < 0)) << a << " " << b;
    }
}

TEST(StrCompare, DoubleByteSecondByteKeepsItsCase) {
  // In a locale where a lead byte starts a two-byte character, the byte after it is not lower-cased.
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr || MB_CUR_MAX < 2) GTEST_SKIP() << "no UTF-8 locale";
  EXPECT_EQ(strcasecmpMB("\xC3\xA4X", "\xC3\xA4x"), 0);  // after the character, ASCII folds again
  EXPECT_EQ(strcasecmpMB("ABC\xC3\xA4", "abc\xC3\xA4"), 0);
  EXPECT_NE(strcasecmpMB("\xC3\xA4", "\xC3\x84"), 0);  // the second byte compares as it is
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(StrAscii, ReplacesHighBytes) {
  unsigned char out[5] = {1, 1, 1, 1, 1};
  strCopyAsciiAt(out,
                 "a\xE4"
                 "b\xFF",
                 4);
  EXPECT_EQ(memcmp(out, "a@b@", 4), 0);
  EXPECT_EQ(out[4], 1);  // no terminator written

  int before = strToAsciiReplaced;
  char* s = strToAsciiScratch("x\xC3\xA4y");
  EXPECT_STREQ(s, "x##y");
  EXPECT_EQ(strToAsciiReplaced, before + 2);
}

TEST(ScratchRing, FortyInTurnThenTheFirstAgain) {
  scratch_ring_reset_for_tests();
  std::set<char*> seen;
  char* first = scratch_buf_get(10);
  seen.insert(first);
  for (int i = 1; i < SCRATCH_RING_SLOTS; ++i) seen.insert(scratch_buf_get(10));
  EXPECT_EQ(seen.size(), static_cast<size_t>(SCRATCH_RING_SLOTS));
  strcpy(first, "kept");
  char* again = scratch_buf_get(10);  // the 41st call
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again, "kept");  // contents stay as the last user left them
}

TEST(ScratchRing, GrowsOnlyWhenAskedForMore) {
  scratch_ring_reset_for_tests();
  char* small = scratch_buf_get(8);
  for (int i = 1; i < SCRATCH_RING_SLOTS; ++i) scratch_buf_get(1);
  char* big = scratch_buf_get(100000);  // same slot, grown
  memset(big, 'x', 100000);             // the whole size is usable (ASan checks)
  for (int i = 1; i < SCRATCH_RING_SLOTS; ++i) scratch_buf_get(1);
  char* again = scratch_buf_get(50);  // smaller request: same buffer, no reallocation
  EXPECT_EQ(again, big);
  (void)small;
  char* tiny = scratch_buf_get(0);  // a size below 1 counts as 1
  ASSERT_NE(tiny, nullptr);
  tiny[0] = 0;
}

TEST(CompareUInt, UnsignedOrder) {
  uint32_t a = 1, b = 0xFFFFFFFFu, c = 1;
  EXPECT_EQ(compareUInt(&a, &b), -1);
  EXPECT_EQ(compareUInt(&b, &a), 1);
  EXPECT_EQ(compareUInt(&a, &c), 0);
}

TEST(SleepSeconds, ZeroReturnsAtOnce) {
  EXPECT_EQ(SleepSeconds(0), 0);
}

TEST(AbortNow, EndsTheProcess) {
  EXPECT_DEATH(abort_now(), "");
}

}  // namespace
