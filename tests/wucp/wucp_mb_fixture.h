// Shared set-up of the multibyte method tests: small Japanese, Chinese and
// Korean pages built at run time from glibc's iconv tables and handed to the
// loader as extra segments, a converter helper and a capturing error hook.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpc.h"
#include "wucpccc.h"
#include "wucpgen.h"
#include "wucpint.h"
#include "wucpload.h"
#include "wucpseg.h"

namespace mbfix {

inline int NoSleep(int) {
  return 0;
}

// Converts all of in from one charset to another (see wucptest::Iconv).
using wucptest::iconv_once;

// One code of a charset to its single Unicode value (0 when it is none).
class Decoder {
 public:
  explicit Decoder(const char* charset) : cd_(iconv_open("UTF-32LE", charset)) {}
  ~Decoder() {
    if (cd_ != (iconv_t)-1) iconv_close(cd_);
  }
  uint32_t operator()(const unsigned char* b, size_t n) {
    if (cd_ == (iconv_t)-1) return 0;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[4], out[16];
    std::memcpy(in, b, n);
    char *ip = in, *op = out;
    size_t il = n, ol = sizeof out;
    if (iconv(cd_, &ip, &il, &op, &ol) == (size_t)-1 || il || sizeof out - ol != 4) return 0;
    uint32_t u;
    std::memcpy(&u, out, 4);
    return u;
  }

 private:
  iconv_t cd_;
};

struct Points {
  std::vector<WucpCp1> l1;
  std::vector<WucpCp2> l2;
  WucpCodePoints seg{};
  void finish() {
    seg = {static_cast<uint32_t>(l1.size()),
           static_cast<uint32_t>(l2.size()),
           0,
           0,
           l1.data(),
           l2.data(),
           nullptr,
           nullptr};
  }
  void one(uint32_t u, unsigned b) { l1.push_back({u, static_cast<uint8_t>(b), {}}); }
  void two(uint32_t u, unsigned b1, unsigned b2) {
    l2.push_back({u, static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), {}});
  }
};

inline bool IsControl(uint32_t c) {
  return c < 0x20 || c == 0x7F;
}

// The pages of the tests, as segments. Names: "<page>T" build lists and
// their parts.
struct Pages {
  Points ascii, controls, sjis, sj1, euc, gbk, big5, uhc;
  WucpRuleSeg nj1{}, nj1s1{};
  WucpBuildRow b8000[3]{}, b8200[5]{}, b8004[3]{}, b8400[3]{}, b8300[3]{}, b8500[3]{};
  std::vector<WucpSegRow> rows;

  static WucpBuildRow Row(const char* name, uint32_t attr) {
    WucpBuildRow r{};
    std::strncpy(r.name, name, sizeof r.name);
    r.attr = attr;
    return r;
  }
  static WucpRuleSeg Rule(int kind, const char* strt, const char* back) {
    WucpRuleSeg r{};
    size_t sl = std::strlen(strt), bl = std::strlen(back);
    r.header = static_cast<uint32_t>(kind) | static_cast<uint32_t>(sl << 7) | static_cast<uint32_t>(bl << 12);
    std::memcpy(r.strt, strt, sl);
    std::memcpy(r.back, back, bl);
    return r;
  }
  // Double-byte codes of a charset: every lead from lo to hi with every
  // trail from 0x40 (single bytes from 0x20 to 0x7E are ASCII).
  static void DoubleBytes(const char* charset, unsigned lo, unsigned hi, unsigned tlo, Points* p) {
    Decoder dec(charset);
    for (unsigned b1 = lo; b1 <= hi; ++b1)
      for (unsigned b2 = tlo; b2 <= 0xFE; ++b2) {
        unsigned char b[2] = {static_cast<unsigned char>(b1), static_cast<unsigned char>(b2)};
        uint32_t u = dec(b, 2);
        if (u) p->two(u, b1, b2);
      }
  }

