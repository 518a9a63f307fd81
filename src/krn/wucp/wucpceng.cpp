// The conversion engine: the checks of a call, the shared rules for output
// full, cut-off and broken input and characters without equivalent, and the
// table method with its shortcuts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "wucpc.h"
#include "wucpcint.h"
#include "wucpf1.h"
#include "wucpgen.h"
#include "wucpml.h"

using namespace wucpc_detail;

// ------------------------------------------------------- conversion engine
namespace wucpc_detail {

Stop fail_with(Run& r, int code) {
  r.result = code;
  return kFail;
}

int not_convertible_report(Run& r, const unsigned char* ch, int len) {
  char d1[64], d2[32];
  wucpc__hex_dump(d1, sizeof d1, ch, len);
  std::snprintf(d2, sizeof d2, "&%4.4s&%4.4s&", r.cv->source_cp, r.cv->target_cp);
  return report_c(WUCPENOCONV, 21, __LINE__, "character not convertable", "F40", d1, -1, d2, -1);
}

Stop write_subst(Run& r, int times) {
  for (int i = 0; i < times; ++i) {
    int rc = wucpCRefresh(r.cv);
    if (rc) return fail_with(r, rc);
    char* o = r.out;
    rc = wucpCConvertChar(r.cv, &o, r.out_end, static_cast<uint32_t>(r.cv->subst_char));
    if (rc == WUCPETOOLONG) return kFull;
    if (rc) return fail_with(r, rc);
    r.out = o;
  }
  return kGo;
}

Stop copy_bytes(Run& r, const unsigned char* from, int n) {
  if (r.out_end - r.out < n) return kFull;
  std::memcpy(r.out, from, static_cast<size_t>(n));
  r.out += n;
  return kGo;
}

// C3: a broken input sequence starting at ch, `read` bytes read.
Stop broken(Run& r, const unsigned char* ch, int read, int nominal, int method) {
  WucpConverter* cv = r.cv;
  if (method == 10) {
    int avail = static_cast<int>(r.in_end - ch);
    int len = wucpf1_char_length(ch, avail, cv->in_kind);
    if (len < 1 || len > r.out_end - r.out || len > avail) len = 1;
    if (cv->subst && len >= 2) {
      Stop s = copy_bytes(r, ch, len);
      if (s != kGo) {
        r.in = ch;
        return s;
      }
      ++cv->subst_count;
      r.in = ch + len;
      return kGo;
    }
    if (cv->subst) {
      Stop s = write_subst(r, 1);
      if (s != kGo) {
        r.in = ch;
        return s;
      }
      ++cv->subst_count;
      r.in = ch + 1;
      return kGo;
    }
    if (cv->one_copy) {
      Stop s = copy_bytes(r, ch, len);
      if (s != kGo) {
        r.in = ch;
        return s;
      }
      ++cv->subst_count;
      r.in = ch + len;
      return kGo;
    }
    r.in = ch;
    return fail_with(r, not_convertible_report(r, ch, len));
  }
  int width = read > nominal ? read - 1 : nominal;
  // A GB 18030 code cut by a byte that cannot continue it: only its lead
  // byte is broken, the bytes after it are read again (the second byte of
  // a four-byte code is a digit of its own), whether the code was read by
  // the tables or by a range rule.
  if (cv->in_kind == 29 && read > 1) width = 1;
  if (width < 1) width = 1;
  if (ch + width > r.in_end) width = static_cast<int>(r.in_end - ch);
  if (cv->subst) {
    int times = 1;
    if (g_mbc_copy == 2 || g_mbc_copy == 3) times = nominal / (cv->in_unit > 0 ? cv->in_unit : 1);
    if (times < 1) times = 1;
    char* saved = r.out;
    Stop s = write_subst(r, times);
    if (s != kGo) {
      r.out = saved;
      r.in = ch;
      return s;
    }
    ++cv->subst_count;
    r.in = ch + width;
    return kGo;
  }
  if (cv->one_copy) {
    Stop s = copy_bytes(r, ch, width);
    if (s != kGo) {
      r.in = ch;
      return s;
    }
    ++cv->subst_count;
    r.in = ch + width;
    return kGo;
  }
  r.in = ch;
  if (r.rule_mode) {
    r.rule_status = 4;
    return kFail;
  }
  return fail_with(r, not_convertible_report(r, ch, width));
}

// C4: character without equivalent; its input bytes are ch .. r.in.
Stop no_equivalent(Run& r, const unsigned char* ch, int method) {
  WucpConverter* cv = r.cv;
  int len = static_cast<int>(r.in - ch);
  if (method == 11 && len >= 2) {
    Stop s = copy_bytes(r, ch, len);
    if (s != kGo) r.in = ch;
    return s;
  }
  char* o = r.out;
  int code = 0;
  switch (wucpc__substitute_char(cv, &o, r.out_end, reinterpret_cast<const char*>(ch),
                                 reinterpret_cast<const char*>(r.in), &code)) {
    case 0:
      r.out = o;
      return kGo;
    case 2:
      r.in = ch;
      return kFull;
    case 3: {
      const unsigned char* end = r.in;
      r.in = ch;
      if (r.rule_mode) {
        r.rule_status = 4;
        return kFail;
      }
      return fail_with(r, not_convertible_report(r, ch, static_cast<int>(end - ch)));
    }
    default:
      r.in = ch;
      return fail_with(r, code);
  }
}

// The character that the input tables read at p, without converting it:
// the position after it, or nullptr when no plain character starts there
// (broken or cut input, a shift, a rule that writes by itself).
const unsigned char* peek_char(Run& r, const unsigned char* p, uint32_t* c) {
  int32_t cur = static_cast<int32_t>(r.cv->in_table);
  const unsigned char* q = p;
  while (q < r.in_end) {
    uint32_t e = wucp_t1(cur)[*q++];
    switch (e >> 29) {
      case 2:
        cur = static_cast<int32_t>(e & 0xFFFFFF);
        continue;
      case 1: {
        int L = wucp_t1_len(e);
        *c = e & 0xFFFFFF;
        return L ? p + L : q;
      }
      case 3: {
        if ((e & 0x1FFF) == 71) return nullptr;  // a shift changes the converter's state
        Run t = r;
        t.in = q;
        int nominal = 1;
        if (input_rule(t, p, e, c, &nominal) != 0 || *c == 0xFFFFFFFFu) return nullptr;
        return t.in;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Character c, read from ch to r.in, starts a character sequence that the
// target writes as one code: the longest such sequence that the input
// holds in full is read as its sequence character. True when it was
// (*s the outcome), false to write c alone.
bool compose(Run& r, const unsigned char* ch, uint32_t c, Stop* s) {
  if (!starts_sequence(c)) return false;
  uint32_t next[3];
  const unsigned char* end[3];
  int n = 0;
  for (const unsigned char* p = r.in; n < 3 && p; ++n) {
    p = peek_char(r, p, &next[n]);
    if (!p) break;
    end[n] = p;
  }
  int len = 0;
  const WucpGenSequence* g = longest_sequence(r.cv, c, next, n, &len);
  if (!g) return false;
  char* o = r.out;
  int rc = put_char(r.cv, &o, r.out_end, g->number);
  if (rc == WUCPETOOLONG) {
    r.in = ch;
    *s = kFull;
  } else {
    r.out = o;
    r.in = end[len - 2];
    *s = kGo;
  }
  return true;
}

// A sequence character that the target has no code for: its characters
// one by one, each substituted when it has none either. With neither a
// substitution nor a code, the whole is a character without equivalent.
Stop write_sequence(Run& r, const unsigned char* ch, const WucpGenSequence* g, int method) {
  WucpConverter* cv = r.cv;
  char* o = r.out;
  for (int k = 0; k < 4 && g->chars[k]; ++k) {
    int rc = put_char(cv, &o, r.out_end, g->chars[k]);
    if (rc == kNoEquivalent && cv->subst) {
      rc = put_char(cv, &o, r.out_end, static_cast<uint32_t>(cv->subst_char));
      if (rc == 0) ++cv->subst_count;
    }
    if (rc == 0) continue;
    if (rc == WUCPETOOLONG) {
      r.in = ch;
      return kFull;
    }
    if (rc == kNoEquivalent) return no_equivalent(r, ch, method);
    r.in = ch;
    return fail_with(r, rc);
  }
  r.out = o;
  return kGo;
}

// Writes code point c of the character that began at ch.
Stop write_code_point(Run& r, const unsigned char* ch, uint32_t c, int method) {
  if (r.cv->compose) {
    Stop s;
    if (compose(r, ch, c, &s)) return s;
  }
  char* o = r.out;
  int rc = put_char(r.cv, &o, r.out_end, c);
  if (rc == 0) {
    r.out = o;
    return kGo;
  }
  if (rc == WUCPETOOLONG) {
    r.in = ch;
    return kFull;
  }
  if (rc == kNoEquivalent) {
    if (const WucpGenSequence* g = wucp_sequence_of(c)) return write_sequence(r, ch, g, method);
    return no_equivalent(r, ch, method);
  }
  r.in = ch;
  return fail_with(r, rc);
}

// A value read as UCS-2 or UCS-4 when it is a Unicode character, else
// above every table (no equivalent): surrogates and values beyond U+10FFFF
// are no characters, and would come out ill-formed on a Unicode road.
inline uint32_t scalar_or_none(uint32_t v) {
  return (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFFFFu : v;
}

// Whether the second byte of a UTF-8 sequence fits its lead byte (the
// ranges that keep out overlong forms and values beyond U+10FFFF; an
// encoded surrogate is one character without an equivalent); follow-up
// bytes in general are checked by the caller.
inline bool second_byte_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0;
    case 0xF0:
      return second >= 0x90;
    case 0xF4:
      return second <= 0x8F;
    default:
      return lead < 0xF5;
  }
}

// An input rule at the character start ch; sets r.in past its bytes.
// Returns kGo with *c set, or 1 for broken (nominal width in *nominal), 2
// for input cut off.
int input_rule(Run& r, const unsigned char* ch, uint32_t entry, uint32_t* c, int* nominal) {
  int rule = entry & 0x1FFF;
  long left = r.in_end - ch;
  auto need = [&](int n) { return left >= n; };
  const unsigned char* b = ch;
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  switch (rule) {
    case 10:
      if (!need(2)) return 2;
      *c = scalar_or_none(b[0] * 256u + b[1]);
      r.in = ch + 2;
      return 0;
    case 11:
      if (!need(4)) return 2;
      *c = scalar_or_none((uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      r.in = ch + 4;
      return 0;
    case 12:
      *c = b[0] & 0x7F;
      r.in = ch + 1;
      return 0;
    case 13:
    case 16: {
      if (!need(4)) return 2;
      int h0 = rule == 13 ? 0 : 1, h1 = rule == 13 ? 1 : 0, l0 = rule == 13 ? 2 : 3, l1 = rule == 13 ? 3 : 2;
      bool t1 = (b[h0] & 0xFC) == 0xD8, t2 = (b[l0] & 0xFC) == 0xDC;
      if (t1 != t2) return 1;
      *c = ((b[h0] & 3u) << 18) + (uint32_t(b[h1]) << 10) + ((b[l0] & 3u) << 8) + b[l1] + 0x10000;
      r.in = ch + 4;
      return 0;
    }
    case 14:
      if (!need(2)) return 2;
      *c = scalar_or_none(b[1] * 256u + b[0]);
      r.in = ch + 2;
      return 0;
    case 15:
      if (!need(4)) return 2;
      *c = scalar_or_none((uint32_t(b[3]) << 24) | (b[2] << 16) | (b[1] << 8) | b[0]);
      r.in = ch + 4;
      return 0;
    case 50:
    case 51:
    case 52: {
      // The follow-up bytes that are there decide first: a byte that
      // cannot continue the sequence makes it broken, also at the end of
      // the input. The bytes before it are one broken character (one
      // substitution), the byte itself is read again as the start of the
      // next one. A second byte outside the lead's range (an overlong or
      // too large value after E0, F0, F4) cannot continue it either.
      int n = rule - 48;
      for (int i = 1; i < n && i < left; ++i)
        if (!cont(b[i]) || (i == 1 && !second_byte_fits(b[0], b[1]))) {
          r.in = ch + i + 1;
          return 1;
        }
      if (!need(n)) return 2;
      if (n == 2)
        *c = ((b[0] & 0x1Fu) << 6) + (b[1] & 0x3F);
      else if (n == 3)
        *c = ((b[0] & 0x0Fu) << 12) + ((b[1] & 0x3Fu) << 6) + (b[2] & 0x3F);
      else
        *c = ((b[0] & 0x07u) << 18) + ((b[1] & 0x3Fu) << 12) + ((b[2] & 0x3Fu) << 6) + (b[3] & 0x3F);
      r.in = ch + n;
      return 0;
    }
    case 53:
    case 54:
    case 55:
    case 56:
    case 57: {
      static const int len[5] = {6, 6, 5, 12, 12}, p1[5] = {3, 2, 3, 7, 4}, p2[5] = {5, 4, 4, 11, 8},
                       nom[5] = {2, 2, 3, 4, 4}, form[5] = {0, 0, 51, 11, 15};
      static const unsigned char intro[5][4] = {
          {0xF8, 0xFD}, {0xFD, 0xF8}, {0xEF, 0xA3, 0xBD}, {0, 0, 0xF8, 0xFD}, {0xFD, 0xF8, 0, 0}};
      int k = rule - 53;
      // The tables send every code that shares the bytes before the one
      // that decides with the introducer here (EF A3 in UTF-8, a zero
      // high half in UCS-4): anything but the introducer is read by the
      // form's own rule.
      for (int i = 0; i < nom[k] && i < left; ++i)
        if (b[i] != intro[k][i])
          return form[k] ? input_rule(r, ch, (entry & ~0x1FFFu) | static_cast<uint32_t>(form[k]), c, nominal) : 1;
      // The introducer is a character of its own (U+F8FD): when no name
      // follows it, or the input ends before one could, it is read alone
      // and what follows starts the next character, as the UTF-16 reader
      // does. Only a form that the next piece of the input may complete
      // waits for it.
      auto introducer_alone = [&]() {
        *c = 0xF8FD;
        r.in = ch + nom[k];
        return 0;
      };
      if (!need(len[k])) return left >= nom[k] && r.cv->input_mode == 1 ? introducer_alone() : 2;
      uint32_t n = wucpc__pseudo_char_number(static_cast<char>(b[p1[k]]), static_cast<char>(b[p2[k]]));
      if (!n) return introducer_alone();
      *c = n;
      r.in = ch + len[k];
      return 0;
    }
    case 68: {
      RangeRec rr;
      int rec = static_cast<int>((entry >> 13) & 0x3F);
      if (!range_rec(rec, &rr) || rr.count < 1 || rr.count > 4) return 1;
      // As for UTF-8: the bytes that are there decide first. A byte that
      // cannot continue the code makes it broken, as it does when the
      // whole code is there, so that the bytes after it are read again
      // rather than lost with a code cut off by the end of the input.
      for (int k = 1; k < rr.count && k < left; ++k)
        if (b[k] < rr.low[k] || b[k] > rr.high[k]) return 1;
      if (!need(rr.count)) return 2;
      if (wucpc__range_decode(rec, b, rr.count, c)) return 1;
      r.in = ch + rr.count;
      return 0;
    }
    case 71:
      r.cv->state = (r.cv->state & ~(15u << 10)) | (((entry >> 13) & 15u) << 10);
      *c = 0xFFFFFFFFu;  // nothing to write
      return 0;
    default:
      *c = 0xFFFFFF;  // above every table: no equivalent
      return 0;
  }
}

// C2: the input ends inside the character that began at ch.
Stop cut_off(Run& r, const unsigned char* ch) {
  WucpConverter* cv = r.cv;
  if (r.rule_mode) {
    r.in = ch;
    r.rule_status = 2;
    return kFail;
  }
  if (cv->input_mode == 1) {
    Stop s = write_subst(r, 1);
    if (s != kGo) {
      r.in = ch;
      return s;
    }
    ++cv->subst_count;
    cv->state &= ~(15u << 10);
    r.in = r.in_end;
    return kDone;
  }
  char d1[64], d2[64];
  wucpc__hex_dump(d1, sizeof d1, ch, static_cast<int>(r.in_end - ch));
  std::snprintf(d2, sizeof d2, "&%d&%-4.4s&%-4.4s&", static_cast<int>(ch - r.in_start), cv->source_cp, cv->target_cp);
  r.in = ch;
  return fail_with(r, report_c(WUCPEUNIQ, 65, __LINE__, "input character broken", "F40", d1, -1, d2, -1));
}

// UTF-16 input read unit by unit (methods 33 to 40): a surrogate pair gives
// its supplementary character, a lone high surrogate stands for itself.
Stop u16_method(Run& r, int m) {
  WucpConverter* cv = r.cv;
  bool big;
  if (m <= 34) {
    big = true;
  } else if (m <= 36) {
    big = false;
  } else if (cv->in_kind == 13 || cv->in_kind == 16) {
    big = cv->in_kind == 13;
  } else {
    std::fprintf(stderr, "wucpc: multi-byte problem. Line %d\n", __LINE__);
    std::fprintf(stderr, "wucpc: ccci_langu_dep_in_major = %d\n", cv->in_kind);
    std::fflush(stderr);
    std::abort();
  }
  bool controls_refused = m == 37 || m == 38 || (m >= 39 && cv->ctrl_in != 1);
  bool pseudo = m >= 39;
  auto unit = [big](const unsigned char* p) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); };
  if (m <= 36) {
    int rc = wucpCRefresh(cv);
    if (rc) return fail_with(r, rc);
  }
  for (;;) {
    const unsigned char* ch = r.in;
    long left = r.in_end - ch;
    if (left == 0) return kDone;
    if (left == 1) return cut_off(r, ch);
    uint32_t c = static_cast<uint32_t>(unit(ch));
    int len = 2;
    if (pseudo && c == 0xF8FD && left >= 6) {
      // A pseudo-character: the introducer and two name characters.
      uint32_t u1 = static_cast<uint32_t>(unit(ch + 2)), u2 = static_cast<uint32_t>(unit(ch + 4));
      uint32_t number =
          (u1 < 0x100 && u2 < 0x100) ? wucpc__pseudo_char_number(static_cast<char>(u1), static_cast<char>(u2)) : 0;
      if (number) {
        c = number;
        len = 6;
      }
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      if (left < 4) return cut_off(r, ch);
      uint32_t low = static_cast<uint32_t>(unit(ch + 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + (c - 0xD800) * 0x400 + (low - 0xDC00);
        len = 4;
      }
    }
    bool composed = false;
    if (cv->compose && len == 2 && starts_sequence(c)) {
      // The sequences hold characters of the Basic Multilingual Plane
      // only: each further character is one unit.
      uint32_t next[3];
      int n = 0;
      while (n < 3 && left >= 2 * (n + 2)) next[n] = static_cast<uint32_t>(unit(ch + 2 * (n + 1))), ++n;
      int k = 0;
      if (const WucpGenSequence* g = longest_sequence(cv, c, next, n, &k)) {
        c = g->number;
        len = 2 * k;
        composed = true;
      }
    }
    r.in = ch + len;
    if (m >= 37) {
      int rc = wucpCRefresh(cv);
      if (rc) {
        r.in = ch;
        return fail_with(r, rc);
      }
    }
    if (controls_refused) {
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        Stop s = no_equivalent(r, ch, m);
        if (s != kGo) return s;
        continue;
      }
    }
    bool private_use = (len == 2 && c >= 0xE000 && c <= 0xF8FF && c != 0xF8FD) || (len == 4 && unit(ch) >= 0xDB80);
    if (pseudo && private_use && !composed) {
      // Private use goes through the converter's own rule tables.
      const char* ip = reinterpret_cast<const char*>(ch);
      char* o = r.out;
      int code = 0;
      int st = wucpc__rule_convert(cv, &ip, reinterpret_cast<const char*>(ch + len), &o, r.out_end, &code);
      switch (st) {
        case 0:
          r.out = o;
          continue;
        case 1:
          r.in = ch;
          return kFull;
        case 2:
          return cut_off(r, ch);
        case 3:
          r.in = ch;
          return fail_with(r, code);
        default:
          r.in = ch;
          return fail_with(r, not_convertible_report(r, ch, len));
      }
    }
    char* o = r.out;
    int rc = wucpCConvertChar(cv, &o, r.out_end, c);
    if (rc == WUCPETOOLONG) {
      r.in = ch;
      return kFull;
    }
    if (rc) {
      r.in = ch;
      return fail_with(r, rc);
    }
    r.out = o;
  }
}

// The start table of the next character: the converter's input table, or
// for ISO-2022 input the table of the current shift state. kGo when found.
Stop start_table(Run& r, int32_t* table, bool shift_states) {
  WucpConverter* cv = r.cv;
  *table = static_cast<int32_t>(cv->in_table);
  if (!shift_states) return kGo;
  uint32_t s = (cv->state >> 10) & 15;
  uint32_t e = wucp_t1(*table)[s];
  if (wucp_t1_kind(e) != WUCP_T1_NEXT) {
    char d[16];
    std::snprintf(d, sizeof d, "%d", static_cast<int>(s));
    return fail_with(
        r, report_c(WUCPEINTERN, 40, __LINE__, "T1 not prepared for ISO-2022 status", "CQR", "JIS? &", -1, d, -1));
  }
  *table = static_cast<int32_t>(e & 0xFFFFFF);
  return kGo;
}

// One character of the tab method from the input cursor (which is before
// in_end), starting in table `start`. kGo when the character is done.
Stop tab_char(Run& r, int method, int32_t start, int nominal_unit) {
  WucpConverter* cv = r.cv;
  int32_t cur = start;
  const unsigned char* ch = r.in;
  for (;;) {
    if (r.in >= r.in_end) {
      if (cv->input_mode == 1) {
        uint32_t e = wucp_t1(cur)[256];
        if (wucp_t1_kind(e) == WUCP_T1_CHAR) {
          int L = wucp_t1_len(e);
          if (L && L != r.in - ch) r.in = ch + L;
          return write_code_point(r, ch, e & 0xFFFFFF, method);
        }
      }
      return cut_off(r, ch);
    }
    unsigned char byte = *r.in++;
    uint32_t e = wucp_t1(cur)[byte];
    uint32_t kind = e >> 29;
    if (kind == 2) {  // continue
      cur = static_cast<int32_t>(e & 0xFFFFFF);
      continue;
    }
    if (kind == 4 || kind == 5 || kind == 1) {
      int L = wucp_t1_len(e);
      if (L && L != r.in - ch) r.in = ch + L;
      Stop s;
      if (kind == 4) {
        unsigned char b = static_cast<unsigned char>(e);
        s = copy_bytes(r, &b, 1);
        if (s != kGo) r.in = ch;
      } else if (kind == 5) {
        unsigned char b[2] = {static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
        s = copy_bytes(r, b, 2);
        if (s != kGo) r.in = ch;
      } else {
        s = write_code_point(r, ch, e & 0xFFFFFF, method);
      }
      return s;
    }
    if (kind == 3) {  // input rule
      uint32_t c = 0;
      int nominal = nominal_unit;
      int rr = input_rule(r, ch, e, &c, &nominal);
      if (rr == 2) return cut_off(r, ch);
      if (rr == 1) return broken(r, ch, static_cast<int>(r.in - ch), nominal, method);
      if (c == 0xFFFFFFFFu) return kGo;
      return write_code_point(r, ch, c, method);
    }
    return broken(r, ch, static_cast<int>(r.in - ch), nominal_unit, method);
  }
}

// Copies the leading bytes of in[0..n) that the converter maps to
// themselves (ascii_run 2: 0x00-0x7F, 1: 0x20-0x7E); returns how many.
size_t copy_ascii_run(const unsigned char* in, size_t n, char* out, int mode) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i low = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    unsigned bad;
    if (mode == 2)
      bad = static_cast<unsigned>(_mm_movemask_epi8(v));
    else
      bad =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, low)))) &
          0xFFFFu;
    if (bad) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(bad));
      std::memcpy(out + i, in + i, k);
      return i + k;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#else
  for (; mode == 2 && i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    if (v & 0x8080808080808080ull) break;
    std::memcpy(out + i, &v, 8);
  }
