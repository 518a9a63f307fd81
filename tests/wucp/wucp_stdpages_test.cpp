// The standard code pages' built-in data, judged by tools that did not make
// it where one exists: glibc iconv (in-process), Perl's Encode for the Mac
// pages iconv lacks, ICU's uconv for the Thai EBCDIC page, Cyrillic EBCDIC
// (made from glibc's converter) and HKSCS with private-use characters. Every byte of a single-byte page to UTF-8
// ("4110") and back; every double-byte pair of a double-byte page; every character of the Basic Multilingual Plane from
// UTF-8 into the page. Where the data and the oracle differ on purpose, the difference is listed with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "wucp.h"
#include "wucp_iconv_util.h"
#include "wucpc.h"
#include "wucpint.h"
#include "wucpseg.h"

namespace {

using wucptest::Conv;
using wucptest::hex;
using wucptest::Iconv;
using wucptest::start_converter;
using wucptest::stop_converter;
using wucptest::utf8_of;

class StdPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_converter(&saved_hook_);
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  }
  void TearDown() override { stop_converter(&saved_hook_); }
  WucpErrorHookFn saved_hook_ = nullptr;
};

// All that is left to read of f.
std::string read_all(FILE* f) {
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// What the page's data gives for one code (UTF-8, or nullptr when the code
// is not convertible) where the oracle says otherwise, and why.
struct Diff {
  unsigned code;
  const char* ours;
  const char* why;
};
// The same for a character written into the page (the page's bytes, or
// nullptr when it has none).
struct RevDiff {
  uint32_t ch;
  const char* ours;
  const char* why;
};

// Who judges a page: glibc iconv in-process, Perl's Encode, or ICU's uconv.
enum Oracle { kIconv, kPerl, kUconv };

struct Page {
  const char* cp;
  const char* oracle;  // the charset name for that oracle
  int kind;            // Oracle
  std::vector<Diff> fwd;
  std::vector<RevDiff> rev;
  // Controls the page carries (as every page does, in its control-code
  // segment) where the oracle has none: from..to both ways.
  int ctl_from = -1, ctl_to = -1;
  // Apple's Hebrew table: 0x20-0x7E are the left-to-right forms of the
  // ASCII characters, which Encode leaves out (it keeps the right-to-left
  // forms at 0xA0-0xBF and 0xFB-0xFF). The page has them as ASCII, both
  // ways; the other codes read the same characters.
  bool apple_ascii = false;
};

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += char(x);
  return s;
}