  Pages() {
    for (uint32_t c = 0x20; c <= 0x7E; ++c) ascii.one(c, c);
    for (uint32_t c = 0; c <= 0x7F; ++c)
      if (IsControl(c)) controls.one(c, c);
    // Shift JIS after CP932: ASCII, half-width katakana, the double bytes.
    sjis = ascii;
    for (unsigned b = 0xA1; b <= 0xDF; ++b) sjis.one(0xFF61 + (b - 0xA1), b);
    DoubleBytes("CP932", 0x81, 0xFC, 0x40, &sjis);
    // The JIS X 0208 characters as Shift JIS pairs (for the shift rule).
    DoubleBytes("SHIFT_JIS", 0x81, 0xEF, 0x40, &sj1);
    // EUC-JP: ASCII, katakana after the single shift, the pairs.
    euc = ascii;
    for (unsigned b = 0xA1; b <= 0xDF; ++b) euc.two(0xFF61 + (b - 0xA1), 0x8E, b);
    DoubleBytes("EUC-JP", 0xA1, 0xFE, 0xA1, &euc);
    gbk = ascii;
    DoubleBytes("GBK", 0x81, 0xFE, 0x40, &gbk);
    big5 = ascii;
    DoubleBytes("BIG5", 0xA1, 0xF9, 0x40, &big5);
    uhc = ascii;
    DoubleBytes("CP949", 0x81, 0xFE, 0x41, &uhc);
    for (Points* p : {&ascii, &controls, &sjis, &sj1, &euc, &gbk, &big5, &uhc}) p->finish();
    nj1 = Rule(2, "SJ1,unsj,", "1B2442,1B284A");
    nj1s1 = Rule(2, "SJ1,unsj,", "1B2442,1B2842");
    const uint32_t cls2 = 2u << 7;
    b8000[0] = Row("SJIS", 1);
    b8000[1] = Row("CTL", 2 | cls2);
    b8200[0] = Row("ASCII", 1);
    b8200[1] = Row("NJ1", 2);
    b8200[2] = Row("NJ1S1", 3);
    b8200[3] = Row("CTL", 4 | cls2);
    b8004[0] = Row("EUCJ", 1);
    b8004[1] = Row("CTL", 2 | cls2);
    b8400[0] = Row("GBK", 1);
    b8400[1] = Row("CTL", 2 | cls2);
    b8300[0] = Row("BIG5", 1);
    b8300[1] = Row("CTL", 2 | cls2);
    b8500[0] = Row("UHC", 1);
    b8500[1] = Row("CTL", 2 | cls2);
    auto add = [&](const char* name, int kind, const void* seg) { rows.push_back(wucp_segment_row(name, kind, seg)); };
    add("8000T", WUCP_SEG_BUILD, b8000);
    add("8200T", WUCP_SEG_BUILD, b8200);
    add("8004T", WUCP_SEG_BUILD, b8004);
    add("8400T", WUCP_SEG_BUILD, b8400);
    add("8300T", WUCP_SEG_BUILD, b8300);
    add("8500T", WUCP_SEG_BUILD, b8500);
    add("SJIS", WUCP_SEG_POINTS, &sjis.seg);
    add("SJ1", WUCP_SEG_POINTS, &sj1.seg);
    add("EUCJ", WUCP_SEG_POINTS, &euc.seg);
    add("GBK", WUCP_SEG_POINTS, &gbk.seg);
    add("BIG5", WUCP_SEG_POINTS, &big5.seg);
    add("UHC", WUCP_SEG_POINTS, &uhc.seg);
    add("ASCII", WUCP_SEG_POINTS, &ascii.seg);
    add("CTL", WUCP_SEG_POINTS, &controls.seg);
    add("NJ1", WUCP_SEG_RULE, &nj1);
    add("NJ1S1", WUCP_SEG_RULE, &nj1s1);
    rows.push_back(wucp_segment_row("", 0, nullptr));
  }
};

inline const Pages& TestPages() {
  static const Pages p;
  return p;
}

