// Node addresses and their text forms, judged against the platform's inet_pton/inet_ntop.
#include <arpa/inet.h>

#include "ni_test_util.h"

using nitest::NiTest;

namespace {

// Turns texts into 16-byte addresses and masks and back, and compares the bytes as hex strings.
// Plain addresses are held against Oracle, while rule notations and refused texts are held against
// tables in the tests. A refusal is judged by its code and by a piece of the detail text that the
// fixture's Detail() hands out. The last test replaces the tables with generated texts and checks
// only the result code, the flag and the printing.
class NiAddr : public NiTest {};

std::string Hex(const NI_NODEADDR& a) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first, two digits a byte, so 16 bytes give 32 characters: 0x0a becomes "0a".
  for (uint8_t b : a.addr) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The platform's own parse, IPv4 mapped into ::ffff:.
bool Oracle(const char* text, NI_NODEADDR* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    // inet_pton stores the four bytes in network order, so they can be taken over without
    // swapping.
    NiIMakeIPv4(out, reinterpret_cast<const uint8_t*>(&v4));
    return true;
  }
  // Compare with 1, because inet_pton returns -1 for an unsupported family, which would otherwise
  // count as true.
  return inet_pton(AF_INET6, text, out->addr) == 1;
}

TEST_F(NiAddr, PlainAddressesMatchThePlatform) {
  const char* texts[] = {"10.1.2.3",
                         "127.0.0.1",
                         "255.255.255.255",
                         "0.0.0.0",
                         "::1",
                         "::",
                         "fe80::1:2",
                         "::ffff:1.2.3.4",
                         "2001:db8::8:800:200c:417a",
                         "1:2:3:4:5:6:7:8",
                         "::1.2.3.4",
                         "fe80::",
                         "1::",
                         "abcd:ef01::2345:6789:abcd:ef01"};
  for (const char* t : texts) {
    NI_NODEADDR ours{}, theirs{};
    ASSERT_TRUE(Oracle(t, &theirs)) << t;
    ASSERT_EQ(NiStrToAddr(t, &ours), QOV_O_K) << t << " " << Detail();
    EXPECT_EQ(Hex(ours), Hex(theirs)) << t;
    // And back: mapped addresses print dotted, others as the platform prints them.
    char back[NI_NODEADDR_STR_LEN];
    ASSERT_EQ(NiAddrToStr(&ours, back, sizeof(back)), QOV_O_K);
    char expect[INET6_ADDRSTRLEN];
    // In a mapped address the IPv4 part is the last four bytes, hence the offset 12 for the dotted
    // form.
    if (NiIIsIPv4(&ours))
      inet_ntop(AF_INET, ours.addr + 12, expect, sizeof(expect));
    else
      inet_ntop(AF_INET6, ours.addr, expect, sizeof(expect));
    EXPECT_STREQ(back, expect) << t;
  }
}

TEST_F(NiAddr, BracketsArePeeled) {
  NI_NODEADDR a{};
  ASSERT_EQ(NiStrToAddr("[::1]", &a), QOV_O_K);
  EXPECT_EQ(a.addr[15], 1);
  EXPECT_TRUE(Traced("probably URL notation of IPv6 address '[::1]'"));
}

// One accepted notation and its results. In the table the flag is 0 exactly where the mask is all
// ones.
struct MaskCase {
  const char* text;
  const char* addr;  // hex of the 16 bytes
  const char* mask;
  int flag;
};

