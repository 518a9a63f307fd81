// Runs of bytes that both pages map to themselves are copied many at a time,
// and common characters are converted without the full table walk. Neither
// may change any output: the same texts are converted with these shortcuts
// and with the plain table walk, in every output room, and compared with
// iconv where iconv knows the pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpc.h"

namespace {

using wucptest::convert_guarded;
using wucptest::hex;
using wucptest::iconv_once;
using wucptest::start_converter;
using wucptest::stop_converter;

struct Pair {
  const char *from, *to;
  const char *from_cs, *to_cs;  // iconv names, null when iconv is no judge
};

// Texts in the source page: long ASCII runs, control bytes, DEL, and bytes
// that need the tables, at every position of a 16-byte block.
std::vector<std::string> texts_for(const std::string& special) {
  std::vector<std::string> t;
  std::string run = "The quick brown fox jumps over the lazy dog 0123456789";
  t.push_back(run);
  t.push_back(run + special + run + special);
  for (int k = 0; k < 18; ++k) t.push_back(run.substr(0, static_cast<size_t>(k)) + special + run);
  t.push_back(run + "\t\r\n" + run + "\x7F" + run + std::string(1, '\0') + run);
  uint32_t x = 7;
  std::string mixed;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    int r = static_cast<int>((x >> 16) % 23);
    if (r == 0)
      mixed += special;
    else if (r == 1)
      mixed += static_cast<char>((x >> 8) & 0x1F);
    else
      mixed += static_cast<char>(0x20 + (x >> 8) % 0x5F);
  }
  t.push_back(mixed);
  return t;
}

class AsciiRunTest : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override { start_converter(&saved_); }
  void TearDown() override {
    wucpc_set_quick_paths(true);
    stop_converter(&saved_);
  }
  WucpErrorHookFn saved_ = nullptr;
};

std::string special_for(const char* cp) {
  std::string s(cp, 4);
  if (s == "4110") return "caf\xC3\xA9 \xE2\x82\xAC";
  if (s == "1160") return "caf\xE9 \x80 \x9C";
  if (s == "8402") return "caf\xA8\xA6 \xA2\xE3 \xD2\xBB";
  return "caf\xE9 \xA4 \xFF";
}

// Bytes that need every rule of the walk: broken and cut sequences, and
// characters the target lacks.
std::string hard_for(const char* cp) {
  std::string s(cp, 4);
  if (s == "4110") return "\xC3(\xE2\x82x\xF0\x9F\x98\x80\xE4\xB8\x80\xED\xA0\x80\xC0\xAF\xC3";
  if (s == "8402")
    return "\x81\x30"
           "B\x95\x32\x82\x36\xFF\x81\x30\x81\x30\xA8\xBC\x81";
  return "\x80\x81\x8D\x9D\xFF\xA4";
}

TEST_P(AsciiRunTest, SameOutputAsTheTableWalk) {
  const Pair& p = GetParam();
  for (int ctrl_in = 0; ctrl_in <= 1; ++ctrl_in) {
    for (int ctrl_out = 0; ctrl_out <= 1; ++ctrl_out) {
      WucpConverter fast{}, plain{};
      ASSERT_EQ(0, wucpCInit(&fast, p.from, p.to));
      fast.ctrl_in = ctrl_in;
      fast.ctrl_out = ctrl_out;
      ASSERT_EQ(0, wucpCPrepare(&fast, 1, 1));
      if (ctrl_in && ctrl_out)
        EXPECT_EQ(2, fast.ascii_run);
      else
        EXPECT_NE(0, fast.ascii_run);
      plain = fast;
      plain.ascii_run = 0;
      std::vector<std::string> texts = texts_for(special_for(p.from));
      for (const std::string& t : texts_for(hard_for(p.from))) texts.push_back(t);
      for (const std::string& text : texts) {
        SCOPED_TRACE(hex(text.substr(0, 40)));
        size_t full = text.size() * 4 + 8;
        for (size_t room : {full, text.size() / 2, size_t{17}, size_t{16}, size_t{15}, size_t{3}}) {
          std::string a, b;
          long used_a = 0, used_b = 0;
          int32_t subst_a = fast.subst_count, subst_b = plain.subst_count;
          int rc_a = convert_guarded(&fast, text, room, &a, &used_a);
          wucpc_set_quick_paths(false);
          int rc_b = convert_guarded(&plain, text, room, &b, &used_b);
          wucpc_set_quick_paths(true);
          EXPECT_EQ(rc_b, rc_a) << room;
          EXPECT_EQ(hex(b), hex(a)) << room;
          EXPECT_EQ(used_b, used_a) << room;
          EXPECT_EQ(plain.subst_count - subst_b, fast.subst_count - subst_a) << room;
        }
      }
    }
  }
}

TEST_P(AsciiRunTest, SameOutputAsIconv) {
  const Pair& p = GetParam();
  if (!p.from_cs) GTEST_SKIP() << "no outside judge for this pair";
  WucpConverter cv{};
  ASSERT_EQ(0, wucpCInit(&cv, p.from, p.to));
  cv.ctrl_in = 1;
  cv.ctrl_out = 1;
  ASSERT_EQ(0, wucpCPrepare(&cv, 1, 1));
  for (const std::string& text : texts_for(special_for(p.from))) {
    std::string want, ours;
    ASSERT_TRUE(iconv_once(p.to_cs, p.from_cs, text, &want)) << hex(text);
    EXPECT_EQ(0, convert_guarded(&cv, text, text.size() * 4 + 8, &ours));
    EXPECT_EQ(hex(want), hex(ours));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, AsciiRunTest,
    ::testing::Values(Pair{"4110", "1160", "UTF-8", "CP1252"}, Pair{"1160", "4110", "CP1252", "UTF-8"},
                      Pair{"4110", "8402", "UTF-8", "GB18030"}, Pair{"8402", "4110", "GB18030", "UTF-8"},
                      Pair{"1100", "4110", "ISO-8859-1", "UTF-8"}, Pair{"4110", "1100", nullptr, nullptr},
                      Pair{"1100", "1160", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Pair>& i) {
      return std::string(i.param.from, 4) + "_to_" + std::string(i.param.to, 4);
    });

}  // namespace
