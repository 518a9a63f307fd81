// Unicode codecs: sweeps against glibc iconv and the edge rules.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wucpint.h"
#include "wucpuni.h"

namespace {

// Sweeps the codecs over the Unicode range and compares them byte for byte with iconv, then pins
// where they stop, what they return and how far their cursors move. The helpers build input as
// byte strings in a chosen byte order, run a codec over a buffer with room to spare, and hand back
// its return code with whatever was written. The sweeps decode iconv's output and not the
// encoder's, so a fault in one direction cannot hide one in the other. The edge tests call the
// codecs directly where the cursors or a tight buffer matter.
struct Iconv {
  iconv_t cd;
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd != (iconv_t)-1) iconv_close(cd);
  }
  // Converts all of in; false when iconv refuses anything.
  bool run(const std::string& in, std::string* out) {
    // Four bytes of output for each input byte cover the widest growth used here, one UTF-8 byte
    // to one UTF-32 value, so a false result means refused input and not a full buffer.
    out->assign(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out->data();
    size_t ol = out->size();
    // Puts the descriptor back into its initial state, so that a run does not depend on one before
    // it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r == (size_t)-1 || il != 0) return false;
    // ol is the room left over, so the difference is what iconv wrote.
    out->resize(out->size() - ol);
    return true;
  }
};

// Appends one 16-bit unit in the given order: 0x20AC becomes 20 AC when big-endian and AC 20 when
// little-endian. It takes surrogates as they come, which the tests of ill-formed input rely on.
void put16(std::string& s, uint32_t u, bool be) {
  if (be) {
    s += char(u >> 8);
    s += char(u & 0xFF);
  } else {
    s += char(u & 0xFF);
    s += char(u >> 8);
  }
}
// The cast to char keeps the low eight bits of each shift: 0x110000 gives 00 11 00 00 big-endian
// and 00 00 11 00 little-endian. No range check, so values that are no characters can be built
// too.
void put32(std::string& s, uint32_t u, bool be) {
  for (int i = 0; i < 4; ++i) s += char(be ? (u >> (24 - 8 * i)) : (u >> (8 * i)));
}

// Every scalar value (no surrogates) in UTF-16 of the given order.
std::string all_scalars_utf16(bool be) {
  std::string s;
  // Starts at 1, so U+0000 is not part of the sweep.
  for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000)
      put16(s, c, be);
    else {
      // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its low ten bits, 0x200,
      // give 0xDE00. The low half needs no subtraction because 0x10000 leaves the low ten bits
      // alone.
      put16(s, 0xD800 + ((c - 0x10000) >> 10), be);
      put16(s, 0xDC00 + (c & 0x3FF), be);
    }
  }
  return s;
}

// Two upper-case digits a byte, for readable failure messages. The loop variable is unsigned so
// that bytes from 0x80 up are not sign-extended into eight digits.
std::string hexs(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return h;
}

using Enc16 = int (*)(const uint16_t**, const uint16_t*, unsigned char**, unsigned char*);
using Enc32 = int (*)(const uint32_t**, const uint32_t*, unsigned char**, unsigned char*);
using Dec16 = int (*)(const unsigned char**, const unsigned char*, uint16_t**, uint16_t*, const uint32_t*, int*);
using Dec32 = int (*)(const unsigned char**, const unsigned char*, uint32_t**, uint32_t*, const uint32_t*, int*);

// Copies the bytes into real 16-bit units, which gives the codec aligned input. A unit takes at
// most three bytes in UTF-8 and a surrogate pair four for its two units, so the output cannot run
// full. On failure `out` still holds what was written before the stop.
int enc16(Enc16 f, const std::string& units, std::string* out) {
  std::vector<uint16_t> u(units.size() / 2);
  std::memcpy(u.data(), units.data(), u.size() * 2);
  std::vector<unsigned char> o(u.size() * 3 + 8);
  const uint16_t* ip = u.data();
  unsigned char* op = o.data();
  int rc = f(&ip, u.data() + u.size(), &op, o.data() + o.size());
  out->assign(reinterpret_cast<char*>(o.data()), op - o.data());
  return rc;
}