// An IPv4 prefix counts from byte 12, so "10/8" sets 96 + 8 = 104 mask bits, while an IPv6 prefix
// counts from byte 0. In a binary group each x clears its bit in both address and mask: 1x0x0000
// gives address 10000000 (80) and mask 10101111 (af).
TEST_F(NiAddr, RuleNotations) {
  const MaskCase cases[] = {
      {"10.1.2.3", "00000000000000000000ffff0a010203", "ffffffffffffffffffffffffffffffff", 0},
      {"10.1.2.3/24", "00000000000000000000ffff0a010203", "ffffffffffffffffffffffffffffff00", 1},
      {"10/8", "00000000000000000000ffff0a000000", "ffffffffffffffffffffffffff000000", 1},
      {"10.1.*.3", "00000000000000000000ffff0a010003", "ffffffffffffffffffffffffffff00ff", 1},
      {"10.1.2.00001111", "00000000000000000000ffff0a01020f", "ffffffffffffffffffffffffffffffff", 0},
      {"10.1.2.1x0x0000", "00000000000000000000ffff0a010280", "ffffffffffffffffffffffffffffffaf", 1},
      {"fe80/16", "fe800000000000000000000000000000", "ffff0000000000000000000000000000", 1},
      {"fe80::/10", "fe800000000000000000000000000000", "ffc00000000000000000000000000000", 1},
      {"::ffff:0:0/96", "00000000000000000000ffff00000000", "ffffffffffffffffffffffff00000000", 1},
  };
  for (const MaskCase& c : cases) {
    NI_NODEADDR a{}, m{};
    // Neither valid answer is -1, so a flag left unset fails the comparison.
    int flag = -1;
    ASSERT_EQ(NiStrToAddrMask(c.text, &a, &m, &flag), QOV_O_K) << c.text << " " << Detail();
    EXPECT_EQ(Hex(a), c.addr) << c.text;
    EXPECT_EQ(Hex(m), c.mask) << c.text;
    EXPECT_EQ(flag, c.flag) << c.text;
  }
}

struct BadCase {
  const char* text;
  const char* detailPiece;
};

// Shortened addresses need a prefix: "fe80" and "10.1" are refused here, though "fe80/16" and
// "10/8" are accepted as rules. The prefix limit follows the family, 32 for IPv4 and 128 for IPv6.
TEST_F(NiAddr, RefusedTexts) {
  const BadCase cases[] = {
      {"1::2::3", "invalid multiple group"},
      {"1:2:3:4:5:6:7:8:9", "invalid length"},
      {"fe80", "invalid length"},
      {"10.1.*.3/24", "invalid wildcards"},
      {"10.1.2.256", "invalid value"},
      {"10.1.2.3/33", "invalid prefix"},
      {"10.1.2.3/x", "invalid prefix"},
      {"::/129", "invalid prefix"},
      {"1", "invalid string length"},
      {"12345678901234567890123456789012345678901234567890", "invalid string length"},
      {"10.1.2.3.4", "invalid character"},
      {"10.1.2.12345", "invalid character"},
      {"1:g::", "invalid character"},
      {"10000::", "invalid value"},
      {"10.1", "invalid length"},
  };
  for (const BadCase& c : cases) {
    NI_NODEADDR a{}, m{};
    EXPECT_EQ(NiStrToAddrMask(c.text, &a, &m, nullptr), NIEINVAL) << c.text;
    // Read the detail before the next conversion, which fails too and may leave its own.
    EXPECT_NE(Detail().find(c.detailPiece), std::string::npos) << c.text << ": " << Detail();
    // Whatever the platform makes of it, it is no plain address of ours either.
    EXPECT_EQ(NiStrToAddr(c.text, &a), NIEINVAL) << c.text;
  }
  NI_NODEADDR a{};
  // A valid rule is refused here, since this call has no output for the mask.
  EXPECT_EQ(NiStrToAddr("10.0.0.0/8", &a), NIEINVAL);
  EXPECT_NE(Detail().find("with subnet prefix"), std::string::npos);
}

