// Byte arithmetic of the Japanese multibyte forms and the language variants
// of the blended code pages. Everything here works on local state only.
#include "wucpjis.h"

#include <cstdint>
#include <cstring>

#include "wucp.h"
#include "wucpccc.h"

namespace wucpjis {

// One lead byte covers two JIS rows: trails from 0x9F up belong to the even row, lower ones to the
// odd row before it. 88 9F gives 30 21, and 81 40 gives 21 21. The bytes are not checked here, so
// callers test the pair first.
void sjis_pair_to_jis(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2) {
  unsigned a = 2u * (s1 - (s1 < 0xA0 ? 0x70u : 0xB0u)) - (s2 < 0x9F ? 1u : 0u);
  // Shift_JIS has no trail 0x7F, so the offset grows by one from 0x80 on: 7E gives 5F and 80 gives
  // 60.
  unsigned b = s2 - (s2 >= 0x9F ? 0x7Eu : s2 >= 0x80 ? 0x20u : 0x1Fu);
  *j1 = static_cast<unsigned char>(a);
  *j2 = static_cast<unsigned char>(b);
}

// Reverses the trail step of sjis_pair_to_jis. An odd j1 takes the lower trail half and jumps over
// 0x7F: 5F becomes 7E, 60 becomes 80. An even j1 starts at 0x9F.
static unsigned char trail_from_jis(unsigned char j1, unsigned char j2) {
  unsigned add = (j1 & 1) == 0 ? 0x7Eu : j2 >= 0x60 ? 0x20u : 0x1Fu;
  return static_cast<unsigned char>(j2 + add);
}

// The lead offset changes at 0x5F to jump over A0 to DF, where the single-byte katakana lie: j1 5E
// gives lead 9F, 5F gives E0.
void jis_pair_to_sjis(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2) {
  *s1 = static_cast<unsigned char>(((j1 + 1u) >> 1) + (j1 < 0x5F ? 0x70u : 0xB0u));
  *s2 = trail_from_jis(j1, j2);
}

// Keeps one lead offset, so j1 from 21 to 5E gives leads 81 to 9F, the range that is_sjis1_double
// accepts.
void jis_pair_to_sjis1(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2) {
  *s1 = static_cast<unsigned char>(((j1 + 1u) >> 1) + 0x70u);
  *s2 = trail_from_jis(j1, j2);
}

// 0x7F lies between the two trail ranges and is excluded; the row arithmetic above relies on that
// gap.
static bool is_trail(unsigned char t) {
  return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC);
}

// Leads from F0 up do not count as double-byte here, unlike in the run scan of run_to_jis.
bool is_sjis_double(unsigned char lead, unsigned char trail) {
  return ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEF)) && is_trail(trail);
}

bool is_sjis1_double(unsigned char lead, unsigned char trail) {
  return lead >= 0x81 && lead <= 0x9F && is_trail(trail);
}

}  // namespace wucpjis

using namespace wucpjis;