// The test pages' segments with one more page in front: its build list
// (named "<page>T") and the rule segment the list names.
inline std::vector<WucpSegRow> RowsWithRule(const char* list_name, const WucpBuildRow* list, const char* rule_name,
                                            const WucpRuleSeg* rule) {
  std::vector<WucpSegRow> rows = TestPages().rows;
  WucpSegRow l{}, r{};
  std::memcpy(l.name, list_name, 5);
  l.kind = WUCP_SEG_BUILD;
  l.segment = list;
  std::memcpy(r.name, rule_name, 5);
  r.kind = WUCP_SEG_RULE;
  r.segment = rule;
  rows.insert(rows.begin(), {l, r});
  return rows;
}

// Reports seen by the error hook: "message|key|detail1".
inline std::vector<std::string>& Reports() {
  static std::vector<std::string> r;
  return r;
}

inline int Capture(int code, int, int, const char*, int, int, const char* msg, const char* key, const char* d1, int l1,
                   const char*, int) {
  std::string d = d1 ? (l1 < 0 ? std::string(d1) : std::string(d1, static_cast<size_t>(l1))) : std::string();
  Reports().push_back(std::string(msg ? msg : "") + "|" + (key ? std::string(key, 3) : "") + "|" + d);
  return code;
}

inline bool Reported(const std::string& message) {
  for (const std::string& r : Reports())
    if (r.compare(0, message.size(), message) == 0) return true;
  return false;
}

// The test pages: "8000" Shift JIS, "8004" turned into EUC-JP (kind 1),
// "8200" JIS with its two shift rules, "8400" GBK, "8300" Big5, "8500" UHC.
class MbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wucp_reset_for_tests();
    wucpc_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.sleep = NoSleep;
    wucpdl_set_extra_segments(TestPages().rows.data());
    wucpi_startup();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
    SetKind("8004", 1);
    saved_hook = WucpErrorHook;
    WucpErrorHook = Capture;
    Reports().clear();
  }
  void TearDown() override {
    WucpErrorHook = saved_hook;
    wucpdl_set_extra_segments(nullptr);
    wucpc_reset_for_tests();
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
  }

  static WucpCpRow* Row(const char* cp) {
    WucpCpRow* rows = wucp_rows();
    for (int i = 0; i < wucp_ccc()->noof_cp; ++i)
      if (!std::memcmp(rows[i].id, cp, 4)) return &rows[i];
    return nullptr;
  }
  static void SetKind(const char* cp, int kind, int minor = -1) {
    WucpCpRow* r = Row(cp);
    ASSERT_NE(nullptr, r);
    r->nls_kind = static_cast<uint16_t>(kind);
    if (minor >= 0) r->minor = static_cast<uint16_t>(minor);
  }

  // Prepares conv; the method chosen.
  int Prepare(const char* from, const char* to, int ctrl_in = 1, int ctrl_out = 1) {
    EXPECT_EQ(0, wucpCInit(&conv, from, to));
    conv.ctrl_in = ctrl_in;
    conv.ctrl_out = ctrl_out;
    int rc = wucpCPrepare(&conv, 1, 1);
    EXPECT_EQ(0, rc) << from << "->" << to;
    return conv.method;
  }
  // Converts in with `room` bytes of output (a guard byte after them must
  // stay untouched).
  int Run(const std::string& in, size_t room, std::string* out, long* consumed = nullptr) {
    return wucptest::convert_guarded(&conv, in, room, out, consumed);
  }
  std::string Conv(const std::string& in, int* rc = nullptr) {
    std::string out;
    int r = Run(in, in.size() * 8 + 16, &out);
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(0, r);
    return out;
  }

  WucpConverter conv{};
  WucpErrorHookFn saved_hook = nullptr;
};

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
    h += ' ';
  }
  return h;
}

// "" when equal, else the first differing position with a few bytes of each.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  return "at " + std::to_string(i) + ": " + Hex(a.substr(i, 8)) + "/ " + Hex(b.substr(i, 8));
}

}  // namespace mbfix
