// base64_test.cpp: the Base64 codec against coreutils' base64, the decoder's
// tolerance and padding rules, and the hexadecimal digit values.
#include <gtest/gtest.h>

#include <cstring>

#include "digsig_test_util.h"
#include "qovhash.h"

using namespace digsig_test;

namespace {

// Sizes the buffer with haEncBase64Size for the same lineBreak mode, then cuts it to the count the
// encoder reports, so a comparison sees exactly the bytes written.
std::string Encode(const std::string& in, int lineBreak) {
  std::string out(haEncBase64Size(in.size(), lineBreak), '\0');
  size_t n = 0;
  EXPECT_EQ(haEncBase64UC(in.data(), in.size(), out.data(), out.size(), &n, lineBreak), 0);
  out.resize(n);
  return out;
}

TEST(Base64, MatchesCoreutils) {
  qovtest::TempDir dir{"digsig"};
  std::mt19937_64 rng(5);
  // One output line of 64 characters holds 48 input bytes, so 47 to 50 and 95 to 97 sit around the
  // first and second line ends.
  std::vector<size_t> sizes = {0, 1, 2, 3, 47, 48, 49, 50, 95, 96, 97};
  for (int i = 0; i < 10; ++i) sizes.push_back(rng() % 5000);
  for (size_t size : sizes) {
    std::string data = RandomBytes(rng, size);
    auto file = std::filesystem::path(dir.Path()) / "in.bin";
    WriteFile(file, data);
    std::string f = ShellQuote(file.string());
    // With lineBreak 1 each line ends in a newline, the last one too, as with -w 64; with 0 there
    // is none at all. Empty input gives empty text both ways.
    EXPECT_EQ(Encode(data, 1), RunCommand("base64 -w 64 " + f)) << size;
    EXPECT_EQ(Encode(data, 0), RunCommand("base64 -w 0 " + f)) << size;
    // and back, from coreutils' text
    std::string text = RunCommand("base64 -w 64 " + f);
    std::string back(text.size(), '\0');
    size_t n = 0;
    ASSERT_EQ(haDecBase64(text.data(), text.size(), nullptr, nullptr, back.data(), back.size(), &n), 0);
    back.resize(n);
    EXPECT_EQ(back, data) << size;
  }
}

TEST(Base64, EncoderExamplesAndRoom) {
  EXPECT_EQ(Encode("abc", 0), "YWJj");
  EXPECT_EQ(Encode("ab", 0), "YWI=");
  EXPECT_EQ(Encode("a", 0), "YQ==");
  EXPECT_EQ(Encode(std::string(48, 'x'), 1).size(), 65u);
  std::string two = Encode(std::string(49, 'x'), 1);
  // The 49th byte opens a second line: 64 characters and a newline, then four characters and a
  // newline.
  EXPECT_EQ(two.size(), 65u + 5u);
  EXPECT_EQ(two.substr(64), "\neA==\n");
  char out[8];
  size_t n = 99;
  memset(out, '#', sizeof out);
  // Four bytes take two groups of four characters, so a room of 7 is one short and the '#' fill
  // must survive.
  EXPECT_EQ(haEncBase64UC("abcd", 4, out, 7, &n, 0), -3);  // needs 8
  EXPECT_EQ(out[0], '#');                                  // nothing written
  EXPECT_EQ(haEncBase64UC("abcd", 4, out, 8, &n, 0), 0);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(haEncBase64UC("abc", 3, out, 4, &n, 1), -3);  // with the newline, 5
}

TEST(Base64, DecoderToleranceTable) {
  // The expected text counts only when rc is 0. Two or three values left at the end need their
  // full padding: "YW=" lacks one pad and fails, and "YQ= =" fails because the pads must be
  // adjacent.
  struct Case {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {
      {"YWJj", 0, "abc"},
      {"YWI=", 0, "ab"},
      {"YQ==", 0, "a"},
      {"YWI", -5, ""},
      {"YW=", -5, ""},
      {"YQ=", -5, ""},
      {"YQ=x", -5, ""},
      {"YQ= =", -5, ""},
      {"Y", -5, ""},
      {"Y=", 0, ""},  // a single dangling value is dropped
      {"=", 0, ""},
      {"", 0, ""},
      {"YW\nJj", 0, "abc"},
      {"Y\r\nW J\tj", 0, "abc"},
      {"*YW*Jj*", 0, "abc"},  // stray bytes are skipped
      {"YWJj=garbage", 0, "abc"},
      {"YWJjYWI=YQ==", 0, "abcab"},  // reading ends at the first pad
      {"YW-_", -5, ""},              // the URL alphabet is not read
      {"\xff\x80YWJj", 0, "abc"},
  };
  for (const Case& c : cases) {
    char buf[64];
    size_t n = 0;
    int rc = haDecBase64(c.in, strlen(c.in), nullptr, nullptr, buf, sizeof buf, &n);
    EXPECT_EQ(rc, c.rc) << c.in;
    if (rc == 0) {
      EXPECT_EQ(std::string(buf, n), c.out) << c.in;
    }
  }
}

TEST(Base64, DecoderRoom) {
  char buf[3];
  size_t n = 0;
  EXPECT_EQ(haDecBase64("YWJj", 4, nullptr, nullptr, buf, 3, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(haDecBase64("YWJj", 4, nullptr, nullptr, buf, 2, &n), -3);
  // Room is measured by the bytes really produced: this padded group yields two, so 2 is enough
  // and 1 is refused.
  EXPECT_EQ(haDecBase64("YWI=", 4, nullptr, nullptr, buf, 2, &n), 0);
  EXPECT_EQ(haDecBase64("YWI=", 4, nullptr, nullptr, buf, 1, &n), -3);
  EXPECT_EQ(haDecBase64("YQ==", 4, nullptr, nullptr, buf, 0, &n), -3);
}

TEST(Base64, DecodesInPlace) {
  std::mt19937_64 rng(9);
  std::string data = RandomBytes(rng, 1000);
  // The five dashes put the input five bytes ahead of the output. Four characters become at most
  // three bytes, so writing never catches up with reading.
  std::string text = "-----" + Encode(data, 1);
  size_t n = 0;
  // output starts before the input, in the same memory
  ASSERT_EQ(haDecBase64(text.data() + 5, text.size() - 5, nullptr, nullptr, text.data(), text.size(), &n), 0);
  EXPECT_EQ(std::string(text.data(), n), data);
}

TEST(Hex, DigitValuesAndCodec) {
  EXPECT_EQ(haHexDigitValue['0'], 0);
  EXPECT_EQ(haHexDigitValue['9'], 9);
  EXPECT_EQ(haHexDigitValue['a'], 10);
  EXPECT_EQ(haHexDigitValue['F'], 15);
  EXPECT_EQ(haHexDigitValue['g'], -1);
  // Every byte that is no hex digit maps to -1, including values above 0x7F, so the index must be
  // an unsigned byte value.
  EXPECT_EQ(haHexDigitValue[' '], -1);
  EXPECT_EQ(haHexDigitValue[0xC0], -1);
  unsigned char b[2];
  // The count is in decoded bytes, not digits: 2 consumes all four characters.
  EXPECT_TRUE(haHexDecode("FFff", 2, b));
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[1], 255);
  EXPECT_FALSE(haHexDecode("zz", 1, b));
  char out[5];
  const unsigned char in[2] = {0xAB, 0x01};
  haHexEncode(in, 2, out);
  EXPECT_EQ(std::string(out, 4), "ab01");
}

}  // namespace