namespace {

struct Seq {
  const unsigned char* bytes;
  int length;
};

// The readers also take ESC ( B as a return to single-byte text, but the writers here use ESC ( J.
const unsigned char kEscDollarB[] = {0x1B, 0x24, 0x42};
const unsigned char kEscParenJ[] = {0x1B, 0x28, 0x4A};
const unsigned char k8210Out[] = {0x1C, 0x26};
const unsigned char k8210In[] = {0x1C, 0x2E};
const unsigned char k8211Out[] = {0x1D, '1', ';', '1', 's', 'm', 'M'};
const unsigned char k8211In[] = {0x1D, '0', ';', '1', 's', 'm', 'M'};

// kNone means that no sequence has been written yet, so the first character of either kind forces
// one out.
enum Mode { kNone, kSingle, kDouble };

// Output cursor that writes a piece only when it fits entirely.
struct Out {
  unsigned char* p;
  int cap;
  int n = 0;
  // On false nothing is written and n stays, so a pair or an escape sequence is not split at the
  // end of the buffer.
  bool put(const unsigned char* b, int len) {
    if (cap - n < len) return false;
    std::memcpy(p + n, b, static_cast<size_t>(len));
    n += len;
    return true;
  }
  bool put2(unsigned char a, unsigned char b) {
    const unsigned char pair[2] = {a, b};
    return put(pair, 2);
  }
  bool put1(unsigned char a) { return put(&a, 1); }
};

// Shift_JIS (or level 1) to one of the shifted forms.
int to_shifted(unsigned char* out, int* out_len, const unsigned char* in, int in_len, bool level1, Seq so, Seq si,
               Mode start) {
  // *out_len comes in as the capacity and goes out as the bytes written, also after WUCPETOOLONG.
  // With the 8200 sequences, 41 88 9F becomes 1B 28 4A 41 1B 24 42 30 21 1B 28 4A.
  Out o{out, *out_len};
  Mode mode = start;
  int rc = 0;
  int i = 0;
  while (i < in_len) {
    // A lead byte at the very end, or one with an unfit trail, is not a pair and is copied as a
    // single byte.
    bool dbl = i + 1 < in_len && (level1 ? is_sjis1_double(in[i], in[i + 1]) : is_sjis_double(in[i], in[i + 1]));
    if (dbl) {
      // The sequence goes out only on a change of mode, so neighbouring characters of one kind
      // share it.
      if (mode != kDouble) {
        if (!o.put(so.bytes, so.length)) {
          rc = WUCPETOOLONG;
          break;
        }
        mode = kDouble;
      }
      unsigned char j1, j2;
      sjis_pair_to_jis(in[i], in[i + 1], &j1, &j2);
      if (!o.put2(j1, j2)) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
    } else {
      if (mode != kSingle) {
        if (!o.put(si.bytes, si.length)) {
          rc = WUCPETOOLONG;
          break;
        }
        mode = kSingle;
      }
      if (!o.put1(in[i])) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 1;
    }
  }
  // Finished text ends in single-byte mode, so that whatever is appended is not read as pairs.
  // After an overflow this closing sequence is left out.
  if (rc == 0 && mode == kDouble && !o.put(si.bytes, si.length)) rc = WUCPETOOLONG;
  *out_len = o.n;
  return rc;
}

// Converts just the leading run of double-byte characters and hands its length back in *in_len, so
// the caller repeats from there. With a target outside the three shifted forms, 41 88 9F first
// gives 00 41 with *in_len 1, and the next call turns 88 9F into 30 21.
int run_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, const char* target,
               bool level1) {
  int len = *in_len;
  int run = 0;
  while (run + 1 < len) {
    unsigned char l = in[run], t = in[run + 1];
    // Outside level 1 this test is wider than is_sjis_double: it takes every lead from E0 up and
    // trails above FC as well.
    bool dbl = level1 ? is_sjis1_double(l, t) : (((l >= 0x81 && l <= 0x9F) || l >= 0xE0) && t >= 0x40 && t != 0x7F);
    if (!dbl) break;
    run += 2;
  }
  // A call always moves on: when the input does not start with a double-byte
  // character, that first byte alone is the run.
  if (run == 0 && len > 0) run = 1;
  *in_len = run;
  // The target is four characters without a promised terminator; the fifth zero byte makes it fit
  // for strcmp. A null target leaves the digits empty and selects the plain two-byte output.
  char digits[5] = {0};
  if (target) std::memcpy(digits, target, 4);
  if (std::strcmp(digits, "8200") == 0)
    return level1 ? wucp_sjis1_to_8200(out, out_len, in, &run) : wucp_sjis_to_8200(out, out_len, in, &run);
  if (std::strcmp(digits, "8210") == 0)
    return level1 ? wucp_sjis1_to_8210(out, out_len, in, &run) : wucp_sjis_to_8210(out, out_len, in, &run);
  if (std::strcmp(digits, "8211") == 0)
    return level1 ? wucp_sjis1_to_8211(out, out_len, in, &run) : wucp_sjis_to_8211(out, out_len, in, &run);
  Out o{out, *out_len};
  int rc = 0;
  for (int i = 0; i < run;) {
    bool dbl = i + 1 < run &&
               (level1 ? is_sjis1_double(in[i], in[i + 1]) : !(in[i] <= 0x7F || (in[i] >= 0xA1 && in[i] <= 0xDF)));
    if (dbl) {
      unsigned char j1, j2;
      sjis_pair_to_jis(in[i], in[i + 1], &j1, &j2);
      if (!o.put2(j1, j2)) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
    } else {
      // Without shift sequences each character must take two bytes, so a single byte gets a
      // leading zero.
      if (!o.put2(0x00, in[i])) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 1;
    }
  }
  *out_len = o.n;
  return rc;
}

// The three JIS readers.
enum class JisTarget { kSjis, kSjis1, kEuc };

