// Entry names through both one-shot converters: no character ever turns into a path separator
// or a dot ('/', '\\', '.'), whatever the input; only those characters themselves give them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cat.h"
#include "qovu16.h"

namespace {

// Converts with one of the one-shot converters; rc through the pointer.
std::string Convert(bool toUtf8, const std::string& in, int* rc) {
  std::vector<char> out(6 * in.size() + 8, '\0');
  char* cursor = out.data();
  const char* inCursor = in.data();
  *rc = toUtf8 ? UcnToUtf8nCP(nullptr, &cursor, out.data() + out.size(), &inCursor, in.data() + in.size())
               : Utf8nToUcnCP(nullptr, &cursor, out.data() + out.size(), &inCursor, in.data() + in.size());
  return std::string(out.data(), static_cast<size_t>(cursor - out.data()));
}

size_t Specials(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (c == '/' || c == '\\' || c == '.') ? 1 : 0;
  return n;
}

std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Every byte of a local name that is not UTF-8, alone and between letters.
TEST(NamesCollisionTest, NoByteTowardsUtf8BecomesASeparatorOrDot) {
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    const size_t own = (c == '/' || c == '\\' || c == '.') ? 1 : 0;
    for (const std::string& in : {std::string(1, c), qovtest::Cat("a", std::string(1, c), "b"), std::string(1, c) + "\xe9"}) {
      int rc = -1;
      std::string out = Convert(true, in, &rc);
      EXPECT_EQ(0, rc);
      EXPECT_EQ(own, Specials(out)) << out;
    }
  }
}

// Every code point from U+0080 up, encoded surrogates and values past U+10FFFF included, towards
// the local code page: the look-alikes (fullwidth solidus and full stop, division slash, one dot
// leader...) give a substitute, never the ASCII character.
TEST(NamesCollisionTest, NoCodePointTowardsTheLocalPageBecomesASeparatorOrDot) {
  std::string batch;
  size_t batched = 0;
  auto flush = [&] {
    int rc = -1;
    std::string out = Convert(false, batch, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, Specials(out)) << "batch ending before " << batched;
    batch.clear();
  };
  for (uint32_t cp = 0x80; cp <= 0x13FFFF; ++cp) {
    // Past U+10FFFF the four-byte form still has a shape; it is no character.
    batch += Utf8Of(cp);
    batched = cp;
    if (batch.size() > 60000) flush();
  }
  flush();
  for (uint32_t cp :
       {0xFF0Fu, 0xFF0Eu, 0xFF3Cu, 0x2215u, 0x2024u, 0x2044u, 0x29F8u, 0x29F5u, 0xFE52u, 0x3002u, 0xFE68u}) {
    int rc = -1;
    std::string out = Convert(false, qovtest::Cat("a", Utf8Of(cp), "b"), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("a#b", out) << std::hex << cp;
  }
}

// Broken and overlong forms of '/', '.' and '\\', cut sequences before a separator, stray
// follow-up bytes: the broken bytes give substitutes and the separators that are really there stay.
TEST(NamesCollisionTest, BrokenSequencesNeverMakeOrSwallowSeparators) {
  struct Case {
    std::string in;
    size_t specials;
  } cases[] = {
      {"\xc0\xaf", 0},     {"\xc0\xae", 0},         {"\xc1\x9c", 0},
      {"\xe0\x80\xaf", 0}, {"\xf0\x80\x80\xae", 0}, {"\xf8\x80\x80\x80\xaf", 0},
      {"a\xe1/b", 1},      {"a\xf0\x9f.b", 1},      {"a\xc3\\b", 1},
      {"\x80/\xbf.", 2},   {"\xed\xa0\x80/", 1},    {"\xf4\x90\x80\x80.", 1},
  };
  for (const Case& c : cases) {
    int rc = -1;
    std::string out = Convert(false, c.in, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.specials, Specials(out)) << out;
  }
  // Every pair of bytes 0x80-0xFF followed by each of the three characters: exactly one stays.
  for (int a = 0x80; a < 0x100; ++a)
    for (int b = 0x80; b < 0x100; ++b)
      for (char s : {'/', '\\', '.'}) {
        std::string in{static_cast<char>(a), static_cast<char>(b), s};
        int rc = -1;
        std::string out = Convert(false, in, &rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(1u, Specials(out)) << a << " " << b;
      }
}

}  // namespace