TEST_F(NiAddr, TextBufferSizes) {
  char buf[64];
  EXPECT_EQ(NiAddrToStr(nullptr, buf, 16), QOV_O_K);
  EXPECT_STREQ(buf, "0.0.0.0");
  NI_NODEADDR loop4 = nitest::Loop4();
  EXPECT_EQ(NiAddrToStr(&loop4, buf, 15), NIEINVAL);
  EXPECT_EQ(NiAddrToStr(&loop4, buf, 16), QOV_O_K);
  EXPECT_STREQ(buf, "127.0.0.1");
  NI_NODEADDR loop6{};
  loop6.addr[15] = 1;
  // For IPv6 the limit is 46 even though "::1" would fit in 4 bytes.
  EXPECT_EQ(NiAddrToStr(&loop6, buf, 45), NIEINVAL);
  EXPECT_NE(Detail().find("bufferLen < NI_NODEADDR_STR_LEN"), std::string::npos);
  EXPECT_EQ(NiAddrToStr(&loop6, buf, 46), QOV_O_K);
  EXPECT_STREQ(buf, "::1");
  EXPECT_EQ(NiAddrToStr(&loop6, nullptr, 46), NIEINVAL);
}

TEST_F(NiAddr, AddressWithMaskToText) {
  NI_NODEADDR a{}, m{};
  // The flag pointer may be null when the caller does not need the flag.
  ASSERT_EQ(NiStrToAddrMask("10.0.0.0/8", &a, &m, nullptr), QOV_O_K);
  // NiAddrMaskToStr is given no buffer size, so the caller must provide this length.
  char buf[NI_ADDRMASK_STR_LEN];
  ASSERT_EQ(NiAddrMaskToStr(&a, &m, buf), QOV_O_K);
  EXPECT_STREQ(buf, "10.0.0.0/8");
  // The mask becomes 255.0.255.0. Its one bits have a gap, so no prefix length can express it and
  // the text shows the mask dotted.
  m.addr[12] = 255;
  m.addr[13] = 0;
  m.addr[14] = 255;
  m.addr[15] = 0;
  ASSERT_EQ(NiAddrMaskToStr(&a, &m, buf), QOV_O_K);
  EXPECT_STREQ(buf, "10.0.0.0/255.0.255.0");
  ASSERT_EQ(NiStrToAddrMask("fe80::/10", &a, &m, nullptr), QOV_O_K);
  ASSERT_EQ(NiAddrMaskToStr(&a, &m, buf), QOV_O_K);
  EXPECT_STREQ(buf, "fe80::/10");
  EXPECT_EQ(NiAddrMaskToStr(nullptr, &m, buf), NIEINVAL);
}

// After pure IPv6 text a colon would read as part of the address, so a dot is appended. Text
// ending in dotted form keeps the colon.
TEST_F(NiAddr, PortSeparator) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3:"}, {"myhost", "myhost:"}, {"fe80::1", "fe80::1."}, {"::ffff:1.2.3.4", "::ffff:1.2.3.4:"}};
  for (const Case& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s", c.in);
    NiIAppendPortSep(buf, sizeof(buf));
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace

namespace {

// Mutation smoke test: random texts from the parser's alphabet never crash it and give only its two
// answers; an accepted text always prints back.
TEST_F(NiAddr, RandomTextsGiveOnlyAnAddressOrNIEINVAL) {
  trc_level = 0;
  const char alphabet[] = "0123456789abcdefxX:./*[]%g ";
  // A fixed seed produces the same texts in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so bits 16 to 30 are used.
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 20000; ++i) {
    char text[64];
    // Lengths run from 0 to 55, which covers the empty text and leaves room for the terminator.
    const int len = static_cast<int>(next() % 56);
    // The - 1 leaves out the alphabet's own terminator, which would cut the text short.
    for (int k = 0; k < len; ++k) text[k] = alphabet[next() % (sizeof(alphabet) - 1)];
    text[len] = '\0';
    NI_NODEADDR a{}, m{};
    int flag = -1;
    const NI_RC rc = NiStrToAddrMask(text, &a, &m, &flag);
    ASSERT_TRUE(rc == QOV_O_K || rc == NIEINVAL) << text;
    if (rc == QOV_O_K) {
      EXPECT_TRUE(flag == 0 || flag == 1) << text;
      char out[NI_ADDRMASK_STR_LEN];
      EXPECT_EQ(NiAddrMaskToStr(&a, &m, out), QOV_O_K) << text;
    }
  }
}

}  // namespace