// Reads JIS with escape sequences into one of three forms. *in_len returns the bytes consumed,
// which can be fewer than given when a pair or an escape is cut by the end or the output is full.
// With double_mode the caller carries the mode from one piece to the next; without it each call
// starts in single-byte mode.
int from_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, JisTarget target,
             bool* double_mode = nullptr, bool keep_cut_escape = false) {
  Out o{out, *out_len};
  Mode mode = (double_mode && *double_mode) ? kDouble : kSingle;
  int len = *in_len;
  int i = 0;
  int rc = 0;
  while (i < len) {
    unsigned char b = in[i];
    if (b == 0x1B && i + 2 >= len && keep_cut_escape) {
      // The start of an escape sequence cut by the end stays in the
      // input for the next piece.
      bool prefix = i + 1 >= len || in[i + 1] == 0x24 || in[i + 1] == 0x28;
      // Stopping here leaves the escape out of *in_len. Without keep_cut_escape its bytes would be
      // copied to the output as text.
      if (prefix) break;
    }
    // Other escape sequences match neither test below, so their ESC is copied like any control
    // byte.
    if (b == 0x1B && i + 2 < len) {
      if (in[i + 1] == 0x24 && in[i + 2] == 0x42) {
        mode = kDouble;
        i += 3;
        continue;
      }
      if (in[i + 1] == 0x28 && (in[i + 2] == 0x42 || in[i + 2] == 0x4A)) {
        mode = kSingle;
        i += 3;
        continue;
      }
    }
    // Control bytes below 0x20, such as a line feed, pass through singly even between pairs and do
    // not change the mode.
    if (mode == kDouble && b >= 0x20) {
      if (i + 1 >= len) break;  // the pair is cut by the end of the input
      unsigned char s1, s2;
      if (target == JisTarget::kEuc) {
        // EUC is the JIS pair with the high bit set in both bytes: 30 21 becomes B0 A1.
        s1 = static_cast<unsigned char>(b + 0x80);
        s2 = static_cast<unsigned char>(in[i + 1] + 0x80);
      } else if (target == JisTarget::kSjis) {
        jis_pair_to_sjis(b, in[i + 1], &s1, &s2);
      } else {
        jis_pair_to_sjis1(b, in[i + 1], &s1, &s2);
      }
      if (!o.put2(s1, s2)) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
      continue;
    }
    // A single-byte katakana needs the prefix 8E in EUC, where bytes from A1 up would otherwise
    // start a pair. The Shift_JIS targets take it unchanged.
    if (mode == kSingle && target == JisTarget::kEuc && b >= 0xA1 && b <= 0xDF) {
      if (!o.put2(0x8E, b)) {
        rc = WUCPETOOLONG;
        break;
      }
    } else if (!o.put1(b)) {
      rc = WUCPETOOLONG;
      break;
    }
    i += 1;
  }
  *out_len = o.n;
  *in_len = i;
  // The mode is stored after an early stop too, so the next call can go on from the first
  // unconsumed byte.
  if (double_mode) *double_mode = mode == kDouble;
  return rc;
}

// left counts the bytes from p to the end; a lead byte with nothing after it fails the test and is
// then copied singly by the callers.
bool is_euc_pair(const unsigned char* p, int left) {
  return left >= 2 && p[0] >= 0xA1 && p[1] >= 0xA1 && p[1] <= 0xFE;
}
bool is_euc_ss2(const unsigned char* p, int left) {
  return left >= 2 && p[0] == 0x8E && p[1] >= 0xA1 && p[1] <= 0xFE;
}

}  // namespace

int wucp_sjis_run_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, const char* target) {
  return run_to_jis(out, out_len, in, in_len, target, false);
}

int wucp_sjis1_run_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, const char* target) {
  return run_to_jis(out, out_len, in, in_len, target, true);
}

// Starts in kNone, so even plain single-byte text opens with ESC ( J. The 8210 and 8211 forms
// start in kSingle and add nothing until the first pair. In all of them *in_len is only read, so
// it does not show how far an overflowing call came.
int wucp_sjis_to_8200(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, false, {kEscDollarB, 3}, {kEscParenJ, 3}, kNone);
}
int wucp_sjis_to_8210(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, false, {k8210Out, 2}, {k8210In, 2}, kSingle);
}
int wucp_sjis_to_8211(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, false, {k8211Out, 7}, {k8211In, 7}, kSingle);
}
int wucp_sjis1_to_8200(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, true, {kEscDollarB, 3}, {kEscParenJ, 3}, kNone);
}
int wucp_sjis1_to_8210(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, true, {k8210Out, 2}, {k8210In, 2}, kSingle);
}
int wucp_sjis1_to_8211(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return to_shifted(out, out_len, in, *in_len, true, {k8211Out, 7}, {k8211In, 7}, kSingle);
}