// The characters of a UTF-8 text.
std::vector<uint32_t> chars_of(const std::string& u) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < u.size();) {
    unsigned char b = static_cast<unsigned char>(u[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < u.size(); ++k) c = (c << 6) | (u[i + k] & 0x3F);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

// Runs a shell command with the given standard input; its output, or false
// when it fails.
bool run_command(const std::string& cmd, const std::string& in, std::string* out) {
  std::string path = std::string(QOV_TEST_BINARY_DIR) + "/wucp_oracle_in." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  FILE* p = popen((cmd + " < '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) {
    std::remove(path.c_str());
    return false;
  }
  *out = read_all(p);
  int rc = pclose(p);
  std::remove(path.c_str());
  return rc == 0;
}

// The oracle's reading of a single-byte page: byte -> UTF-8 (more than one
// character where the table gives a sequence).
bool oracle_bytes(const Page& p, std::map<int, std::string>* m) {
  if (p.kind == kIconv) {
    Iconv ic("UTF-8", p.oracle);
    if (!ic.ok()) return false;
    for (int b = 0; b < 256; ++b) {
      std::string out;
      if (ic.run(std::string(1, char(b)), &out)) (*m)[b] = out;
    }
    return true;
  }
  std::string cmd;
  if (p.kind == kPerl) {
    cmd =
        "perl -MEncode -e 'my $e = find_encoding($ARGV[0]) or exit 3; for my $b (0..255) { my $s = chr($b);"
        " my $u = $e->decode($s, Encode::FB_QUIET); printf(\"%d %s\\n\", $b, length($u) ?"
        " join(\",\", map { sprintf(\"%X\", ord) } split(//, $u)) : \"-\"); }' ";
    cmd += p.oracle;
  } else {
    // One uconv run per byte: a byte the converter lacks stops it.
    cmd = "for b in $(seq 0 255); do o=$(printf \"\\\\$(printf %03o $b)\" | uconv -f ";
    cmd += p.oracle;
    cmd += " -t UTF-32BE --from-callback stop | od -An -tx1 | tr -d \" \\n\"); echo \"$b ${o:--}\"; done";
  }
  std::string out;
  if (!run_command(cmd, "", &out)) return false;
  int n = 0;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = out.substr(at, end - at);
    at = end + 1;
    int b = std::atoi(line.c_str());
    std::string rest = line.substr(line.find(' ') + 1);
    ++n;
    if (rest == "-") continue;
    std::string u;
    if (p.kind == kPerl) {
      for (size_t k = 0; k < rest.size();) {
        size_t c = rest.find(',', k);
        if (c == std::string::npos) c = rest.size();
        u += utf8_of(static_cast<uint32_t>(std::strtoul(rest.substr(k, c - k).c_str(), nullptr, 16)));
        k = c + 1;
      }
    } else {
      for (size_t k = 0; k + 8 <= rest.size(); k += 8)
        u += utf8_of(static_cast<uint32_t>(std::strtoul(rest.substr(k, 8).c_str(), nullptr, 16)));
    }
    (*m)[b] = u;
  }
  return n == 256;
}

// The oracle's writing of each of the given characters into the page (its
// bytes; characters it cannot write are left out).
bool oracle_writes(const Page& p, const std::set<uint32_t>& chars, std::map<uint32_t, std::string>* m) {
  if (p.kind == kIconv) {
    Iconv ic(p.oracle, "UTF-8");
    if (!ic.ok()) return false;
    for (uint32_t c : chars) {
      std::string out;
      if (ic.run(utf8_of(c), &out)) (*m)[c] = out;
    }
    return true;
  }
  std::string in, cmd, out;
  if (p.kind == kPerl) {
    for (uint32_t c : chars) in += std::to_string(c) + "\n";
    cmd =
        "perl -MEncode -e 'my $e = find_encoding($ARGV[0]) or exit 3; while (<STDIN>) { chomp; my $s = chr($_);"
        " my $w = $e->encode($s, Encode::FB_QUIET); printf(\"%s %s\\n\", $_, length($s) ? \"-\" :"
        " unpack(\"H*\", $w)); }' ";
    cmd += p.oracle;
    if (!run_command(cmd, in, &out)) return false;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = out.substr(at, end - at);
      at = end + 1;
      uint32_t c = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
      std::string h = line.substr(line.find(' ') + 1), bytes;
      if (h == "-") continue;
      for (size_t k = 0; k + 2 <= h.size(); k += 2) bytes += char(std::strtoul(h.substr(k, 2).c_str(), nullptr, 16));
      (*m)[c] = bytes;
    }
    return true;
  }
  // uconv: every character and a line feed, in one run; a character it
  // cannot write leaves its line empty. The page's line feed is one byte.
  std::string lf;
  std::vector<uint32_t> order(chars.begin(), chars.end());
  for (uint32_t c : order)
    if (c != 0x0A) in += utf8_of(c) + "\n";
  cmd = std::string("uconv -f UTF-8 -t ") + p.oracle + " --no-fallback -c";
  if (!run_command(cmd, "\n", &lf) || lf.size() != 1 || !run_command(cmd, in, &out)) return false;
  size_t at = 0;
  for (uint32_t c : order) {
    if (c == 0x0A) {
      (*m)[c] = lf;
      continue;
    }
    size_t end = out.find(lf[0], at);
    if (end == std::string::npos) return false;
    if (end > at) (*m)[c] = out.substr(at, end - at);
    at = end + 1;
  }
  return at == out.size();
}

const std::vector<Page>& single_byte_pages() {
  static const std::vector<Page> pages = {
      {"0100", "IBM273", kIconv, {}, {}},
      {"0120", "IBM500", kIconv, {}, {}},
      // IBM's CCSID 870 table (and ISO 8859-2, whose characters it carries): 0xB0 DOT ABOVE; glibc has
      // MIDDLE DOT.
      {"0410",
       "IBM870",
       kIconv,
       {{0xB0, "\u02D9", "IBM table"}},
       {{0xB7, nullptr, "IBM table"}, {0x2D9, "\xB0", "IBM table"}}},
      // Made from glibc's converter, judged by ICU's table.
      {"0500", "ibm-1025", kUconv, {}, {}},
      // IBM's CCSID 1026 table: 0x9D CEDILLA, 0xBC MACRON; glibc has OGONEK and EM DASH there.
      {"0610",
       "IBM1026",
       kIconv,
       {{0x9D, "\u00B8", "IBM table"}, {0xBC, "\u00AF", "IBM table"}},
       {{0xAF, "\xBC", "IBM table"},
        {0xB8, "\x9D", "IBM table"},
        {0x2DB, nullptr, "IBM table"},
        {0x2014, nullptr, "IBM table"}}},
      // CCSID 875 editions: the codec's table has '|' at 0x6A, NBSP at 0x74 and ANO TELEIA at 0xDD where
      // glibc has nothing, NABLA and MIDDLE DOT. SUB is EBCDIC's 0x3F both ways, as in glibc's table (the
      // codec's stand-ins for undefined positions, among them 0xFD, stay undefined).
      {"0700",
       "IBM875",
       kIconv,
       {{0x6A, "|", "edition"},
        {0x74, "\u00A0", "edition"},
        {0xDD, "\u0387", "edition"}},
       {{0x7C, "\x6A", "edition"},
        {0xA0, "\x74", "edition"},
        {0xB7, nullptr, "edition"},
        {0x387, "\xDD", "edition"},
        {0x2207, nullptr, "edition"}}},
      // CCSID 424: 0x78 DOUBLE LOW LINE and 0x8F PLUS-MINUS in IBM's table (glibc: LEFT RIGHT DOUBLE ARROW, nothing).
      {"0800",
       "IBM424",
       kIconv,
       {{0x78, "\u2017", "IBM table"}, {0x8F, "\u00B1", "IBM table"}},
       {{0xB1, "\x8F", "IBM table"}, {0x2017, "\x78", "IBM table"}, {0x21D4, nullptr, "IBM table"}}},
      // ICU's table reads five Thai marks from a second code too; they are written as ICU writes them.
      {"0860", "ibm-838", kUconv, {}, {}},
      {"1103", "IBM850", kIconv, {}, {}},
      // Apple's table: 0xC6 INCREMENT (glibc: GREEK CAPITAL DELTA), 0xF0 the Apple logo at U+F8FF (glibc U+E01E).
      {"1127",
       "MACINTOSH",
       kIconv,
       {{0xC6, "\u2206", "Apple table"}, {0xF0, "\uF8FF", "Apple table"}},
       {{0x394, nullptr, "Apple table"},
        {0x2206, "\xC6", "Apple table"},
        {0xE01E, nullptr, "Apple table"},
        {0xF8FF, "\xF0", "Apple table"}}},
      {"1160", "CP1252", kIconv, {}, {}},
      {"1401", "ISO-8859-2", kIconv, {}, {}},
      {"1403", "IBM852", kIconv, {}, {}},
      {"1404", "CP1250", kIconv, {}, {}},
      {"1407", "MAC-CENTRALEUROPE", kIconv, {}, {}},
      // Mac Latin 2 is the Central European table (Python's codec made it; glibc's agrees).
      {"1408", "MAC-CENTRALEUROPE", kIconv, {}, {}},
      // Perl's Apple tables leave DEL out; the page keeps it among its controls.
      {"1409", "MacRomanian", kPerl, {}, {}, 0x7F, 0x7F},
      {"1410", "MacCroatian", kPerl, {}, {}, 0x7F, 0x7F},
      {"1500", "ISO-8859-5", kIconv, {}, {}},
      {"1503", "IBM866", kIconv, {}, {}},
      {"1504", "CP1251", kIconv, {}, {}},
      // Apple's later Cyrillic table puts the EURO SIGN at 0xFF where glibc keeps the CURRENCY SIGN.
      {"1507", "MAC-UK", kIconv, {}, {}},
      {"1508",
       "MAC-CYRILLIC",
       kIconv,
       {{0xFF, "\u20AC", "later Apple table"}},
       {{0xA4, nullptr, "later Apple table"}, {0x20AC, "\xFF", "later Apple table"}}},
      {"1600", "ISO-8859-3", kIconv, {}, {}},
      {"1603", "IBM857", kIconv, {}, {}},
      {"1607", "MacTurkish", kPerl, {}, {}, 0x7F, 0x7F},
      {"1610", "ISO-8859-9", kIconv, {}, {}},
      {"1614", "CP1254", kIconv, {}, {}},
      {"1700", "ISO-8859-7", kIconv, {}, {}},
      {"1703", "IBM869", kIconv, {}, {}},
      {"1704", "CP1253", kIconv, {}, {}},
      {"1707", "MacGreek", kPerl, {}, {}, 0x7F, 0x7F},
      // The catalogue's 1800 is ISO 8859-8 without the direction marks at 0xFD/0xFE (1810 adds the
      // left-to-right mark only; 1824 is Windows 1255 without both); glibc's tables have them.
      {"1800",
       "ISO-8859-8",
       kIconv,
       {{0xFD, nullptr, "no LRM"}, {0xFE, nullptr, "no RLM"}},
       {{0x200E, nullptr, "no LRM"}, {0x200F, nullptr, "no RLM"}}},
      {"1804", "CP1255", kIconv, {}, {}},
      // Apple's Hebrew table: ASCII at 0x20-0x7E (see apple_ascii), DEL; 0x81, 0xC0 and 0xDE are character
      // sequences.
      {"1807", "MacHebrew", kPerl, {}, {}, 0x7F, 0x7F, true},
      {"1810", "ISO-8859-8", kIconv, {{0xFE, nullptr, "no RLM"}}, {{0x200F, nullptr, "no RLM"}}},
      {"1824",
       "CP1255",
       kIconv,
       {{0xFD, nullptr, "no LRM"}, {0xFE, nullptr, "no RLM"}},
       {{0x200E, nullptr, "no LRM"}, {0x200F, nullptr, "no RLM"}}},
      {"1900", "ISO-8859-4", kIconv, {}, {}},
      {"1904", "CP1257", kIconv, {}, {}},
      // glibc's TIS-620 has no C1 controls; the page carries them like every 8-bit page.
      {"8600", "TIS-620", kIconv, {}, {}, 0x80, 0x9F},
      {"8604", "CP874", kIconv, {}, {}},
      // Apple's Thai table: 22 codes are a mark and one of Apple's private-use variant tags. DEL as above.
      {"8607", "MacThai", kPerl, {}, {}, 0x7F, 0x7F},
      {"8700", "ISO-8859-6", kIconv, {}, {}},
      {"8704", "CP1256", kIconv, {}, {}},
  };
  return pages;
}

class SingleBytePageTest : public StdPagesTest, public ::testing::WithParamInterface<Page> {};

// Every byte to UTF-8 against the oracle, and every character the page has
// back to its byte. A code the oracle reads as a character sequence gives
// that sequence, and the sequence goes back to that code (the oracle itself
// writes it one character at a time and so loses the code).
TEST_P(SingleBytePageTest, EveryByteToUtf8AndBack) {
  const Page& p = GetParam();
  std::map<int, std::string> want;
  if (!oracle_bytes(p, &want)) GTEST_SKIP() << "no oracle for " << p.oracle;
  std::set<uint32_t> read;
  for (auto& [b, u] : want)
    for (uint32_t c : chars_of(u)) read.insert(c);
  std::map<uint32_t, std::string> writes;
  ASSERT_TRUE(oracle_writes(p, read, &writes)) << p.oracle;
  std::map<unsigned, const Diff*> diffs;
  for (const Diff& d : p.fwd) diffs[d.code] = &d;
  Conv to, back;
  ASSERT_EQ(0, to.prepare(p.cp, "4110"));
  ASSERT_EQ(0, back.prepare("4110", p.cp));
  EXPECT_EQ(4, to.c.method);
  std::string hash;  // the page's substitution character
  ASSERT_TRUE(back.run("#", &hash));
  int sequences = 0;
  for (int b = 0; b < 256; ++b) {
    std::string out;
    bool ok = to.run(std::string(1, char(b)), &out);
    auto d = diffs.find(static_cast<unsigned>(b));
    auto w = want.find(b);
    std::string expect = w != want.end() ? w->second : "";
    bool expect_ok = w != want.end();
    if (d != diffs.end()) {
      expect_ok = d->second->ours != nullptr;
      expect = expect_ok ? d->second->ours : "";
    }
    if ((b >= p.ctl_from && b <= p.ctl_to) || (p.apple_ascii && b >= 0x20 && b <= 0x7E)) {
      expect_ok = true;
      expect = utf8_of(static_cast<uint32_t>(b));
    }
    if (!expect_ok) {
      EXPECT_FALSE(ok) << p.cp << " byte " << std::hex << b << " gives " << hex(out) << " where " << p.oracle
                       << " has nothing";
      continue;
    }
    EXPECT_TRUE(ok && out == expect) << p.cp << " byte " << std::hex << b << ": " << hex(out) << " want "
                                     << hex(expect);
    if (!ok || out != expect) continue;
    // Back: the byte itself, or the code the oracle writes the
    // character with where it has two (the first of ICU's Thai marks,
    // the ASCII code of Apple's Hebrew table); a sequence character by
    // character.
    std::vector<uint32_t> cs = chars_of(out);
    std::string again, want_back = std::string(1, char(b));
    bool back_ok = true;
    if (cs.size() > 1) {
      ++sequences;
    } else if (p.apple_ascii && cs[0] >= 0x20 && cs[0] <= 0x7E) {
      want_back = std::string(1, char(cs[0]));
    } else if (d == diffs.end() && writes.count(cs[0]) && writes[cs[0]].size() == 1) {
      want_back = writes[cs[0]];
    }
    EXPECT_TRUE(back.run(out, &again) == back_ok && again == want_back)
        << p.cp << " back from " << hex(out) << ": " << hex(again) << " want " << hex(want_back);
  }
  int want_sequences = std::string(p.cp) == "1807" ? 3 : std::string(p.cp) == "8607" ? 22 : 0;
  EXPECT_EQ(want_sequences, sequences);
}

// Every character of the Basic Multilingual Plane from UTF-8 into the page:
// exactly the characters the oracle writes, with the same byte; all others
// become the substitution character (no best-fit look-alikes). For Perl and
// uconv the characters asked are those the oracle reads from the page.
TEST_P(SingleBytePageTest, EveryBmpCharacterIntoThePage) {
  const Page& p = GetParam();
  std::map<int, std::string> bytes;
  if (!oracle_bytes(p, &bytes)) GTEST_SKIP() << "no oracle for " << p.oracle;
  std::map<uint32_t, std::string> enc;
  std::unique_ptr<Iconv> ic;
  if (p.kind == kIconv) {
    ic = std::make_unique<Iconv>(p.oracle, "UTF-8");
    ASSERT_TRUE(ic->ok());
  } else {
    std::set<uint32_t> read;
    for (auto& [b, u] : bytes) {
      std::vector<uint32_t> cs = chars_of(u);
      if (cs.size() == 1) read.insert(cs[0]);
    }
    ASSERT_TRUE(oracle_writes(p, read, &enc)) << p.oracle;
  }
  std::map<uint32_t, const RevDiff*> diffs;
  for (const RevDiff& d : p.rev) diffs[d.ch] = &d;
  Conv into;
  ASSERT_EQ(0, into.prepare("4110", p.cp));
  std::string hash;  // the page's substitution character
  ASSERT_TRUE(into.run("#", &hash));
  int mismatches = 0;
  for (uint32_t c = 0; c <= 0xFFFF && mismatches < 40; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u = utf8_of(c), out, expect;
    bool ok = into.run(u, &out);
    bool expect_ok;
    if (ic)
      expect_ok = ic->run(u, &expect);
    else {
      auto e = enc.find(c);
      expect_ok = e != enc.end();
      if (expect_ok) expect = e->second;
    }
    // glibc writes some presentation forms (CP1255) as a letter and its
    // points; the page maps one character to one code, no decomposition.
    if (expect_ok && expect.size() > 1) expect_ok = false;
    auto d = diffs.find(c);
    if (d != diffs.end()) {
      expect_ok = d->second->ours != nullptr;
      expect = expect_ok ? d->second->ours : "";
    }
    if ((static_cast<int>(c) >= p.ctl_from && static_cast<int>(c) <= p.ctl_to) ||
        (p.apple_ascii && c >= 0x20 && c <= 0x7E)) {
      expect_ok = true;
      expect = std::string(1, char(c));
    }
    bool good = expect_ok ? (ok && out == expect) : (!ok && out == hash);
    if (!good) ++mismatches;
    EXPECT_TRUE(good) << p.cp << " U+" << std::hex << c << ": " << hex(out) << (ok ? "" : " (substituted)") << " want "
                      << (expect_ok ? hex(expect) : "substitution");
  }
}

// The common part of the ISO 8859 Latin parts: a byte is there exactly when
// all seven parts read it as the same character.
TEST_F(StdPagesTest, CommonLatinPartIsWhatAllSevenAgreeOn) {
  const char* parts[] = {"ISO-8859-1", "ISO-8859-2",  "ISO-8859-3", "ISO-8859-4",
                         "ISO-8859-9", "ISO-8859-14", "ISO-8859-15"};
  std::map<int, std::string> common;
  for (int b = 0; b < 256; ++b) {
    std::string first;
    bool all = true;
    for (const char* part : parts) {
      Iconv ic("UTF-8", part);
      ASSERT_TRUE(ic.ok()) << part;
      std::string out;
      if (!ic.run(std::string(1, char(b)), &out) || (part != parts[0] && out != first)) all = false;
      if (part == parts[0]) first = out;
    }
    if (all) common[b] = first;
  }
  EXPECT_GT(common.size(), 128u);
  Conv to, back;
  ASSERT_EQ(0, to.prepare("1106", "4110"));
  ASSERT_EQ(0, back.prepare("4110", "1106"));
  for (int b = 0; b < 256; ++b) {
    std::string out, again;
    bool ok = to.run(std::string(1, char(b)), &out);
    auto c = common.find(b);
    if (c == common.end()) {
      EXPECT_FALSE(ok) << "byte " << b << " gives " << hex(out);
      continue;
    }
    EXPECT_TRUE(ok && out == c->second) << "byte " << b << ": " << hex(out) << " want " << hex(c->second);
    EXPECT_TRUE(back.run(c->second, &again) && again == std::string(1, char(b))) << "byte " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, SingleBytePageTest, ::testing::ValuesIn(single_byte_pages()),
                         [](const ::testing::TestParamInfo<Page>& i) { return std::string("cp") + i.param.cp; });

// Double-byte pages: what the data gives for a code where the oracle differs.
// Besides these, two kinds of difference are counted, not listed:
// - other codes: a character with two codes (e.g. CP932's NEC-selected and
//   IBM extensions) that the page writes with the other one; iconv reads
//   both as that character;
// - one-way: iconv writes a character with a code it reads as another one
//   (best-fit, e.g. CP932 U+00A5 as 0x5C); the page substitutes.
struct DbcsPage {
  const char* cp;
  const char* charset;
  std::vector<Diff> fwd;
  std::vector<RevDiff> rev;
  int other_codes;       // in the round trip of the pair sweep
  int other_codes_into;  // in the sweep of the BMP into the page
  int one_way;
  // Code ranges where the page follows another edition or vendor table
  // than iconv: the page's codes there must only round-trip.
  unsigned range_from = 0, range_to = 0;
  bool in_range(unsigned code) const { return code >= range_from && code <= range_to && range_to; }
  // ICU's name of the page where ICU (with Perl) reads codes that glibc
  // lacks: ICU judges those, `second_count` of them.
  const char* second = nullptr;
  int second_count = 0;
};

unsigned code_of(const std::string& s) {
  unsigned v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  return v;
}

// True when iconv (cd reads the page) reads ours as the same character as
// theirs: ours is another code of that character.
bool other_code_of(Iconv& cd, const std::string& ours, const std::string& theirs) {
  std::string a, b;
  return cd.run(ours, &a) && cd.run(theirs, &b) && a == b;
}

const std::vector<DbcsPage>& double_byte_pages() {
  static const std::vector<DbcsPage> pages = {
      // CP932: the NEC-selected IBM extensions (0xED40-0xEEFC) and the IBM extensions (0xFA40-0xFC4B) carry
      // the same characters; the page writes them with the second set, as glibc (and ICU and Perl) do, so no
      // code differs. glibc writes nine characters one way (for example U+00A5 as 0x5C, U+203E as 0x7E).
      {"8000", "CP932", {}, {}, 0, 0, 9},
      // The page follows glibc, ICU and Perl, which agree on 0x80 (U+0080) and on private-use characters
      // at 0xC6A1-0xC8FE; the user-defined areas (0x8140-0xA0FE, 0xFA40-0xFEFE) and 0xFF, which glibc
      // lacks, are ICU's and Perl's private-use characters. Four box-drawing characters with two codes
      // (U+2550, U+255E, U+2561, U+256A): ICU and Perl write 0xF9F9, 0xF9E9, 0xF9EB, 0xF9EA, glibc 0xA2A4-0xA2A7;
      // the page writes the former.
      {"8300", "CP950", {}, {}, 8, 4, 0, 0, 0, "windows-950", 5810},
      // HKSCS-2004 (the codec) against glibc's HKSCS-2008: the 2008 additions at 0x8740-0x87FE are not in
      // the page; seven Big5 codes glibc lacks; 0x80 as for CP950. The four codes that stand for a
      // letter and a combining mark (two characters) read and write as glibc's do.
      {"8341",
       "BIG5-HKSCS",
       {{0x80, nullptr, "no C1 control"},
        {0xA15A, "\u2574", "HKSCS-2004"},
        {0xA1C3, "\uFFE3", "HKSCS-2004"},
        {0xA1C5, "\u02CD", "HKSCS-2004"},
        {0xA1FE, "\uFF0F", "HKSCS-2004"},
        {0xA240, "\uFF3C", "HKSCS-2004"},
        {0xA2CC, "\u5341", "HKSCS-2004"},
        {0xA2CE, "\u5345", "HKSCS-2004"}},
       {{0x80, nullptr, "no C1 control"},
        {0x2CD, "\xA1\xC5", "HKSCS-2004"},
        {0x2574, "\xA1\x5A", "HKSCS-2004"},
        {0xFFE3, "\xA1\xC3", "HKSCS-2004"}},
       0,
       0,
       0,
       0x8740,
       0x87FE},
      {"8400", "CP936", {}, {}, 0, 0, 0},
      {"8450", "EUC-CN", {}, {}, 0, 0, 0},
      {"8500", "CP949", {}, {}, 0, 0, 0},
  };
  return pages;
}

class DoubleBytePageTest : public StdPagesTest, public ::testing::WithParamInterface<DbcsPage> {};

// Every single byte and every pair (first byte 0x80-0xFF, second 0x21-0xFF)
// to UTF-8 against iconv, and back where iconv reads one character.
TEST_P(DoubleBytePageTest, EveryPairToUtf8AndBack) {
  const DbcsPage& p = GetParam();
  Iconv ic("UTF-8", p.charset), enc(p.charset, "UTF-8");
  ASSERT_TRUE(ic.ok() && enc.ok()) << p.charset;
  std::map<unsigned, const Diff*> diffs;
  for (const Diff& d : p.fwd) diffs[d.code] = &d;
  Conv to, back;
  ASSERT_EQ(0, to.prepare(p.cp, "4110"));
  ASSERT_EQ(0, back.prepare("4110", p.cp));
  EXPECT_EQ(4, to.c.method);
  int mismatches = 0, pairs = 0, other_codes = 0;
  std::set<unsigned> single;  // bytes that are a character alone, for iconv or the page
  std::vector<std::pair<std::string, std::string>> second;  // codes glibc lacks, what the page reads
  auto check = [&](unsigned code, const std::string& in) {
    std::string out, want;
    if (in.size() == 2 && single.count(code >> 8)) return;
    bool ok = to.run(in, &out);
    bool want_ok = ic.run(in, &want);
    if (in.size() == 1 && (ok || want_ok)) single.insert(code);
    if (p.second && ok && !want_ok) {
      std::string again;
      if (!(back.run(out, &again) && again == in) && ++mismatches <= 40)
        ADD_FAILURE() << p.cp << " code " << std::hex << code << " does not round-trip: " << hex(again);
      second.emplace_back(in, out);
      return;
    }
    auto d = diffs.find(code);
    if (d != diffs.end()) {
      want_ok = d->second->ours != nullptr;
      want = want_ok ? d->second->ours : "";
    }
    if (p.in_range(code)) {
      std::string again;
      if (ok && !(back.run(out, &again) && again == in) && ++mismatches <= 40)
        ADD_FAILURE() << p.cp << " code " << std::hex << code << " does not round-trip: " << hex(again);
      return;
    }
    bool good = want_ok ? (ok && out == want) : !ok;
    if (!good && ++mismatches <= 40)
      ADD_FAILURE() << p.cp << " code " << std::hex << code << ": " << hex(out) << (ok ? "" : " (substituted)")
                    << " want " << (want_ok ? hex(want) : "none");
    if (!good || !want_ok) return;
    pairs += in.size() == 2;
    // Back: iconv's own writing of the character (a character with two
    // codes goes back to the one iconv writes).
    std::string again, want_back;
    if (!enc.run(out, &want_back)) return;
    bool back_ok = back.run(out, &again);
    if (back_ok && again != want_back && other_code_of(ic, again, want_back)) {
      ++other_codes;
      return;
    }
    if (!(back_ok && again == want_back) && ++mismatches <= 40)
      ADD_FAILURE() << p.cp << " back from " << hex(out) << ": " << hex(again) << " want " << hex(want_back);
  };
  for (unsigned b = 0; b < 256; ++b) check(b, std::string(1, char(b)));
  for (unsigned b1 = 0x80; b1 < 256; ++b1)
    for (unsigned b2 = 0x21; b2 < 256; ++b2) check(b1 << 8 | b2, B({int(b1), int(b2)}));
  EXPECT_EQ(p.second_count, static_cast<int>(second.size()));
  if (!second.empty()) {
    // ICU reads them all in one run, each code on a line of its own.
    std::string in, read;
    for (const auto& s : second) in += s.first + "\n";
    ASSERT_TRUE(run_command(std::string("uconv -f ") + p.second + " -t UTF-8 --callback substitute", in, &read));
    size_t at = 0;
    for (const auto& s : second) {
      size_t end = read.find('\n', at);
      ASSERT_NE(std::string::npos, end);
      if (read.compare(at, end - at, s.second) != 0 && ++mismatches <= 40)
        ADD_FAILURE() << p.cp << " code " << hex(s.first) << ": " << hex(s.second) << " ICU reads "
                      << hex(read.substr(at, end - at));
      at = end + 1;
    }
  }
  EXPECT_EQ(0, mismatches);
  EXPECT_GT(pairs, 6000);
  EXPECT_EQ(p.other_codes, other_codes);
}

// Every BMP character from UTF-8 into the page against iconv's writing.
TEST_P(DoubleBytePageTest, EveryBmpCharacterIntoThePage) {
  const DbcsPage& p = GetParam();
  Iconv enc(p.charset, "UTF-8"), dec("UTF-8", p.charset);
  ASSERT_TRUE(enc.ok() && dec.ok()) << p.charset;
  std::map<uint32_t, const RevDiff*> diffs;
  for (const RevDiff& d : p.rev) diffs[d.ch] = &d;
  Conv into, from;
  ASSERT_EQ(0, into.prepare("4110", p.cp));
  ASSERT_EQ(0, from.prepare(p.cp, "4110"));
  std::string hash;
  ASSERT_TRUE(into.run("#", &hash));
  int mismatches = 0, one_way = 0, other_codes = 0, second = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u = utf8_of(c), out, want;
    bool ok = into.run(u, &out);
    bool want_ok = enc.run(u, &want);
    if (p.second && ok && !want_ok && c >= 0xE000 && c <= 0xF8FF) {
      // A private-use character glibc cannot write: its code is one the
      // pair sweep had ICU judge; it must read back.
      std::string again;
      if (!(from.run(out, &again) && again == u) && ++mismatches <= 40)
        ADD_FAILURE() << p.cp << " U+" << std::hex << c << " does not round-trip";
      ++second;
      continue;
    }
    // iconv's one-way writings (a code it reads as another character)
    // are best-fit mappings: the page has none.
    std::string read_back;
    if (want_ok && (!dec.run(want, &read_back) || read_back != u)) {
      want_ok = false;
      ++one_way;
    }
    auto d = diffs.find(c);
    if (d != diffs.end()) {
      want_ok = d->second->ours != nullptr;
      want = want_ok ? d->second->ours : "";
    }
    if (want_ok && ok && out != want && other_code_of(dec, out, want)) {
      ++other_codes;
      continue;
    }
    if ((want_ok && p.in_range(code_of(want))) || (ok && p.in_range(code_of(out)))) {
      std::string again;
      if (ok && !(from.run(out, &again) && again == u) && ++mismatches <= 40)
        ADD_FAILURE() << p.cp << " U+" << std::hex << c << " does not round-trip";
      continue;
    }
    bool good = want_ok ? (ok && out == want) : (!ok && out == hash);
    if (!good && ++mismatches <= 40)
      ADD_FAILURE() << p.cp << " U+" << std::hex << c << ": " << hex(out) << (ok ? "" : " (substituted)") << " want "
                    << (want_ok ? hex(want) : "substitution");
  }
  EXPECT_EQ(0, mismatches);
  EXPECT_EQ(p.one_way, one_way);
  EXPECT_EQ(p.other_codes_into, other_codes);
  EXPECT_EQ(p.second_count, second);
}

// All characters of the page in one call each way, against iconv on the
// same text: cursors and table walks across thousands of mixed one- and
// two-byte characters, with output areas that end inside a character.
TEST_P(DoubleBytePageTest, WholePageInOneCall) {
  const DbcsPage& p = GetParam();
  std::string id = p.cp;
  char name[5];
  std::memcpy(name, (id + "P").c_str(), 5);
  const WucpSegRow* r = wucp_find_segment(name);
  ASSERT_NE(nullptr, r);
  const WucpCodePoints* seg = static_cast<const WucpCodePoints*>(r->segment);
  Iconv ic("UTF-8", p.charset);
  ASSERT_TRUE(ic.ok());
  std::string text, one;
  for (uint32_t i = 0; i < seg->count1; ++i) {
    std::string byte(1, char(seg->list1[i].code));
    if (!(p.second && !ic.run(byte, &one))) text += byte;  // else judged by the second oracle
  }
  for (uint32_t i = 0; i < seg->count2; ++i) {
    unsigned code = seg->list2[i].b1 << 8 | seg->list2[i].b2;
    if (p.in_range(code)) continue;  // another edition than iconv's
    std::string pair = B({seg->list2[i].b1, seg->list2[i].b2});
    if (p.second && !ic.run(pair, &one)) continue;  // judged by the second oracle
    bool listed = false;
    for (const Diff& d : p.fwd) listed |= d.code == code;
    if (!listed) text += pair;
  }
  std::string want;
  ASSERT_TRUE(ic.run(text, &want));
  Conv to, back;
  ASSERT_EQ(0, to.prepare(p.cp, "4110"));
  ASSERT_EQ(0, back.prepare("4110", p.cp));
  auto convert = [](Conv& c, const std::string& in, size_t room, std::string* out) {
    std::vector<char> buf(room + 1);
    char* op = buf.data();
    const char* ip = in.data();
    int rc = wucpCConvert(&c.c, &op, buf.data() + room, &ip, in.data() + in.size());
    out->assign(buf.data(), op);
    return rc == 0 && ip == in.data() + in.size();
  };
  std::string out, again;
  ASSERT_TRUE(convert(to, text, want.size() + 16, &out));
  EXPECT_TRUE(out == want);
  ASSERT_TRUE(convert(back, out, text.size() + 16, &again));
  // Back, each character goes to the code its first entry names: the
  // text holds only round-trip codes, so the bytes come back unchanged.
  EXPECT_TRUE(again == text);
  // An output area that ends inside the last character: only whole
  // characters, and "too long".
  std::string part;
  EXPECT_FALSE(convert(to, text, want.size() - 1, &part));
  EXPECT_EQ(want.substr(0, part.size()), part);
  EXPECT_GE(part.size() + 3, want.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, DoubleBytePageTest, ::testing::ValuesIn(double_byte_pages()),
                         [](const ::testing::TestParamInfo<DbcsPage>& i) { return std::string("cp") + i.param.cp; });

// HKSCS with the private-use mapping against ICU's table ibm-5471 through
// uconv: every byte and every pair of a lead byte 0x81-0xFE with a trail
// byte 0x40-0x7E or 0xA1-0xFE read in one uconv run (each code on its own
// line, codes ICU lacks escaped as %X..), each read character written back
// in another run; the page must give the same both ways, codes ICU lacks
// must not convert.
TEST_F(StdPagesTest, HkscsPrivateUsePageAgainstIcu) {
  std::vector<std::string> codes;
  for (int b = 0; b < 256; ++b)
    if (b != 0x0A) codes.push_back(std::string(1, char(b)));
  for (int b1 = 0x81; b1 <= 0xFE; ++b1)
    for (int b2 = 0x40; b2 <= 0xFE; ++b2)
      if (b2 <= 0x7E || b2 >= 0xA1) codes.push_back(B({b1, b2}));
  std::string in, out;
  for (const std::string& c : codes) in += c + "\n";
  if (!run_command("uconv -f ibm-5471 -t UTF-8 --from-callback escape-icu", in, &out))
    GTEST_SKIP() << "no uconv with ibm-5471";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  ASSERT_EQ(codes.size(), lines.size());
  Conv to, back;
  ASSERT_EQ(0, to.prepare("8340", "4110"));
  ASSERT_EQ(0, back.prepare("4110", "8340"));
  std::set<std::string> single;                           // bytes that are a character alone
  std::vector<std::pair<std::string, std::string>> read;  // code, UTF-8
  int mismatches = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::string& code = codes[i];
    if (code.size() == 2 && single.count(code.substr(0, 1))) continue;
    bool icu_ok = !lines[i].empty() && lines[i].rfind("%X", 0) != 0;
    std::string ours;
    bool ok = to.run(code, &ours);
    if (code.size() == 1 && (ok || icu_ok)) single.insert(code);
    bool good = icu_ok ? (ok && ours == lines[i]) : !ok;
    if (!good && ++mismatches <= 40)
      ADD_FAILURE() << "code " << hex(code) << ": " << hex(ours) << " want " << (icu_ok ? hex(lines[i]) : "none");
    if (icu_ok) read.emplace_back(code, lines[i]);
  }
  EXPECT_EQ(0, mismatches);
  EXPECT_GT(read.size(), 18000u);
  // Back: ICU's writing of every character read (without fallbacks).
  std::string chars, written;
  for (auto& [code, u] : read) chars += u + "\n";
  ASSERT_TRUE(run_command("uconv -f UTF-8 -t ibm-5471 --no-fallback -c", chars, &written));
  size_t at = 0;
  int other_codes = 0;
  for (auto& [code, u] : read) {
    size_t end = written.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    std::string want = written.substr(at, end - at), again;
    at = end + 1;
    bool ok = back.run(u, &again);
    if (want != code) ++other_codes;  // a second code of the character, read only
    if (!(ok && again == want) && ++mismatches <= 40)
      ADD_FAILURE() << "back from " << hex(u) << ": " << hex(again) << " want " << hex(want);
  }
  EXPECT_EQ(0, mismatches);
  // ICU reads ten characters (box drawings, two ideographs) from a second
  // code as well; the page writes them with the first, as ICU does.
  EXPECT_EQ(10, other_codes);
}

// A code that stands for a character sequence, into every Unicode form: the
// sequence in that form (a long code where it takes more than four bytes),
// as iconv writes the sequence; the same text read back gives the code
// again. Per code: Mac Hebrew's three sequences, a tone mark with a variant
// tag of Mac Thai, and HKSCS's letters with a combining mark.
TEST_F(StdPagesTest, SequenceCodesIntoEveryUnicodeForm) {
  struct Form {
    const char *cp, *charset;
  } forms[] = {{"4110", "UTF-8"},    {"4100", "UCS-2BE"},  {"4101", "UCS-2LE"}, {"4102", "UTF-16BE"},
               {"4103", "UTF-16LE"}, {"4104", "UTF-32BE"}, {"4105", "UTF-32LE"}};
  struct Code {
    const char* cp;
    int code;
    const char* utf8;
  } codes[] = {{"1807", 0x81, "\u05F2\u05B7"},
               {"1807", 0xC0, "\uF86A\u05DC\u05B9"},
               {"1807", 0xDE, "\u05B8\uF87F"},
               {"8607", 0x83, "\u0E48\uF875"},
               {"8607", 0x9C, "\u0E4C\uF874"},
               {"8341", 0x8862, "\u00CA\u0304"},
               {"8341", 0x88A5, "\u00EA\u030C"}};
  for (const Form& f : forms) {
    for (const Code& c : codes) {
      SCOPED_TRACE(std::string(c.cp) + " to " + f.cp);
      std::string want, out;
      ASSERT_TRUE(wucptest::iconv_once(f.charset, "UTF-8", c.utf8, &want));
      Conv to;
      ASSERT_EQ(0, to.prepare(c.cp, f.cp));
      std::string code = c.code > 0xFF ? B({c.code >> 8, c.code & 0xFF}) : std::string(1, char(c.code));
      EXPECT_TRUE(to.run(code, &out) && out == want) << hex(out) << " want " << hex(want);
      // Read back: the code again, whole.
      Conv back;
      ASSERT_EQ(0, back.prepare(f.cp, c.cp));
      std::string again;
      EXPECT_TRUE(back.run(want, &again) && again == code) << hex(again) << " want " << hex(code);
    }
  }
  // A converter that refuses control codes in the output uses the table
  // variants without the characters above U+10FFFF: there the code is not
  // convertible.
  WucpConverter conv{};
  ASSERT_EQ(0, wucpCInit(&conv, "8607", "4110"));
  conv.ctrl_in = 1;
  conv.ctrl_out = 0;
  ASSERT_EQ(0, wucpCPrepare(&conv, 1, 1));
  std::string out;
  wucptest::convert_guarded(&conv, "\x83", 16, &out);
  EXPECT_EQ("#", out);
}

// Text that holds a sequence whole, cut short or not at all, into a page
// with a code for it, and a sequence code into a page without one. The
// judge (iconv's BIG5-HKSCS, Perl's Encode for Apple's Hebrew table as
// noted) where it speaks; where it refuses a character the substitution
// character stands in.
TEST_F(StdPagesTest, SequencesWholeCutOrMissing) {
  struct Row {
    const char *from, *to;
    std::string in, want;
    const char *charset_from, *charset_to;
  } rows[] = {
      {"4110", "8341", "\u00CA\u0304A", "\x88\x62" "A", "UTF-8", "BIG5-HKSCS"},
      {"4110", "8341", "\u00CA" "A", "\x88\x66" "A", "UTF-8", "BIG5-HKSCS"},
      {"4110", "8341", "\u00CA\u00CA\u030C", "\x88\x66\x88\x64", "UTF-8", "BIG5-HKSCS"},
      {"4110", "8341", "\u00EA", "\x88\xA7", "UTF-8", "BIG5-HKSCS"},  // cut by the end of the input
      {"4110", "8341", "\u00CA\u0301", "\x88\x66#", nullptr, nullptr},   // the mark has no code of its own
      {"4110", "8341", "\xC3\x8A\xCC" "A", "\x88\x66#A", nullptr, nullptr},  // a broken mark
      {"4102", "8341", B({0x00, 0xCA, 0x03, 0x04, 0x00, 0x41}), "\x88\x62" "A", "UTF-16BE", "BIG5-HKSCS"},
      {"4103", "8341", B({0xEA, 0x00, 0x0C, 0x03, 0xEA, 0x00}), "\x88\xA5\x88\xA7", "UTF-16LE", "BIG5-HKSCS"},
      {"8341", "1100", "\x88\x62\x88\xA7", "\xCA#\xEA", nullptr, nullptr},
      // U+05F2 U+05B8: the start of the sequence U+05F2 U+05B7, broken off;
      // the page lacks U+05F2 alone (Perl: 23 CB).
      {"4110", "1807", "\u05F2\u05B8", "#\xCB", nullptr, nullptr},
      {"4110", "1807", "\uF86A\u05DC\u05B9\u05F2\u05B7", "\xC0\x81", nullptr, nullptr},
      {"4110", "1807", "\uF86A\u05DC" "A", "#\xEC" "A", nullptr, nullptr},
      // Apple's sequence codes into Windows Hebrew, character by character
      // (Perl: D6 C7 23 EC C9 C8 23 41).
      {"1807", "1804", "\x81\xC0\xDE" "A", "\xD6\xC7#\xEC\xC9\xC8#A", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " to " + r.to + ": " + hex(r.in));
    if (r.charset_from) {
      std::string judged;
      ASSERT_TRUE(wucptest::iconv_once(r.charset_to, r.charset_from, r.in, &judged));
      EXPECT_EQ(hex(r.want), hex(judged));
    }
    Conv c;
    ASSERT_EQ(0, c.prepare(r.from, r.to));
    std::string out;
    c.run(r.in, &out);
    EXPECT_EQ(hex(r.want), hex(out));
  }
}

const WucpCodePoints* points(const char* name) {
  char n[5];
  std::memset(n, ' ', 5);
  std::memcpy(n, name, std::strlen(name));
  const WucpSegRow* r = wucp_find_segment(n);
  if (!r || r->kind != WUCP_SEG_POINTS) return nullptr;
  return static_cast<const WucpCodePoints*>(r->segment);
}

// The shape of every generated page: a build list of the printable
// round-trip codes (class 1), the controls (class 2) and the read-only
// duplicates; one code per character and one character per code on the
// output side, so no character is written with another's code.
TEST_F(StdPagesTest, GeneratedPagesAreOneToOneOnOutput) {
  int pages = 0;
  for (const Page& p : single_byte_pages()) {
    SCOPED_TRACE(p.cp);
    std::string id = p.cp;
    const WucpCodePoints *pp = points((id + "P").c_str()), *pc = points((id + "C").c_str()),
                         *pd = points((id + "D").c_str());
    ASSERT_NE(nullptr, pp);
    std::map<unsigned, uint32_t> by_code;
    std::set<uint32_t> chars;
    for (const WucpCodePoints* seg : {pp, pc}) {
      if (!seg) continue;
      for (uint32_t i = 0; i < seg->count1; ++i) {
        EXPECT_TRUE(by_code.emplace(seg->list1[i].code, seg->list1[i].u).second) << "code twice";
        EXPECT_TRUE(chars.insert(seg->list1[i].u).second) << "character twice";
      }
      EXPECT_EQ(0u, seg->count2 + seg->countN + seg->countL);
    }
    for (uint32_t i = 0; pd && i < pd->count1; ++i) {
      EXPECT_EQ(0u, by_code.count(pd->list1[i].code));
      EXPECT_EQ(1u, chars.count(pd->list1[i].u));
    }
    // Controls only in the control segment.
    for (uint32_t i = 0; i < pp->count1; ++i) {
      uint32_t u = pp->list1[i].u;
      EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u <= 0x9F)) << std::hex << u;
    }
    ++pages;
  }
  for (const DbcsPage& p : double_byte_pages()) {
    SCOPED_TRACE(p.cp);
    std::string id = p.cp;
    const WucpCodePoints* pp = points((id + "P").c_str());
    ASSERT_NE(nullptr, pp);
    std::set<uint32_t> chars;
    std::set<unsigned> codes;
    for (uint32_t i = 0; i < pp->count1; ++i) {
      EXPECT_TRUE(chars.insert(pp->list1[i].u).second);
      EXPECT_TRUE(codes.insert(pp->list1[i].code).second);
    }
    for (uint32_t i = 0; i < pp->count2; ++i) {
      EXPECT_TRUE(chars.insert(pp->list2[i].u).second);
      EXPECT_TRUE(codes.insert(pp->list2[i].b1 << 8 | pp->list2[i].b2).second);
      EXPECT_GE(pp->list2[i].b1, 0x81);
    }
    ++pages;
  }
  EXPECT_GE(pages, 40);
}