// The same for 32-bit units, with six bytes of room for each value, more than the four a scalar
// value needs.
int enc32(Enc32 f, const std::string& units, std::string* out) {
  std::vector<uint32_t> u(units.size() / 4);
  std::memcpy(u.data(), units.data(), u.size() * 4);
  std::vector<unsigned char> o(u.size() * 6 + 8);
  const uint32_t* ip = u.data();
  unsigned char* op = o.data();
  int rc = f(&ip, u.data() + u.size(), &op, o.data() + o.size());
  out->assign(reinterpret_cast<char*>(o.data()), op - o.data());
  return rc;
}

// Each input byte yields at most one unit (four bytes give a pair), so in.size() + 8 units
// suffice. `out` receives the units as they lie in memory, so a big-endian codec's result compares
// directly with big-endian bytes. Without `repl` the codec stops at the first ill-formed sequence.
int dec16(Dec16 f, const std::string& in, std::string* out, const uint32_t* repl = nullptr, int* cnt = nullptr) {
  std::vector<uint16_t> o(in.size() + 8);
  auto ip = reinterpret_cast<const unsigned char*>(in.data());
  uint16_t* op = o.data();
  int rc = f(&ip, ip + in.size(), &op, o.data() + o.size(), repl, cnt);
  out->assign(reinterpret_cast<char*>(o.data()), (op - o.data()) * 2);
  return rc;
}

// One value at most for each input byte; otherwise as dec16, with four bytes of `out` for each
// value.
int dec32(Dec32 f, const std::string& in, std::string* out, const uint32_t* repl = nullptr, int* cnt = nullptr) {
  std::vector<uint32_t> o(in.size() + 8);
  auto ip = reinterpret_cast<const unsigned char*>(in.data());
  uint32_t* op = o.data();
  int rc = f(&ip, ip + in.size(), &op, o.data() + o.size(), repl, cnt);
  out->assign(reinterpret_cast<char*>(o.data()), (op - o.data()) * 4);
  return rc;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { wucpe_reset_for_tests(); }
};

// Our machine order is little-endian; the "sw" members are big-endian here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tests assume a little-endian host");

TEST_F(CodecTest, Utf16SweepAgainstIconv) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "UTF-16BE" : "UTF-16LE");
    std::string units = all_scalars_utf16(be);
    std::string ref, ours, back;
    ASSERT_TRUE(Iconv("UTF-8", be ? "UTF-16BE" : "UTF-16LE").run(units, &ref));
    ASSERT_EQ(0, enc16(be ? wucp_U6sw_to_U8 : wucp_U6_to_U8, units, &ours));
    // Compared as a truth value, since a mismatch would otherwise print strings of several
    // megabytes.
    EXPECT_TRUE(ours == ref);
    ASSERT_EQ(0, dec16(be ? wucp_U8_to_U6sw : wucp_U8_to_U6, ref, &back));
    EXPECT_TRUE(back == units);
  }
}

TEST_F(CodecTest, Ucs2SweepAgainstIconv) {
  for (bool be : {false, true}) {
    std::string units;
    // UCS-2 has no pairs: the sweep ends at U+FFFF and leaves the surrogates out, which both iconv
    // and the codecs refuse.
    for (uint32_t c = 1; c <= 0xFFFF; ++c)
      if (c < 0xD800 || c > 0xDFFF) put16(units, c, be);
    std::string ref, ours, back;
    ASSERT_TRUE(Iconv("UTF-8", be ? "UCS-2BE" : "UCS-2LE").run(units, &ref));
    ASSERT_EQ(0, enc16(be ? wucp_U2sw_to_U8 : wucp_U2_to_U8, units, &ours));
    EXPECT_TRUE(ours == ref);
    ASSERT_EQ(0, dec16(be ? wucp_U8_to_U2sw : wucp_U8_to_U2, ref, &back));
    EXPECT_TRUE(back == units);
  }
}

TEST_F(CodecTest, Utf32SweepAgainstIconv) {
  for (bool be : {false, true}) {
    std::string units;
    // Values above U+FFFF stay single units here, so the surrogate range is the only gap in the
    // loop.
    for (uint32_t c = 1; c <= 0x10FFFF; ++c)
      if (c < 0xD800 || c > 0xDFFF) put32(units, c, be);
    std::string ref, ours, back;
    ASSERT_TRUE(Iconv("UTF-8", be ? "UTF-32BE" : "UTF-32LE").run(units, &ref));
    ASSERT_EQ(0, enc32(be ? wucp_U4sw_to_U8 : wucp_U4_to_U8, units, &ours));
    EXPECT_TRUE(ours == ref);
    ASSERT_EQ(0, dec32(be ? wucp_U8_to_U4sw : wucp_U8_to_U4, ref, &back));
    EXPECT_TRUE(back == units);
  }
}