int wucp_sjis_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  unsigned char aside[256];
  int len = *in_len;
  // Output and input in one buffer: read from a copy (any overlap counts).
  auto o0 = reinterpret_cast<uintptr_t>(out), i0 = reinterpret_cast<uintptr_t>(in);
  // Tests whether the input range and the whole output capacity overlap. A katakana byte grows
  // from one byte to two, so writing in place would overwrite input not yet read.
  if (len > 0 && o0 < i0 + static_cast<uintptr_t>(len) && i0 < o0 + static_cast<uintptr_t>(*out_len)) {
    // The copy holds 256 bytes; the shortened *in_len tells the caller to continue from there.
    if (len > 256) len = *in_len = 256;
    std::memcpy(aside, in, static_cast<size_t>(len));
    in = aside;
  }
  Out o{out, *out_len};
  int rc = 0;
  for (int i = 0; i < len;) {
    unsigned char b = in[i];
    if (i + 1 < len && is_sjis_double(b, in[i + 1])) {
      unsigned char j1, j2;
      sjis_pair_to_jis(b, in[i + 1], &j1, &j2);
      if (!o.put2(static_cast<unsigned char>(j1 + 0x80), static_cast<unsigned char>(j2 + 0x80))) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
    } else if (b >= 0xA1 && b <= 0xDF) {
      if (!o.put2(0x8E, b)) {
        rc = WUCPETOOLONG;
        break;
      }
      if (*in_len == 2) *in_len = 1;  // only this byte was used
      i += 1;
    } else {
      if (!o.put1(b)) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 1;
    }
  }
  *out_len = o.n;
  return rc;
}

// Accepts nothing but level 1 pairs: any other byte, or an odd one left at the end, stops with
// WUCPENOCONV. The pairs before it are already in the output and counted in *out_len.
int wucp_sjis1_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  Out o{out, *out_len};
  int len = *in_len;
  int rc = 0;
  for (int i = 0; i < len; i += 2) {
    if (i + 1 >= len || !is_sjis1_double(in[i], in[i + 1])) {
      rc = WUCPENOCONV;
      break;
    }
    unsigned char j1, j2;
    sjis_pair_to_jis(in[i], in[i + 1], &j1, &j2);
    if (!o.put2(static_cast<unsigned char>(j1 + 0x80), static_cast<unsigned char>(j2 + 0x80))) {
      rc = WUCPETOOLONG;
      break;
    }
  }
  *out_len = o.n;
  return rc;
}

// The output is at most as long as the input: a pair stays two bytes, 8E with its katakana shrinks
// to one, and other bytes are copied. 8E B1 gives B1.
int wucp_euc_to_sjis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  Out o{out, *out_len};
  int len = *in_len;
  int rc = 0;
  for (int i = 0; i < len;) {
    if (is_euc_pair(in + i, len - i)) {
      unsigned char s1, s2;
      jis_pair_to_sjis(static_cast<unsigned char>(in[i] - 0x80), static_cast<unsigned char>(in[i + 1] - 0x80), &s1,
                       &s2);
      if (!o.put2(s1, s2)) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
    } else if (is_euc_ss2(in + i, len - i)) {
      if (!o.put1(in[i + 1])) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
    } else {
      if (!o.put1(in[i])) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 1;
    }
  }
  *out_len = o.n;
  return rc;
}