#endif
  for (; i < n; ++i) {
    unsigned char b = in[i];
    if (b >= 0x80 || (mode != 2 && (b < 0x20 || b == 0x7F))) break;
    out[i] = static_cast<char>(b);
  }
  return i;
}

// The UTF-8 bytes of c for output rule 12 or 50 to 52; 0 for other rules.
inline int utf8_rule_bytes(int rule, uint32_t c, unsigned char* b) {
  switch (rule) {
    case 12:
      b[0] = static_cast<unsigned char>(c & 0x7F);
      return 1;
    case 50:
      b[0] = static_cast<unsigned char>(0xC0 + ((c >> 6) & 0x1F));
      b[1] = static_cast<unsigned char>(0x80 + (c & 0x3F));
      return 2;
    case 51:
      b[0] = static_cast<unsigned char>(0xE0 + ((c >> 12) & 0x0F));
      b[1] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 + (c & 0x3F));
      return 3;
    case 52:
      b[0] = static_cast<unsigned char>(0xF0 + ((c >> 18) & 0x07));
      b[1] = static_cast<unsigned char>(0x80 + ((c >> 12) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
      b[3] = static_cast<unsigned char>(0x80 + (c & 0x3F));
      return 4;
    default:
      return 0;
  }
}

// The common character done inline: read from the start table by a
// character entry (at most one table deep) or by a UTF-8 input rule whose
// bytes are all there and valid, and written as plain bytes or by a UTF-8
// output rule into the room there is. Anything else (no equivalent, broken
// or cut input, other rules, a full output) is left untouched to the full
// table walk: false.
inline bool quick_char(Run& r, int32_t start, uint32_t max_char) {
  const unsigned char* ch = r.in;
  long left = r.in_end - ch;
  uint32_t e = wucp_t1(start)[ch[0]];
  int used = 1;
  if ((e >> 29) == 2 && left >= 2) {
    uint32_t e2 = wucp_t1(static_cast<int32_t>(e & 0xFFFFFF))[ch[1]];
    if ((e2 >> 29) == 1) {
      if (wucp_t1_len(e2) != 0 && wucp_t1_len(e2) != 2) return false;
      used = 2;
    }
    e = e2;
  }
  uint32_t c;
  switch (e >> 29) {
    case 1:
      if (used == 1 && wucp_t1_len(e) > 1) return false;
      c = e & 0xFFFFFF;
      break;
    case 3: {
      int rule = static_cast<int>(e & 0x1FFF);
      if (rule < 50 || rule > 52) return false;
      int n = rule - 48;
      if (left < n || !second_byte_fits(ch[0], ch[1])) return false;
      for (int i = 1; i < n; ++i)
        if ((ch[i] & 0xC0) != 0x80) return false;
      if (ch[0] == 0xED && ch[1] >= 0xA0) return false;  // an encoded surrogate: no character
      if (n == 2)
        c = ((ch[0] & 0x1Fu) << 6) + (ch[1] & 0x3F);
      else if (n == 3)
        c = ((ch[0] & 0x0Fu) << 12) + ((ch[1] & 0x3Fu) << 6) + (ch[2] & 0x3F);
      else
        c = ((ch[0] & 0x07u) << 18) + ((ch[1] & 0x3Fu) << 12) + ((ch[2] & 0x3Fu) << 6) + (ch[3] & 0x3F);
      used = n;
      break;
    }
    default:
      return false;
  }
  if (c > max_char) return false;
  unsigned char b[4];
  int n = 0;
  uint16_t t2e = wucp_t2(static_cast<int32_t>(r.cv->out_table))[c >> 7];
  if ((t2e & 0xE000) == WUCP_T2_RULE) {
    n = utf8_rule_bytes(t2e & 0x7F, c, b);
  } else if (t2e & WUCP_T2_T3) {
    uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
    if (v & WUCP_T3_RULE) {
      n = utf8_rule_bytes(static_cast<int>(v & 0x7F), c, b);
    } else if (v >= 0x1000000u && (v >> 24) <= 3) {
      n = static_cast<int>(v >> 24);
      b[0] = static_cast<unsigned char>(v >> 16);
      b[1] = static_cast<unsigned char>(v >> 8);
      b[2] = static_cast<unsigned char>(v);
    }
  }
  if (n == 0 || r.out_end - r.out < n) return false;
  std::memcpy(r.out, b, static_cast<size_t>(n));
  r.out += n;
  r.in = ch + used;
  r.cv->state &= ~(15u << 24);
  return true;
}

Stop tab_method(Run& r, int method) {
  int nominal_unit = r.cv->in_unit > 0 ? r.cv->in_unit : 1;
  int ascii = (method == 41 || !g_quick_paths) ? 0 : r.cv->ascii_run;
  const bool quick = method != 41 && g_quick_paths && !r.cv->compose;
  const uint32_t max_char = static_cast<uint32_t>(wucp_ccc()->max_enhanced_uchar);
  while (r.in < r.in_end) {
    if (ascii && *r.in < 0x80) {
      // Runs of bytes that both pages map to themselves need no table
      // walk; what follows them goes through the tables as always.
      size_t room = static_cast<size_t>(r.out_end - r.out), left = static_cast<size_t>(r.in_end - r.in);
      size_t n = copy_ascii_run(r.in, left < room ? left : room, r.out, ascii);
      if (n) {
        r.in += n;
        r.out += n;
        r.cv->state &= ~(15u << 24);
        if (r.in == r.in_end) break;
      }
    }
    // Without ISO-2022 shift states the walk starts at the input table.
    int32_t start = static_cast<int32_t>(r.cv->in_table);
    if (quick) {
      if (quick_char(r, start, max_char)) continue;
    } else {
      Stop s = start_table(r, &start, method == 41);
      if (s != kGo) return s;
    }
    Stop s = tab_char(r, method, start, nominal_unit);
    if (s != kGo) return s;
  }
  return kDone;
}

}  // namespace wucpc_detail