// Ill-formed Unicode is refused as iconv refuses it: no codec writes a
// surrogate or a value beyond U+10FFFF, nor reads one from UTF-8 (with a
// replacement, the whole sequence becomes one replacement).
TEST_F(CodecTest, IllFormedUnicodeIsRefusedAsIconvRefusesIt) {
  std::string out, ref;
  // UCS-2 encoders: a surrogate unit is no character.
  for (uint32_t unit : {0xD800u, 0xDFFFu}) {
    std::string lone;
    put16(lone, unit, false);
    EXPECT_FALSE(Iconv("UTF-8", "UCS-2LE").run(lone, &ref));
    // The return code 2048 marks input that can never become valid, and the empty output shows
    // that nothing was written for it.
    EXPECT_EQ(2048, enc16(wucp_U2_to_U8, lone, &out));
    EXPECT_EQ("", out);
  }
  // UCS-4 encoders: surrogates and values beyond U+10FFFF.
  for (uint32_t v : {0xD800u, 0x110000u, 0x7FFFFFFFu}) {
    std::string u;
    put32(u, v, false);
    EXPECT_FALSE(Iconv("UTF-8", "UTF-32LE").run(u, &ref)) << v;
    EXPECT_EQ(2048, enc32(wucp_U4_to_U8, u, &out)) << v;
    EXPECT_EQ("", out);
  }
  // Decoders: encoded surrogates (CESU-8 pairs too), values beyond
  // U+10FFFF and the five-byte form.
  const uint32_t repl = '#';
  // The second row holds the halves of a surrogate pair as two three-byte sequences and counts as
  // two errors, not as one character. The last two rows would be 0x110000 and 0x200000, and each
  // whole sequence counts once.
  struct Case {
    std::string in;
    int units16;  // replacements in UTF-16 with a replacement value
  } cases[] = {{"\xED\xA0\x80", 1},
               {"\xED\xA0\xBD\xED\xB8\x80", 2},
               {"\xF4\x90\x80\x80", 1},
               {"\xF8\x88\x80\x80\x80", 1}};
  for (const Case& c : cases) {
    EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8").run(c.in, &ref)) << hexs(c.in);
    EXPECT_EQ(2048, dec16(wucp_U8_to_U6, c.in, &out)) << hexs(c.in);
    EXPECT_EQ("", out);
    EXPECT_EQ(2048, dec32(wucp_U8_to_U4, c.in, &out)) << hexs(c.in);
    EXPECT_EQ(2048, dec32(wucp_U8_to_U4sw, c.in, &out)) << hexs(c.in);
    int count = 0;
    EXPECT_EQ(0, dec16(wucp_U8_to_U6, c.in, &out, &repl, &count)) << hexs(c.in);
    std::string want;
    for (int i = 0; i < c.units16; ++i) put16(want, '#', false);
    EXPECT_EQ(hexs(want), hexs(out));
    EXPECT_EQ(c.units16, count);
    EXPECT_EQ(0, dec32(wucp_U8_to_U4, c.in, &out, &repl, &count)) << hexs(c.in);
    // A replacement is one four-byte value, so two of them make 8 bytes.
    EXPECT_EQ(static_cast<size_t>(4 * c.units16), out.size());
  }
}

TEST_F(CodecTest, SurrogatePairBothWays) {
  std::string units, out, back;
  // 0xD83D carries 0x3D and 0xDE00 carries 0x200: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, four
  // bytes in UTF-8.
  put16(units, 0xD83D, false);
  put16(units, 0xDE00, false);
  EXPECT_EQ(0, enc16(wucp_U6_to_U8, units, &out));
  EXPECT_EQ("\xF0\x9F\x98\x80", out);
  EXPECT_EQ(0, dec16(wucp_U8_to_U6, out, &back));
  EXPECT_EQ(units, back);
}