// Starts without a mode, so a sequence precedes the first character of either kind: B0 A1 41
// becomes 1B 24 42 30 21 1B 28 4A 41.
int wucp_euc_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  Out o{out, *out_len};
  int len = *in_len;
  int rc = 0;
  Mode mode = kNone;
  for (int i = 0; i < len;) {
    if (is_euc_pair(in + i, len - i)) {
      if (mode != kDouble) {
        if (!o.put(kEscDollarB, 3)) {
          rc = WUCPETOOLONG;
          break;
        }
        mode = kDouble;
      }
      if (!o.put2(static_cast<unsigned char>(in[i] - 0x80), static_cast<unsigned char>(in[i + 1] - 0x80))) {
        rc = WUCPETOOLONG;
        break;
      }
      i += 2;
      continue;
    }
    if (mode != kSingle) {
      if (!o.put(kEscParenJ, 3)) {
        rc = WUCPETOOLONG;
        break;
      }
      mode = kSingle;
    }
    bool ss2 = is_euc_ss2(in + i, len - i);
    // A katakana loses its 8E and stays an 8-bit byte in single-byte mode; wucp_jis_to_euc puts
    // the 8E back.
    if (!o.put1(ss2 ? in[i + 1] : in[i])) {
      rc = WUCPETOOLONG;
      break;
    }
    i += ss2 ? 2 : 1;
  }
  // Text that ends in a pair is closed with ESC ( J, as in to_shifted.
  if (rc == 0 && mode == kDouble && !o.put(kEscParenJ, 3)) rc = WUCPETOOLONG;
  *out_len = o.n;
  return rc;
}

// This reader and the two below suit a whole text in one call: they start in single-byte mode, do
// not report the final mode and do not hold back a cut escape. For text in pieces use
// wucp_jis_read.
int wucp_jis_to_sjis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return from_jis(out, out_len, in, in_len, JisTarget::kSjis);
}
int wucp_jis_to_sjis1(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return from_jis(out, out_len, in, in_len, JisTarget::kSjis1);
}
int wucp_jis_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  return from_jis(out, out_len, in, in_len, JisTarget::kEuc);
}

int wucp_jis_read(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, int target, bool* double_mode,
                  bool keep_cut_escape) {
  // Any target other than 1 or 2 means full Shift_JIS.
  JisTarget t = target == 2 ? JisTarget::kEuc : (target == 1 ? JisTarget::kSjis1 : JisTarget::kSjis);
  return from_jis(out, out_len, in, in_len, t, double_mode, keep_cut_escape);
}

// Converts in place. Both bytes are passed by value before the results are stored, so the first
// result cannot disturb the second: B0 A1 becomes 88 9F.
void wucp_euc_pair_to_sjis1(unsigned char* first, unsigned char* second) {
  jis_pair_to_sjis1(static_cast<unsigned char>(*first - 0x80), static_cast<unsigned char>(*second - 0x80), first,
                    second);
}

// 0 means that more bytes are needed to decide, not that the text is wrong: B0 alone gives 0, B0
// A1 gives 2. A lead with an unfit second byte, such as B0 41, counts as one byte.
int wucp_euc_char_length(const unsigned char* text, int available) {
  if (available <= 0) return 0;
  if (text[0] <= 0xA0 && text[0] != 0x8E) return 1;
  if (available < 2) return 0;
  if (text[1] < 0xA1 || text[1] > 0xFE) return 1;
  return 2;
}

// ------------------------------------------------ language variants
namespace {

// Each character of keys is a language key of its own that selects cp.
struct VariantRow {
  const char* keys;
  const char* cp;
  int flag;
};

// Keys are case-sensitive: D selects 6110 with the flag, d selects 6120. No key stands in two rows
// of one table, so the row order does not matter.
const VariantRow k61[] = {
    {"456CHLQd", "6120", 0}, {"T", "6190", 0},    {"G", "6170", 0},
    {"J", "6101", 0},        {"7DEi", "6110", 1}, {"FIKNOPSUVabc", "6110", 0},
};
const VariantRow k62[] = {
    {"M", "6230", 0}, {"1", "6240", 0}, {"3", "6250", 0}, {"J", "6280", 0}, {"7Ei", "6101", 1},
};
const VariantRow k65[] = {
    {"G", "6570", 0},
    {"J", "6101", 0},
    {"7DEi", "6510", 1},
    {"FIKNOPSUVabc", "6510", 0},
};
const VariantRow k61all[] = {
    {"T", "6103", 0},
    {"4567CDEFGHIJKLNOPQSUVabcdi", "6102", 0},
};

// Returns a literal from the table, or the caller's own cp pointer when no row has the key; that
// result lives only as long as the caller's text. The flag is only ever set here, so callers clear
// it first.
template <size_t N>
const char* lookup(const VariantRow (&rows)[N], const char* cp, char key, int* flag) {
  for (const VariantRow& r : rows) {
    // strchr would find the terminator of every keys string for a key of 0, so the first row would
    // match.
    if (key != 0 && std::strchr(r.keys, key) != nullptr) {
      if (r.flag && flag) *flag = 1;
      return r.cp;
    }
  }
  return cp;
}

// Looks at the first two characters only, so every page that begins with 61 shares one table. A
// null or empty cp gives 0.
int family(const char* cp) {
  if (cp == nullptr || cp[0] != '6') return 0;
  if (cp[1] == '1') return 61;
  if (cp[1] == '2') return 62;
  if (cp[1] == '5') return 65;
  return 0;
}

}  // namespace