// The JIS page's data: the rules NJ1 (ESC $ B ... ESC ( J) and NJ1S1 (ESC
// ( B also leaves) over SJ1, JIS X 0208 as Shift_JIS pairs; every pair of
// SJ1 is what iconv reads from Shift_JIS, and every character iconv reads
// from a double-byte Shift_JIS code is in SJ1.
TEST_F(StdPagesTest, JisPageData) {
  const WucpSegRow* t = wucp_find_segment("8200T");
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(WUCP_SEG_BUILD, t->kind);
  std::vector<std::string> names;
  for (const WucpBuildRow* r = static_cast<const WucpBuildRow*>(t->segment); r->name[0]; ++r) names.push_back(r->name);
  EXPECT_EQ((std::vector<std::string>{"ASCII", "CTLA", "NJ1", "NJ1S1"}), names);
  struct {
    const char *name, *strt, *back;
  } rules[] = {{"NJ1  ", "SJ1,unsj,", "1B2442,1B284A"}, {"NJ1S1", "SJ1,unsj,", "1B2442,1B2842"}};
  for (auto& r : rules) {
    const WucpSegRow* row = wucp_find_segment(r.name);
    ASSERT_NE(nullptr, row) << r.name;
    ASSERT_EQ(WUCP_SEG_RULE, row->kind);
    const WucpRuleSeg* rs = static_cast<const WucpRuleSeg*>(row->segment);
    EXPECT_EQ(2u, rs->header & 0x7F);
    EXPECT_EQ(std::string(r.strt), std::string(rs->strt, (rs->header >> 7) & 0x1F));
    EXPECT_EQ(std::string(r.back), std::string(rs->back, (rs->header >> 12) & 0x1F));
  }
  const WucpCodePoints* sj1 = points("SJ1");
  ASSERT_NE(nullptr, sj1);
  EXPECT_EQ(0u, sj1->count1);
  Iconv ic("UTF-8", "SHIFT_JIS");
  ASSERT_TRUE(ic.ok());
  std::set<unsigned> have;
  for (uint32_t i = 0; i < sj1->count2; ++i) {
    const WucpCp2& e = sj1->list2[i];
    std::string out;
    EXPECT_TRUE(ic.run(B({e.b1, e.b2}), &out) && out == utf8_of(e.u)) << std::hex << (e.b1 << 8 | e.b2);
    EXPECT_LE(e.b1, 0xEF);
    have.insert(e.b1 << 8 | e.b2);
  }
  int missing = 0;
  for (int b1 = 0x81; b1 <= 0xEF; ++b1)
    for (int b2 = 0x40; b2 <= 0xFC; ++b2) {
      std::string out;
      if (b1 >= 0xA0 && b1 <= 0xDF) continue;  // half-width katakana
      if (ic.run(B({b1, b2}), &out) && !have.count(b1 << 8 | b2) && ++missing <= 10)
        ADD_FAILURE() << std::hex << (b1 << 8 | b2) << " missing: " << hex(out);
    }
  EXPECT_EQ(0, missing);
}