TEST_F(CodecTest, EncoderStops) {
  // A high surrogate at the end of the input gives 512, because more input could complete it;
  // followed by 'b' it gives 2048. In both cases the input cursor stays on the offending unit, so
  // `consumed` is 1 and the 'a' before it is kept.
  struct Case {
    std::vector<uint16_t> in;
    Enc16 f;
    int rc;
    size_t consumed;
    std::string out;
  } cases[] = {
      {{'a', 0xD83D}, wucp_U6_to_U8, 512, 1, "a"},   {{'a', 0xD83D, 'b'}, wucp_U6_to_U8, 2048, 1, "a"},
      {{'a', 0xDE00}, wucp_U6_to_U8, 2048, 1, "a"},  {{'a', 0x80}, wucp_U6_to_U8_nc, 2048, 1, "a"},
      {{'a', 0x1F}, wucp_U2_to_U8_nc, 2048, 1, "a"}, {{'a', 0xA0}, wucp_U6_to_U8_nc, 0, 2, "a\xC2\xA0"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> o(16);
    const uint16_t* ip = c.in.data();
    unsigned char* op = o.data();
    EXPECT_EQ(c.rc, c.f(&ip, c.in.data() + c.in.size(), &op, o.data() + o.size()));
    EXPECT_EQ(c.consumed, size_t(ip - c.in.data()));
    EXPECT_EQ(c.out, std::string(reinterpret_cast<char*>(o.data()), op - o.data()));
  }
  // UCS-4 bit 31
  uint32_t u4[2] = {'x', 0x80000000u};
  const uint32_t* ip = u4;
  unsigned char o[16], *op = o;
  // The value with bit 31 set is refused after 'x' went through, and the cursor points at it.
  EXPECT_EQ(2048, wucp_U4_to_U8(&ip, u4 + 2, &op, o + 16));
  EXPECT_EQ(u4 + 1, ip);
  // A three-byte character with two bytes of room: nothing of it written.
  uint16_t e[1] = {0x20AC};
  const uint16_t* ep = e;
  op = o;
  // U+20AC needs E2 82 AC. The return code 32 stands for a full output, and both cursors stay put
  // so that the caller can go on with a larger buffer.
  EXPECT_EQ(32, wucp_U6_to_U8(&ep, e + 1, &op, o + 2));
  EXPECT_EQ(e, ep);
  EXPECT_EQ(o, op);
}

TEST_F(CodecTest, DecoderEdgeRules) {
  const uint32_t repl = 0xFFFD;
  // `consumed` pins where the cursor rests after a stop. Most refused rows leave it on the first
  // byte of the sequence, but F4 90 80 80 leaves it at 3 and the five-byte form at 4, on the last
  // byte. A sequence cut by the input end gives 512 even with a replacement, since the next piece
  // could complete it.
  struct Case {
    std::string in;
    Dec16 f;
    bool with_repl;
    int rc;
    size_t consumed;
    std::vector<uint16_t> out;
    int count;
  } cases[] = {
      {"\xC0\x80", wucp_U8_to_U6, false, 2048, 0, {}, 0},
      {"\xC0\x80", wucp_U8_to_U6, true, 0, 2, {0xFFFD}, 1},
      {"\xC3\x41", wucp_U8_to_U6, true, 0, 2, {0xFFFD, 'A'}, 1},
      {"\xC3\x41", wucp_U8_to_U6, false, 2048, 0, {}, 0},
      // A sequence cut by a byte that cannot continue it: one replacement,
      // and that byte read again (as uconv reads it).
      {"\xE2\x82\x41", wucp_U8_to_U6, true, 0, 3, {0xFFFD, 'A'}, 1},
      {"\xF0\x9F\x98\x41", wucp_U8_to_U6, true, 0, 4, {0xFFFD, 'A'}, 1},
      {"\xED\xA0\x80", wucp_U8_to_U6, false, 2048, 0, {}, 0},
      {"\xE2\x82", wucp_U8_to_U6, true, 512, 0, {}, 0},
      {"a\xE2\x82", wucp_U8_to_U6, false, 512, 1, {'a'}, 0},
      {"\x7F", wucp_U8_to_U6_nc, false, 2048, 0, {}, 0},
      {"\xC2\x85", wucp_U8_to_U6_nc, false, 2048, 0, {}, 0},
      {"\xC2\x85", wucp_U8_to_U6_nc, true, 0, 2, {0xFFFD}, 1},
      {"\xC2\x80", wucp_U8_to_U6_nc, false, 0, 2, {0x80}, 0},
      {"\x80", wucp_U8_to_U6, false, 2048, 0, {}, 0},
      {"\xFF"
       "a",
       wucp_U8_to_U6,
       true,
       0,
       2,
       {0xFFFD, 'a'},
       1},
      {"\xF4\x90\x80\x80", wucp_U8_to_U6, false, 2048, 3, {}, 0},
      {"\xF4\x90\x80\x80", wucp_U8_to_U6, true, 0, 4, {0xFFFD}, 1},
      {"\xF8\x88\x80\x80\x80", wucp_U8_to_U6, false, 2048, 4, {}, 0},
      {"\xF0\x9F\x98\x80", wucp_U8_to_U2, false, 2048, 3, {}, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    std::vector<uint16_t> o(16);
    auto ip = reinterpret_cast<const unsigned char*>(c.in.data());
    uint16_t* op = o.data();
    int cnt = 0;
    // The counter is passed in the rows without a replacement as well, where it must stay 0.
    EXPECT_EQ(c.rc, c.f(&ip, ip + c.in.size(), &op, o.data() + o.size(), c.with_repl ? &repl : nullptr, &cnt));
    EXPECT_EQ(c.consumed, size_t(ip - reinterpret_cast<const unsigned char*>(c.in.data())));
    EXPECT_EQ(c.out, std::vector<uint16_t>(o.data(), op));
    EXPECT_EQ(c.count, cnt);
  }
}

TEST_F(CodecTest, PairNeedsTwoUnitsOfRoom) {
  std::string in = "a\xF0\x9F\x98\x80";
  uint16_t o[2];
  auto ip = reinterpret_cast<const unsigned char*>(in.data());
  uint16_t* op = o;
  // After 'a' one unit of room is left and U+1F600 needs two. The decoder stops with 32 before the
  // sequence and writes no half pair.
  EXPECT_EQ(32, wucp_U8_to_U6(&ip, ip + in.size(), &op, o + 2, nullptr, nullptr));
  EXPECT_EQ(1, ip - reinterpret_cast<const unsigned char*>(in.data()));
  EXPECT_EQ(o + 1, op);
}

TEST_F(CodecTest, SwappedReplacementAndMessages) {
  const uint32_t repl = 0x0023;
  std::string out;
  EXPECT_EQ(0, dec16(wucp_U8_to_U6sw, "\xFF", &out, &repl));
  // The replacement is given in host order and comes out swapped, as 00 23. The length is explicit
  // because the string starts with a zero byte.
  EXPECT_EQ(std::string("\x00\x23", 2), out);
  // Failures are reported through the hook with area 'O' and no key.
  static std::string seen;
  static char seen_area;
  // The hook is a plain function pointer, so the lambda cannot capture anything and reaches its
  // results through the statics. It returns the code unchanged, which the calls below then see.
  WucpErrorHook = [](int code, int area, int, const char*, int, int, const char* msg, const char* key, const char*, int,
                     const char*, int) {
    seen = msg;
    seen_area = char(area);
    EXPECT_EQ(nullptr, key);
    return code;
  };
  EXPECT_EQ(2048, dec16(wucp_U8_to_U6sw, "\xF4\x90\x80\x80", &out));
  // The texts are compared to the letter, and the byte-swapping decoders spell the word
  // differently from the plain one.
  EXPECT_EQ("UTF-8 bejond UTF-32", seen);
  EXPECT_EQ('O', seen_area);
  EXPECT_EQ(2048, dec16(wucp_U8_to_U6, "\xF4\x90\x80\x80", &out));
  EXPECT_EQ("UTF-8 beyond UTF-32", seen);
  EXPECT_EQ(2048, dec16(wucp_U8_to_U2sw, "\xF0\x9F\x98\x80", &out));
  EXPECT_EQ("UTF-8 bejond UCS-2", seen);
}

// A hook that answers 0 must not turn a stop into a success.
TEST_F(CodecTest, HookAnswerZeroKeepsTheFailure) {
  WucpErrorHook = [](int, int, int, const char*, int, int, const char*, const char*, const char*, int, const char*,
                     int) { return 0; };
  std::string out;
  EXPECT_EQ(2048, dec16(wucp_U8_to_U6, "a\x80z", &out));
  // Only the first byte is looked at: the low byte of the unit 'a' written before the stop at
  // 0x80.
  EXPECT_EQ("a", out.substr(0, 1));
  std::string units;
  put16(units, 0xD83D, false);
  // An incomplete pair keeps its 512 under the same hook, so both kinds of stop survive an answer
  // of 0.
  EXPECT_EQ(512, enc16(wucp_U6_to_U8, units, &out));
}

}  // namespace