// Page 6100 with key D gives 6110 and flag 1, with F it gives 6110 and flag 0, and an unlisted key
// gives cp back. For a page outside the three families *flag is left untouched.
const char* wucpc__cp_variant_for_language(const char* cp, char key, int* flag) {
  int f = family(cp);
  if (f == 0) return cp;
  if (flag) *flag = 0;
  if (f == 61) return lookup(k61, cp, key, flag);
  if (f == 62) return lookup(k62, cp, key, flag);
  return lookup(k65, cp, key, flag);
}

// Family 62 uses the same table as above, while family 65 gives 6502 whatever the key.
const char* wucpc__cp_read_all_for_language(const char* cp, char key, int* flag) {
  int f = family(cp);
  if (f == 0) return cp;
  if (flag) *flag = 0;
  if (f == 61) return lookup(k61all, cp, key, flag);
  if (f == 62) return lookup(k62, cp, key, flag);
  return "6502";
}

// ------------------------------------------------ shifted output
namespace {

// Writes one character between its start and back sequences, so the output is complete after each
// call. When the previous character used the same set, its back sequence is overwritten: start c1
// back becomes start c1 c2 back.
int put_shifted(WucpConverter* cv, char* out_start, char** out, char* out_end, int n, const unsigned char* ch,
                int ch_len) {
  const WucpCccHeader* h = wucp_ccc();
  // The sequence number plus one must fit the four state bits used below, where 0 means that none
  // was written yet.
  if (!h || n < 0 || n >= 10 || n >= h->noof_iso2022) return WUCPEINTERN;
  const WucpStrtBack& seq = h->strt_back[n];
  char* pos = *out;
  bool open = false;
  unsigned last = (cv->state >> 24) & 15u;
  if (last != 0 && last <= 10 && last <= h->noof_iso2022) {
    const WucpStrtBack& prev = h->strt_back[last - 1];
    // The state alone is not enough, since other output may have followed; the bytes before pos
    // must really be the previous back sequence. Stepping over it also serves a change of set: the
    // new start sequence then takes its place.
    if (pos - out_start >= prev.back_len && std::memcmp(pos - prev.back_len, prev.back, prev.back_len) == 0) {
      pos -= prev.back_len;
      open = last - 1 == static_cast<unsigned>(n);
    }
  }
  long need = (open ? 0 : seq.strt_len) + ch_len + seq.back_len;
  // Checked before the first write: on failure *out, the state and the earlier back sequence are
  // all unchanged.
  if (out_end - pos < need) return WUCPETOOLONG;
  if (!open) {
    std::memcpy(pos, seq.strt, seq.strt_len);
    pos += seq.strt_len;
  }
  std::memcpy(pos, ch, static_cast<size_t>(ch_len));
  pos += ch_len;
  std::memcpy(pos, seq.back, seq.back_len);
  pos += seq.back_len;
  // Replaces bits 24 to 27 and keeps the rest of the state.
  cv->state = (cv->state & ~(15u << 24)) | (static_cast<uint32_t>(n + 1) << 24);
  *out = pos;
  return 0;
}

}  // namespace

// Rules 58 to 67 map to sequences 0 to 9, and the high byte of c goes first. A rule outside that
// range ends in WUCPEINTERN.
int wucpc__put_shifted_2byte(WucpConverter* cv, char* out_start, char** out, char* out_end, int rule, uint32_t c) {
  const unsigned char b[2] = {static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  return put_shifted(cv, out_start, out, out_end, rule - 58, b, 2);
}

// Rules 73 to 82 map to the same sequences 0 to 9, here with the low byte of c alone.
int wucpc__put_shifted_1byte(WucpConverter* cv, char* out_start, char** out, char* out_end, int rule, uint32_t c) {
  const unsigned char b[1] = {static_cast<unsigned char>(c)};
  return put_shifted(cv, out_start, out, out_end, rule - 73, b, 1);
}