// The committed data is what the generator writes, when the Python that
// wrote it is here to run it again.
TEST_F(StdPagesTest, GeneratedSourceIsCurrent) {
  std::string dir = QOV_TEST_SOURCE_DIR;
  std::string gen = dir + "/tools/wucpgen.py", data = dir + "/src/krn/wucp/wucpdata_gen.cpp";
  FILE* f = std::fopen(data.c_str(), "r");
  ASSERT_NE(nullptr, f);
  std::string committed = read_all(f);
  std::fclose(f);
  // The versions of the tools that made it (Python, glibc, ICU, Perl's
  // Encode): only the same ones give the same file.
  size_t at = committed.find("// Sources: ");
  ASSERT_NE(std::string::npos, at);
  std::string versions = committed.substr(at + 3, committed.find('\n', at) - at - 3);
  std::string here;
  if (!run_command("python3 '" + gen + "' --versions", "", &here)) GTEST_SKIP() << "the generator does not run here";
  while (!here.empty() && (here.back() == '\n')) here.pop_back();
  if (here != versions) GTEST_SKIP() << "data made with " << versions << "; here " << here;
  std::string out = std::string(QOV_TEST_BINARY_DIR) + "/wucpdata_gen_check.cpp";
  ASSERT_EQ(0, std::system(("python3 '" + gen + "' '" + out + "'").c_str()));
  FILE* g = std::fopen(out.c_str(), "r");
  ASSERT_NE(nullptr, g);
  std::string again = read_all(g);
  std::fclose(g);
  std::remove(out.c_str());
  EXPECT_TRUE(again == committed) << "run tools/wucpgen.py src/krn/wucp/wucpdata_gen.cpp";
}

}  // namespace