int wucpCConvert(WucpConverter* cv, char** out, char* out_end, const char** in, const char* in_end) {
  long in_len = in_end - *in, out_len = out_end - *out;
  if (!cv) return report_c(WUCPENOCONV, 18, __LINE__, "missing char code param", "F38");
  unsigned char copy[512];
  const unsigned char* src = reinterpret_cast<const unsigned char*>(*in);
  // Any overlap of the two areas: a short input is read from a private
  // copy, a long one is refused.
  if (in_len > 0 && out_len > 0 && *out < in_end && *in < out_end) {
    if (in_len > 512) {
      char d[80];
      std::snprintf(d, sizeof d, "wucpCConvert&%p&==&%p&", static_cast<void*>(*out), static_cast<const void*>(*in));
      return report_c(WUCPEINVAL, 140, __LINE__, "overlapping buffers", "CP9", d, -1);
    }
    std::memcpy(copy, *in, static_cast<size_t>(in_len));
    src = copy;
  }
  int m = cv->method;
  bool table = (m >= 4 && m <= 11) || m == 27 || m == 28 || (m >= 33 && m <= 42);
  // 1B_to_1B needs the F1 filter table that preparation loads for it; no
  // such table is built in, so without one the method stays refused.
  bool implemented = m == 2 || (m >= 4 && m <= 11) || m == 41 || m == 42 || (m >= 13 && m <= 28) ||
                     (m >= 29 && m <= 32) || m == 48 || m == 49 || (m >= 33 && m <= 40) ||
                     (m == 12 && cv->f1_table != 0 && wucpmp);
  if (!implemented) {
    char d1[32];
    std::snprintf(d1, sizeof d1, "&%4.4s->%4.4s&", cv->source_cp, cv->target_cp);
    int rc = wucp_report(WUCPENOCONV, 'C', wucpc_id, 68, __LINE__, "unsupported table/NLS codepages pair", "F38", d1,
                         -1, wucpf1_method_name(m), -1);
    if (rc) return rc;
    return 0;
  }
  if (table) {
    bool l_form = m == 5 || m == 7 || m == 9 || m == 28 || m == 34 || m == 36 || m == 38 || m == 40;
    if (l_form && !cv->lang_fixed) {
      char lang = 'E', lcp[4];
      wucp_hooks.logon_language(&lang);
      if (cv->lang_key != lang) cv->generation = 0;
      if (cv->lang_cp_flag) {
        wucp_hooks.language_cp(lcp);
        if (!same4(lcp, cv->lang_cp)) cv->generation = 0;
      }
    }
    if (!cv->in_table || !cv->out_table) {
      char d1[24], d2[24];
      std::snprintf(d1, sizeof d1, "%ld", static_cast<long>(cv->in_table));
      std::snprintf(d2, sizeof d2, "%ld", static_cast<long>(cv->out_table));
      return report_c(WUCPENOCONV, 19, __LINE__, "missing char code param", "F38", d1, -1, d2, -1);
    }
    int s = WucpCccState;
    if ((s != WUCP_CCC_INITIALIZED && s != WUCP_CCC_WRONG_VERSION && s != WUCP_CCC_REINITIALIZE) || !wucpmp)
      return report_c(WUCPENOCONV, 20, __LINE__, "CCC not proper initialized", "F34");
    if (cv->generation != wucp_ccc()->reorg_version) {
      ++wucpmc_nesting;
      int rc = wucpmc__reorganize(0, -1);
      if (!rc) rc = wucpCPrepare(cv, 0, 1);
      --wucpmc_nesting;
      if (rc) return rc;
    }
  }
  if (m == 12 && cv->generation != wucp_ccc()->reorg_version) {
    // The filter table lives in the cache: after a reorganisation it is
    // loaded again.
    ++wucpmc_nesting;
    int rc = wucpmc__reorganize(0, -1);
    if (!rc) rc = wucpCPrepare(cv, 0, 1);
    --wucpmc_nesting;
    if (rc) return rc;
  }
  Run r{cv, src, src, src + in_len, *out, *out, out_end, 0, in_len, out_len};
  char* outer_out_start = g_out_start;
  g_out_start = *out;
  Stop stop;
  if (m == 12) {
    // One byte to one byte through the F1 filter table; both sides must
    // have the same length.
    const unsigned char* f1 = wucpmp + cv->f1_table;
    long n = in_len < out_len ? in_len : out_len;
    for (long i = 0; i < n; ++i) r.out[i] = static_cast<char>(f1[r.in[i]]);
    r.in += n;
    r.out += n;
    stop = kDone;
    if (in_len != out_len) {
      char d1[48], d2[64];
      std::snprintf(d1, sizeof d1, "%ld <> %ld", in_len, out_len);
      std::snprintf(d2, sizeof d2, "&%p..%p", static_cast<const void*>(*in), static_cast<const void*>(in_end));
      r.result = report_c(WUCPEINVAL, 180, __LINE__, "F1 requires equal sizes", "CP7", d1, -1, d2, -1);
      stop = r.result ? kFail : kDone;
    }
  } else if (unicode_copy(cv, m)) {
    stop = unicode_copy_method(r, m);
  } else if (m == 2) {
    long n = in_len < out_len ? in_len : out_len;
    std::memmove(r.out, r.in, static_cast<size_t>(n));
    r.in += n;
    r.out += n;
    stop = n < in_len ? kFull : kDone;
  } else if (m >= 13 && m <= 24) {
    stop = unicode_method(r, m);
  } else if ((m >= 29 && m <= 32) || m == 48 || m == 49) {
    stop = byte_method(r, m);
  } else if (m >= 33 && m <= 40) {
    stop = u16_method(r, m);
  } else if (m == 6 || m == 7 || m == 42) {
    stop = mbconv_method(r, m);
  } else if (m == 8 || m == 9) {
    stop = mbget_method(r, m);
  } else if (m == 27 || m == 28) {
    stop = mbs16_method(r);
  } else {
    stop = tab_method(r, m);
  }
  int result = r.result;
  if (stop == kFull) {
    if ((cv->padding_mode == 3 || cv->padding_mode == 4)) {
      if (cv->in_unit != 1 && cv->in_unit != 2 && cv->in_unit != 4)
        wucp_report(WUCPETOOLONG, 'C', wucpc_id, 232, __LINE__, "convert output buffer overflow and no space", "F39");
      else if (only_blanks(r)) {
        r.in = r.in_end;
        stop = kDone;
      }
    }
    if (stop == kFull) {
      char d[64];
      std::snprintf(d, sizeof d, "inlen&%d&outlen&%d&", static_cast<int>(in_len), static_cast<int>(out_len));
      result = report_c(WUCPETOOLONG, 20, __LINE__, "convert output buffer overflow", "F39", d, -1);
    }
  }
  if (stop == kDone && r.out < out_end) {
    long rest = out_end - r.out;
    if (cv->padding_mode == 1) {
      std::memset(r.out, 0, static_cast<size_t>(rest));
      r.out = out_end;
    } else if (cv->padding_mode == 2 || cv->padding_mode == 3) {
      int w = cv->out_blank_width;
      if (w == 1) {
        std::memset(r.out, cv->out_blank[0], static_cast<size_t>(rest));
        r.out = out_end;
      } else if (w == 2 || w == 4) {
        if (rest % w) {
          char d[16];
          std::snprintf(d, sizeof d, "%d", static_cast<int>(rest));
          result = report_c(WUCPEUNIQ, w == 2 ? 234 : 235, __LINE__, "spaces don't fit into rest", "F39", d, -1);
        } else {
          for (; r.out < out_end; r.out += w) std::memcpy(r.out, cv->out_blank, static_cast<size_t>(w));
        }
      }
    }
  }
  g_out_start = outer_out_start;
  if (cv->input_mode != 2) cv->state &= ~(15u << 10);
  long consumed = r.in - r.in_start, produced = r.out - r.out_start;
  wucpmc_proc_stats.bytes_in += consumed;
  wucpmc_proc_stats.bytes_out += produced;
  *in += consumed;
  *out = r.out;
  return result;
}

void wucpc_set_quick_paths(bool on) {
  g_quick_paths = on;
}

int wucpc__rule_convert(WucpConverter* cv, const char** in, const char* in_end, char** out, char* out_end, int* code) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*in);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(in_end);
  Run r{cv, p, p, e, *out, *out, out_end, 0, static_cast<long>(e - p), static_cast<long>(out_end - *out)};
  r.rule_mode = true;
  int nominal = cv->in_unit > 0 ? cv->in_unit : 1;
  int status = 0;
  while (r.in < r.in_end) {
    Stop s = tab_char(r, cv->method, static_cast<int32_t>(cv->in_table), nominal);
    if (s == kGo) continue;
    if (s == kFull) {
      status = 1;
    } else if (s == kFail) {
      status = r.rule_status ? r.rule_status : 3;
      if (status == 3 && code) *code = r.result;
    }
    break;
  }
  *in = reinterpret_cast<const char*>(r.in);
  *out = r.out;
  return status;
}
