// The conversion methods besides the table method: multibyte conversion and
// reading, the 16-bit internal code page, UTF-16 read unit by unit, the
// direct Unicode codecs and the byte methods.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wucpc.h"
#include "wucpcint.h"
#include "wucpf1.h"
#include "wucpjis.h"
#include "wucpml.h"
#include "wucpuni.h"

namespace wucpc_detail {

// ------------------------------------------------- multibyte methods
enum MbAction { kTable, kCopy, kArith, kGof, kFirst, kPair, kKatakana, kNotImpl, kCopy6, kEucSjis1 };

// Accepts a lead byte 0x81..0x9F with a trail byte 0x40..0xFC other than 0x7F. mb_double and
// mb_choose share this test, so that the mixed kinds 30, 34, 35, 36 and 39 split off the same
// Shift-JIS pairs in both places.
bool sjis_l1(unsigned b0, unsigned b1) {
  return b0 >= 0x81 && b0 <= 0x9F && ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFC));
}

// A last byte that cannot stand alone for the kind.
bool mb_cut_byte(int kind, unsigned b) {
  // mbconv_method asks this only when exactly one byte is left, so true means a character cut by
  // the end of the input. A kind without a case answers false, and its last byte goes to the table
  // path.
  switch (kind) {
    case 1:
      return b == 0x8E || b >= 0xA1;
    case 3:
      return (b >= 0x81 && b <= 0x9F) || b >= 0xE0;
    case 4:
    case 5:
    case 7:
    case 8:
    case 39:
      return b >= 0x81;
    case 6:
      return b >= 0xA0;
    case 25:
      return b >= 0xA1;
    case 30:
      return b >= 0x81 && b <= 0x9F;
    case 34:
    case 36:
      return (b >= 0x81 && b <= 0x9F) || b >= 0xA0;
    case 35:
      return (b >= 0x81 && b <= 0x9F) || b >= 0xA1;
    default:
      return false;
  }
}

// The double-byte test of the kind.
bool mb_double(int kind, unsigned b0, unsigned b1) {
  // Needs two readable bytes. For kind 3 the leads 0xA0..0xDF are left out because they stand
  // alone there: 0xB1 0x41 is no pair, so mbconv_method sends 0xB1 to the table path and looks at
  // 0x41 in the next round.
  switch (kind) {
    case 1:
      return (b0 == 0x8E || b0 >= 0xA1) && b1 >= 0xA1 && b1 <= 0xFE;
    case 3:
      return ((b0 >= 0x81 && b0 <= 0x9F) || b0 >= 0xE0) && b1 >= 0x40 && b1 != 0x7F;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      return b0 >= 0x81 && b1 >= 0x40;
    case 25:
      return b0 >= 0xA1 && b1 >= 0xA1;
    case 30:
      return sjis_l1(b0, b1);
    case 34:
      return sjis_l1(b0, b1) || (b0 >= 0xA0 && b1 >= 0x40);
    case 35:
      return sjis_l1(b0, b1) || (b0 >= 0xA1 && b1 >= 0xA1);
    case 36:
    case 39:
      return sjis_l1(b0, b1) || (b0 >= 0x81 && b1 >= 0x40);
    default:
      return false;
  }
}

// The answer of mb_choose. The defaults mean the table path, which is what an input kind without a
// case gets.
struct MbChoice {
  MbAction action = kTable;
  char letter = 0;            // GOF source letter ('E', 'J', ...)
  const char* msg = nullptr;  // not-impl report
  const char* d1 = nullptr;
};

// Several kinds share a letter, so the letter does not lead back to one kind: 3 and 30 both give
// 'J'. Zero means that the kind has no letter, and mb_choose then takes kPair instead of kGof.
char gof_letter_of(int kind) {
  switch (kind) {
    case 1:
      return 'E';
    case 3:
    case 30:
      return 'J';
    case 4:
    case 34:
      return 'M';
    case 5:
    case 25:
    case 35:
      return 'C';
    case 6:
    case 36:
      return 'K';
    case 7:
    case 8:
      return 'H';
    default:
      return 0;
  }
}

// The action of mbconv_tab for a double-byte character of input kind w
// toward output kind v (lang: the language-dependent kind).
MbChoice mb_choose(int w, int v, int lang, unsigned b0, unsigned b1) {
  // Only decides and touches neither input nor output. The result depends on the two kinds and,
  // for some pairs, on the bytes, since the same bytes can be copied toward one kind and mean
  // something else in another.
  MbChoice c;
  bool gof = v == 20 || v == 21;
  auto any = [v](std::initializer_list<int> ks) {
    for (int k : ks)
      if (k == v) return true;
    return false;
  };
  // Shared by kind 30 and by the mixed kinds once sjis_l1 has accepted the pair. The listed target
  // kinds all take such a pair unchanged, so a copy is enough, while kinds 1 and 2 need the bytes
  // recomputed.
  auto level1 = [&]() {
    if (v == 1)
      c.action = kArith;
    else if (v == 2)
      c.action = kArith;
    else if (any({3, 30, 34, 35, 36, 39}))
      c.action = kCopy;
    else if (gof) {
      c.action = kGof;
      c.letter = 'J';
    } else
      c.action = kPair;
  };
  switch (w) {
    case 1:
      // Toward the mixed kinds only leads 0xA1..0xD0 are recomputed. 0xD0 is row 48, whose
      // Shift-JIS lead is 0x98, still inside the range 0x81..0x9F that sjis_l1 accepts. Other
      // leads, such as 0x8E, fall to kFirst.
      if (v == 1)
        c.action = kCopy;
      else if (v == 2 || v == 3 || v == 19)
        c.action = kArith;
      else if (any({30, 34, 35, 36, 39}))
        c.action = (b0 >= 0xA1 && b0 <= 0xD0) ? kEucSjis1 : kFirst;
      else if (gof) {
        c.action = kGof;
        c.letter = 'E';
      } else {
        c.action = kNotImpl;
        c.msg = "from EUC to .. (not impl)";
        c.d1 = "EUC ";
      }
      break;
    case 2:
      // JIS input is decided by the kinds alone. The bytes passed in may belong to an escape
      // sequence and are not looked at.
      if (v == 1 || v == 3 || v == 39 || any({30, 34, 35, 36}))
        c.action = kArith;
      else {
        c.action = kNotImpl;
        c.msg = "from JIS to non SJIS (not impl)";
        c.d1 = "JIS ";
      }
      break;
    case 3:
      // Kind 3 also has pairs with leads from 0xE0 up. The mixed kinds would read those as
      // characters of their own, so only pairs that pass sjis_l1 are copied there.
      if (v == 1 || v == 2)
        c.action = kArith;
      else if (v == 3 || v == 39)
        c.action = kCopy;
      else if (any({30, 34, 35, 36}))
        c.action = sjis_l1(b0, b1) ? kCopy : kPair;
      else if (gof) {
        c.action = kGof;
        c.letter = 'J';
      } else
        c.action = kFirst;
      break;
    case 4:
      // Leads below 0xA0 are not copied to 34 or 39, because 0x81 0x40, for instance, would be
      // read back there as a Shift-JIS pair.
      if (v == 4)
        c.action = kCopy;
      else if (v == 34 || v == 39)
        c.action = b0 >= 0xA0 ? kCopy : kFirst;
      else if (gof) {
        c.action = kGof;
        c.letter = 'M';
      } else
        c.action = kFirst;
      break;
    case 5:
      // The mixed targets take only pairs with both bytes from 0xA1 up. This keeps the copy clear
      // of the Shift-JIS leads 0x81..0x9F.
      if (v == 5)
        c.action = kCopy;
      else if (any({25, 35, 39}))
        c.action = (b0 >= 0xA1 && b1 >= 0xA1) ? kCopy : kFirst;
      else if (gof) {
        c.action = kGof;
        c.letter = 'C';
      } else
        c.action = kFirst;
      break;
    case 6:
      if (any({6, 36, 39}))
        c.action = kCopy;
      else if (gof) {
        c.action = kGof;
        c.letter = 'K';
      } else
        c.action = kFirst;
      break;
    case 7:
    case 8:
      if (v == 4 || v == 7)
        c.action = kCopy;
      else if (gof) {
        c.action = kGof;
        c.letter = 'H';
      } else
        c.action = kFirst;
      break;
    case 25:
      if (any({5, 25, 35, 39}))
        c.action = kCopy;
      else if (gof) {
        c.action = kGof;
        c.letter = 'C';
      } else
        c.action = kFirst;
      break;
    case 30:
      level1();
      break;
    case 34:
    case 35:
    case 36:
    case 39:
      // This test has to come first: in the mixed kinds a Shift-JIS pair is treated as in kind 30,
      // whatever the kind's own language. Below it, only the kind's own double-byte characters
      // remain.
      if (sjis_l1(b0, b1)) {
        level1();
        break;
      }
      if (v == 3) {
        // Kind 3 reads leads 0xA1..0xDF as single characters, so a copied 0xB0 0xA1 would turn
        // into two of them; that pair gets kKatakana. From kind 39, 0xE0 0x40 is a valid kind 3
        // pair and is copied.
        if (w == 39 && !(b0 >= 0xA0 && b0 <= 0xDF) && b1 != 0x7F)
          c.action = kCopy;
        else if (b0 >= 0xA1 && b0 <= 0xDF)
          c.action = kKatakana;
        else if (w == 35 && b0 <= 0xDF)
          c.action = kKatakana;
        else
          c.action = kPair;
      } else if (gof) {
        if (w != 39) {
          c.letter = gof_letter_of(w);
        } else {
          // Kind 39 mixes languages, so its letter comes from the language-dependent kind of the
          // converter and not from the input kind.
          switch (lang) {
            case 3:
              c.letter = 'J';
              break;
            case 4:
            case 34:
              c.letter = 'M';
              break;
            case 5:
            case 25:
            case 35:
              c.letter = 'C';
              break;
            case 6:
            case 36:
              c.letter = 'K';
              break;
            case 7:
              c.letter = 'H';
              break;
            default:
              c.letter = 0;
              break;
          }
        }
        // Without a letter no escape form can be built, and the pair is left to the copy setting
        // or the table path.
        c.action = c.letter ? kGof : kPair;
      } else if (w == 34) {
        c.action = any({4, 7, 8, 34, 39}) ? kCopy : kPair;
      } else if (w == 35) {
        c.action = any({5, 25, 35, 39}) ? kCopy : kPair;
      } else if (w == 36) {
        c.action = any({6, 36, 39}) ? kCopy : kPair;
      } else {  // 39
        // Toward 34 and 35 a pair is copied only where its bytes also pass that kind's own range
        // in mb_double. Otherwise the reader of the output would split it differently.
        if (v == 4 || v == 34)
          c.action = b0 >= 0xA0 ? kCopy : kPair;
        else if (any({5, 25, 35}))
          c.action = (b0 >= 0xA1 && b1 >= 0xA1) ? kCopy : kPair;
        else if (any({6, 36, 39}))
          c.action = kCopy;
        else
          c.action = kPair;
      }
      break;
    default:
      break;
  }
  return c;
}

// The six bytes of the escape form of a double-byte character.
void gof_form(bool ebcdic, char letter, unsigned b0, unsigned b1, unsigned char out[6]) {
  // The form is an introducer, the letter and four upper-case hex digits. Letter 'J' with 0x88
  // 0x9F gives "^J889F" in ASCII, and 5F D1 F8 F8 F9 C6 in EBCDIC, where the digits lie at
  // 0xF0..0xF9 and A to F at 0xC1..0xC6.
  static const char hex[] = "0123456789ABCDEF";
  auto e_digit = [](int d) -> unsigned char { return static_cast<unsigned char>(d < 10 ? 0xF0 + d : 0xC1 + d - 10); };
  auto e_letter = [](char l) -> unsigned char {
    switch (l) {
      case 'E':
        return 0xC5;
      case 'J':
        return 0xD1;
      case 'M':
        return 0xD4;
      case 'C':
        return 0xC3;
      case 'K':
        return 0xD2;
      case 'H':
        return 0xC8;
      default:
        // 0x40 is the EBCDIC blank. The letters that mb_choose sets all have a case above.
        return 0x40;
    }
  };
  int d[4] = {static_cast<int>(b0 >> 4), static_cast<int>(b0 & 15), static_cast<int>(b1 >> 4),
              static_cast<int>(b1 & 15)};
  out[0] = ebcdic ? 0x5F : '^';
  out[1] = ebcdic ? e_letter(letter) : static_cast<unsigned char>(letter);
  for (int i = 0; i < 4; ++i) out[2 + i] = ebcdic ? e_digit(d[i]) : static_cast<unsigned char>(hex[d[i]]);
}

// A report of mbconv_tab whose answer decides: 2048 the table path (kGo with
// *table set), 0 the character is passed over, else the call ends.
Stop mb_report(Run& r, int code, const char* key, const char* msg, const char* d1, bool* table, int len) {
  // kGo has two meanings here, so the caller must look at *table afterwards: set, the character
  // still has to be converted; not set, the input has already moved on by len and nothing was
  // written for it.
  int answer =
      wucp_report(code, 'C', wucpc_id, 66, __LINE__, msg, key, d1, d1 ? -1 : 0, d1 ? "... " : nullptr, d1 ? -1 : 0);
  if (answer == WUCPENOCONV) {
    *table = true;
    return kGo;
  }
  if (answer == 0) {
    r.in += len;
    return kGo;
  }
  return fail_with(r, answer);
}

// Byte arithmetic of one character (or, for JIS input and JIS output runs,
// of the rest of the input).
using ArithFn = int (*)(unsigned char*, int*, const unsigned char*, int*);

// The conversion routines take the available lengths in in_len and out_len and give back the
// lengths used, which then move r.in and r.out. Kind 2 input and the runs toward kind 2 get the
// rest of the input at once, other cases get one pair.
Stop mb_arith(Run& r, int w, int v, bool* table) {
  WucpConverter* cv = r.cv;
  const unsigned char* ch = r.in;
  int in_len = static_cast<int>(r.in_end - ch);
  int out_len = static_cast<int>(r.out_end - r.out);
  unsigned char* o = reinterpret_cast<unsigned char*>(r.out);
  int rc;
  const char* target = cv->out_variant_active ? cv->out_variant_cp : cv->target_cp;
  if (w == 2) {
    // The reader starts in the shift state the converter carries, and
    // leaves its own there (kept across calls in input mode 2).
    bool dbl = ((cv->state >> 10) & 15u) != 0;
    // Bits 10 to 13 of the state hold the shift state. Any nonzero value counts as double-byte on
    // the way in; on the way out the four bits are cleared and only bit 10 is set, so the other
    // bits of the state survive.
    rc = wucp_jis_read(o, &out_len, ch, &in_len, v == 1 ? 2 : ((v == 3 || v == 39) ? 0 : 1), &dbl, cv->input_mode == 2);
    cv->state = (cv->state & ~(15u << 10)) | (dbl ? 1u << 10 : 0u);
  } else if (v == 2 && w != 1) {
    rc = (w == 3 ? wucp_sjis_run_to_jis : wucp_sjis1_run_to_jis)(o, &out_len, ch, &in_len, target);
  } else {
    // Limits the routine to a single pair, because the next character may need a different action
    // from mb_choose.
    in_len = 2;
    ArithFn fn =
        w == 1 ? (v == 2 ? wucp_euc_to_jis : wucp_euc_to_sjis) : (w == 3 ? wucp_sjis_to_euc : wucp_sjis1_to_euc);
    rc = fn(o, &out_len, ch, &in_len);
  }
  if (rc) {
    if (w == 2) {
      // The JIS readers stop between characters: keep what they did.
      r.in += in_len;
      r.out += out_len;
    }
    // A hook that lets the conversion go on passes over the character.
    return mb_report(r, WUCPETOOLONG, "F42", "char code too long", nullptr, table, w == 2 ? 1 : 2);
  }
  r.in += in_len;
  r.out += out_len;
  if (w == 2 && r.in < r.in_end) return cut_off(r, r.in);  // a pair or sequence cut by the end
  return kGo;
}

// One round handles one character, or for JIS input the whole rest. A direct action moves r.in and
// starts the next round; whatever has no direct action sets table and falls through to tab_char at
// the end of the loop. Method 42 differs only in what start_table is told about shift states.
Stop mbconv_method(Run& r, int m) {
  WucpConverter* cv = r.cv;
  bool shift_states = m == 42;
  while (r.in < r.in_end) {
    const unsigned char* ch = r.in;
    long left = r.in_end - ch;
    // The zero in b1 is a filler for a last single byte. mb_double is not asked in that case, so
    // it is never taken for a trail byte.
    unsigned b0 = ch[0], b1 = left > 1 ? ch[1] : 0;
    int w = cv->in_kind, v = cv->out_kind;
    bool table = false;
    int nominal = cv->in_unit > 0 ? cv->in_unit : 1;
    // Kind 19 is read as the partner kind except for control characters below 0x20. Only the local
    // w changes; cv->in_kind stays 19 and is tested again below.
    if (w == 19) {
      if (b0 < 0x20)
        table = true;
      else
        w = cv->partner_kind;
    }
    if (!table) {
      bool gof_in = w == 20 || w == 21;
      unsigned intro = w == 20 ? '^' : 0x5F;
      if (w == 2) {
        // JIS input: the rest of the input goes to one routine.
        MbChoice c = mb_choose(w, v, cv->lang_kind, b0, b1);
        Stop s =
            c.action == kArith ? mb_arith(r, w, v, &table) : mb_report(r, WUCPENOCONV, "F2K", c.msg, c.d1, &table, 1);
        if (s != kGo) return s;
        if (!table) continue;
      } else if (gof_in) {
        // The length test has to come before the six bytes are copied or passed over. Bytes other
        // than the introducer are single characters and go to the table path.
        if (b0 == intro && left < 6) return cut_off(r, ch);
        if (b0 == intro) {
          // The same escape kind on both sides needs no decoding, so the letter and the digits are
          // copied without a check.
          if (v == w) {
            Stop s = copy_bytes(r, ch, 6);
            if (s != kGo) return s;
            r.in = ch + 6;
            continue;
          }
          Stop s =
              mb_report(r, WUCPENOCONV, "F2K", w == 20 ? "from GOF_A to .. (not impl)" : "from GOF_E to .. (not impl)",
                        w == 20 ? "GOFa" : "GOFe", &table, 6);
          if (s != kGo) return s;
          if (!table) continue;
        } else {
          table = true;
        }
      } else if (left == 1 && mb_cut_byte(w, b0)) {
        // Must be asked before the pair test, which needs a second byte. Holding the byte back as
        // a cut character keeps half a pair from being converted alone.
        return cut_off(r, ch);
      } else if (left >= 2 && mb_double(w, b0, b1)) {
        MbChoice c = mb_choose(w, v, cv->lang_kind, b0, b1);
        // Either the converter's own flag or the process-wide setting is enough to copy the bytes
        // of a character that has no direct conversion.
        bool copy_first = cv->one_copy || g_mbc_copy == 1;
        // For kind 19 input the pair stays together: it is copied or looked up as two bytes,
        // instead of having its first byte replaced alone.
        if (cv->in_kind == 19 && c.action == kKatakana) c.action = kPair;
        Stop s = kGo;
        switch (c.action) {
          case kCopy:
            s = copy_bytes(r, ch, 2);
            if (s == kGo) r.in = ch + 2;
            break;
          case kEucSjis1:
            s = copy_bytes(r, ch, 2);
            if (s == kGo) {
              // The pair is rewritten in the output, so the input stays untouched. After the copy
              // r.out stands behind it, which makes r.out - 2 and r.out - 1 its two bytes.
              wucp_euc_pair_to_sjis1(reinterpret_cast<unsigned char*>(r.out - 2),
                                     reinterpret_cast<unsigned char*>(r.out - 1));
              r.in = ch + 2;
            }
            break;
          case kArith:
            s = mb_arith(r, w, v, &table);
            break;
          case kGof: {
            unsigned char g[6];
            gof_form(v == 21, c.letter, b0, b1, g);
            s = copy_bytes(r, g, 6);
            if (s == kGo) r.in = ch + 2;
            break;
          }
          case kFirst:
            // Only the first byte is used up, whether copied or looked up. The second byte starts
            // the next round and may there become the lead of another pair.
            if (copy_first) {
              s = copy_bytes(r, ch, 1);
              if (s == kGo) r.in = ch + 1;
            } else {
              table = true;
            }
            break;
          case kPair:
            if (copy_first) {
              s = copy_bytes(r, ch, 2);
              if (s == kGo) r.in = ch + 2;
            } else {
              table = true;
              // Tells tab_char that the character is two bytes wide. Under kFirst the width stays
              // that of the input unit.
              nominal = 2;
            }
            break;
          case kKatakana:
            // Substitution goes before the copy flag, and both use up one byte only. With 0xB0
            // 0xA1 from kind 34 to kind 3, 0xB0 gives one substitute and 0xA1 is then tested
            // together with the byte that follows it.
            if (cv->subst) {
              s = write_subst(r, 1);
              if (s == kGo) {
                ++cv->subst_count;
                r.in = ch + 1;
              }
            } else if (cv->one_copy) {
              s = copy_bytes(r, ch, 1);
              if (s == kGo) {
                ++cv->subst_count;
                r.in = ch + 1;
              }
            } else {
              // r.in is moved ahead before the call, so that the conversion goes on behind this
              // byte if broken answers kGo. The byte itself is passed as ch.
              r.in = ch + 1;
              s = broken(r, ch, 1, 1, m);
            }
            break;
          case kNotImpl:
            if (copy_first) {
              s = copy_bytes(r, ch, 2);
              if (s == kGo) r.in = ch + 2;
            } else {
              s = mb_report(r, WUCPENOCONV, "F2K", c.msg, c.d1, &table, 2);
            }
            break;
          default:
            table = true;
            break;
        }
        if (s != kGo) {
          // A full output means that the character was not converted, so it is given back and can
          // be read again with new room. Other stops leave r.in where the action put it.
          if (s == kFull) r.in = ch;
          return s;
        }
        if (!table) continue;
      } else {
        table = true;
      }
    }
    r.in = ch;
    int32_t start = 0;
    // The start table is fetched again for each character that takes this path; it is not carried
    // from round to round.
    Stop s = start_table(r, &start, shift_states);
    if (s != kGo) return s;
    s = tab_char(r, m, start, nominal);
    if (s != kGo) return s;
  }
  return kDone;
}

// 16-bit internal character numbers, high byte first.
Stop mbs16_char(Run& r, const unsigned char* ch, uint32_t number) {
  // Works on a copy of r.out, so the output position moves only on success. Callers have already
  // advanced r.in, therefore a failure puts it back to ch, and after kFull the same character is
  // read again.
  char* o = r.out;
  int rc = wucpCConvertQovChar(r.cv, &o, r.out_end, number);
  if (rc == 0) {
    r.out = o;
    return kGo;
  }
  r.in = ch;
  if (rc == WUCPETOOLONG) return kFull;
  return fail_with(r, rc);
}

// Reads pairs of bytes: 0x12 0x34 is the number 0x1234. A single byte at the end is treated as a
// cut character.
Stop mbs16_method(Run& r) {
  while (r.in < r.in_end) {
    const unsigned char* ch = r.in;
    if (r.in_end - ch < 2) return cut_off(r, ch);
    r.in = ch + 2;
    Stop s = mbs16_char(r, ch, static_cast<uint32_t>(ch[0] << 8 | ch[1]));
    if (s != kGo) return s;
  }
  return kDone;
}

// Gives -1 at the first byte that is no digit, which keeps a bad form apart from the valid number
// 0. The callers pass three or four digits, so the value stays at or below 9999.
int decimal(const unsigned char* p, int n, bool ebcdic) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    int d = ebcdic ? p[i] - 0xF0 : p[i] - '0';
    if (d < 0 || d > 9) return -1;
    v = v * 10 + d;
  }
  return v;
}

// Accepts digits and both cases of A to F, and gives -1 for other bytes. In EBCDIC the small
// letters lie at 0x81..0x86, below the capitals.
int hex_nibble(unsigned char c, bool ebcdic) {
  if (ebcdic) {
    if (c >= 0xF0 && c <= 0xF9) return c - 0xF0;
    if (c >= 0xC1 && c <= 0xC6) return c - 0xC1 + 10;
    if (c >= 0x81 && c <= 0x86) return c - 0x81 + 10;
    return -1;
  }
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The kind a GOF letter names (ASCII letters; EBCDIC letters mapped first).
int gof_kind_of_letter(unsigned char l, bool ebcdic) {
  // EBCDIC letters of either case are first mapped to ASCII capitals to share the second switch.
  // Other bytes are refused at once; otherwise the byte 0x45, no letter in EBCDIC, would pass as
  // an ASCII 'E'.
  if (ebcdic) {
    switch (l) {
      case 0xC5:
      case 0x85:
        l = 'E';
        break;
      case 0xD1:
      case 0x91:
        l = 'J';
        break;
      case 0xD4:
      case 0x94:
        l = 'M';
        break;
      case 0xC3:
      case 0x83:
        l = 'C';
        break;
      case 0xD2:
      case 0x92:
        l = 'K';
        break;
      case 0xC8:
      case 0x88:
        l = 'H';
        break;
      default:
        return -1;
    }
  }
  // Only one kind is given per letter: 'M' leads to 4 even if the form was written from kind 34.
  switch (l) {
    case 'E':
    case 'e':
      return 1;
    case 'J':
    case 'j':
      return 3;
    case 'M':
    case 'm':
      return 4;
    case 'C':
    case 'c':
      return 5;
    case 'K':
    case 'k':
      return 6;
    case 'H':
    case 'h':
      return 7;
    default:
      return -1;
  }
}

// Splits the input by in_kind but interprets longer characters by lang_kind. Single bytes go
// through the table, double-byte characters become 16-bit numbers for mbs16_char, and UTF-16 and
// the escape forms are decoded here.
Stop mbget_method(Run& r, int m) {
  WucpConverter* cv = r.cv;
  while (r.in < r.in_end) {
    const unsigned char* ch = r.in;
    int left = static_cast<int>(r.in_end - ch);
    int L = wucpf1_char_length(ch, left, cv->in_kind);
    if (L < 1) {
      char d1[64], d2[64];
      wucpc__hex_dump(d1, sizeof d1, ch, left);
      // The first field is the offset of the bad character from the start of the input. The
      // precision .4 stops the read after four bytes, so the code page names need no terminating
      // zero.
      std::snprintf(d2, sizeof d2, "&%d&%-4.4s&%-4.4s&", static_cast<int>(ch - r.in_start), cv->source_cp,
                    cv->target_cp);
      return fail_with(r, report_c(WUCPEUNIQ, 65, __LINE__, "input character broken", "F40", d1, -1, d2, -1));
    }
    // Has to come before the bytes of the character are read. Past this point L bytes are
    // available, so ch[1] may be read once L is above 1.
    if (left < L) return cut_off(r, ch);
    if (L == 1) {
      // tab_char moves r.in itself, which is why the loop goes on without adding L.
      Stop s = tab_char(r, m, static_cast<int32_t>(cv->in_table), 1);
      if (s != kGo) return s;
      continue;
    }
    int k = cv->lang_kind;
    switch (k) {
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 25:
      case 30:
      case 34:
      case 35:
      case 36: {
        // The length routine only gave a length. The bytes must still form a pair of the language
        // kind, or the character is reported and r.in stays on it.
        if (!mb_double(k, ch[0], ch[1])) {
          r.in = ch;
          return fail_with(r, not_convertible_report(r, ch, L));
        }
        r.in = ch + L;
        Stop s = mbs16_char(r, ch, static_cast<uint32_t>(ch[0] << 8 | ch[1]));
        if (s != kGo) return s;
        continue;
      }
      case 13:
      case 16: {
        bool be = k == 13;
        auto unit = [be](const unsigned char* p) -> uint32_t { return be ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); };
        uint32_t u = unit(ch), c = 0;
        int used = 0;
        // A high surrogate with a matching low one becomes one code point: D83D DE00 gives 0x10000
        // + 0x3D * 0x400 + 0x200 = 0x1F600. If the second unit does not match, used stays 0 and
        // the first unit goes to the table path alone.
        if (u >= 0xD800 && u <= 0xDBFF && L >= 4) {
          uint32_t low = unit(ch + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + (u - 0xD800) * 0x400 + (low - 0xDC00);
            used = 4;
          }
        } else if (u == 0xF8FD && L >= 6) {
          uint32_t u1 = unit(ch + 2), u2 = unit(ch + 4);
          // Both units must be below 0x100 because each is narrowed to one char. A result of 0
          // means that the two name no character, and the first unit is then handled like an
          // ordinary one.
          uint32_t n =
              (u1 < 0x100 && u2 < 0x100) ? wucpc__pseudo_char_number(static_cast<char>(u1), static_cast<char>(u2)) : 0;
          if (n) {
            c = n;
            used = 6;
          }
        }
        if (!used) {
          Stop s = tab_char(r, m, static_cast<int32_t>(cv->in_table), 2);
          if (s != kGo) return s;
          continue;
        }
        // The refresh comes before the conversion that relies on the converter's tables. r.in is
        // moved only after the write has succeeded, so a full output or an error leaves it on the
        // character.
        int rc = wucpCRefresh(cv);
        if (rc) return fail_with(r, rc);
        char* o = r.out;
        rc = wucpCConvertChar(cv, &o, r.out_end, c);
        if (rc == WUCPETOOLONG) return kFull;
        if (rc) return fail_with(r, rc);
        r.out = o;
        r.in = ch + used;
        continue;
      }
      case 20:
      case 21: {
        bool e = k == 21;
        unsigned char hash = e ? 0x7B : '#', at = e ? 0xB5 : '@', intro = e ? 0x5F : '^';
        // Two decimal forms name a 16-bit number: "#065" gives 65 and "@1234" gives 1234. A wrong
        // digit or another length leaves -1, and the character is then tried as the hex form.
        int number = -1;
        if (ch[0] == hash && L == 4)
          number = decimal(ch + 1, 3, e);
        else if (ch[0] == at && L == 5)
          number = decimal(ch + 1, 4, e);
        if (number >= 0) {
          r.in = ch + L;
          Stop s = mbs16_char(r, ch, static_cast<uint32_t>(number));
          if (s != kGo) return s;
          continue;
        }
        if (ch[0] == intro && L == 6) {
          int kind = gof_kind_of_letter(ch[1], e);
          int n[4];
          bool ok = kind >= 0;
          // Stops at the first wrong digit and leaves the later n[i] unset, so n may be read only
          // while ok holds.
          for (int i = 0; i < 4 && ok; ++i) ok = (n[i] = hex_nibble(ch[2 + i], e)) >= 0;
          r.in = ch + 6;
          // The bytes can be written as they stand only if the letter names exactly the output
          // kind. "^J889F" writes 88 9F for kind 3, but has no equivalent for kind 30, since 'J'
          // stands for 3.
          if (ok && kind == cv->out_kind) {
            unsigned char b[2] = {static_cast<unsigned char>(n[0] << 4 | n[1]),
                                  static_cast<unsigned char>(n[2] << 4 | n[3])};
            Stop s = copy_bytes(r, b, 2);
            if (s != kGo) {
              r.in = ch;
              return s;
            }
            continue;
          }
          // Another kind, or a wrong digit: a character without an
          // equivalent here.
          Stop s = no_equivalent(r, ch, m);
          if (s != kGo) return s;
          continue;
        }
        r.in = ch;
        return fail_with(r, not_convertible_report(r, ch, L));
      }
      default:
        // A character of two or more bytes under a language kind without a case ends the process
        // here instead of returning a code, so a new kind needs its case above before such input
        // can reach this method.
        std::fprintf(stderr, "wucpc: multi-byte problem. Line %d\n", __LINE__);
        std::fprintf(stderr, "wucpc: ccci_langu_dep_in_major = %d\n", k);
        std::fflush(stderr);
        std::abort();
    }
  }
  return kDone;
}

// Unicode codec methods. The codecs work on whole units; the units pass
// through an aligned area of the call's own frame, so neither side needs
// any particular alignment.
constexpr int kChunk = 2048;

using Enc16Fn = int (*)(const uint16_t**, const uint16_t*, unsigned char**, unsigned char*);
using Enc32Fn = int (*)(const uint32_t**, const uint32_t*, unsigned char**, unsigned char*);
using Dec16Fn = int (*)(const unsigned char**, const unsigned char*, uint16_t**, uint16_t*, const uint32_t*, int*);
using Dec32Fn = int (*)(const unsigned char**, const unsigned char*, uint32_t**, uint32_t*, const uint32_t*, int*);

const char* codec_message(int m) {
  switch (m) {
    case 13:
    case 14:
      return "other error in UCS-2 to UTF-8 conversion";
    case 15:
    case 16:
      return "other error in UTF-8 to UCS-2 conversion";
    case 17:
    case 18:
      return "other error in UCS-4 to UTF-8 conversion";
    case 19:
    case 20:
      return "other error in UTF-8 to UCS-4 conversion";
    case 21:
    case 22:
      return "other error in UTF-16 to UTF-8 conversion";
    default:
      return "other error in UTF-8 to UTF-16 conversion";
  }
}

template <typename Unit, typename Fn>
Stop encode_method(Run& r, Fn fn, int m) {
  // Copies the input in pieces of at most 2048 units into tmp, lets the codec write straight to
  // the output, and then moves r.in by the units the codec took.
  constexpr int unit = sizeof(Unit);
  Unit tmp[kChunk];
  for (;;) {
    long avail = (r.in_end - r.in) / unit;
    if (avail == 0) break;
    long n = avail < kChunk ? avail : kChunk;
    std::memcpy(tmp, r.in, static_cast<size_t>(n * unit));
    const Unit* ip = tmp;
    unsigned char* op = reinterpret_cast<unsigned char*>(r.out);
    int rc = fn(&ip, tmp + n, &op, reinterpret_cast<unsigned char*>(r.out_end));
    // Both positions are updated before rc is looked at, because the branches below expect r.in on
    // the unit that stopped the codec.
    r.in += (ip - tmp) * unit;
    r.out = reinterpret_cast<char*>(op);
    if (rc == 0) continue;
    // 512 stands for a pair cut by the end of the piece. With 2049 units left and a high surrogate
    // at index 2047, the first piece takes 2047 units and the next one starts at the pair. If no
    // units follow the piece, the input itself is cut.
    if (rc == 512) {
      if (avail > n) continue;  // the pair goes on in the next piece
      return cut_off(r, r.in);
    }
    if (rc == WUCPETOOLONG) return kFull;
    if (rc == WUCPENOCONV) {
      if (!r.cv->subst) return fail_with(r, not_convertible_report(r, r.in, unit));
      // One unit gives one substitute, and the codec is then started again behind it. r.in stays
      // on the unit if the substitute does not fit.
      Stop s = write_subst(r, 1);
      if (s != kGo) return s;
      ++r.cv->subst_count;
      r.in += unit;
      continue;
    }
    return fail_with(r, wucp_report(rc, 'C', wucpc_id, 90, __LINE__, codec_message(m), nullptr));
  }
  // Bytes are left over when the input is not a multiple of the unit size. They are handled as a
  // cut character once the whole units before them are converted.
  if (r.in < r.in_end) return cut_off(r, r.in);
  return kDone;
}

template <typename Unit, typename Fn>
Stop decode_method(Run& r, Fn fn, int m) {
  // The reverse of encode_method: the input is read in place and the output goes through tmp. The
  // pieces are therefore measured by the output room and not by the input.
  constexpr int unit = sizeof(Unit);
  Unit tmp[kChunk];
  const uint32_t repl = static_cast<uint32_t>(r.cv->subst_char);
  while (r.in < r.in_end) {
    long room = (r.out_end - r.out) / unit;
    // Room is counted in whole units, so a single free byte is no room for a 16-bit unit.
    if (room == 0) return kFull;
    long n = room < kChunk ? room : kChunk;
    const unsigned char* ip = r.in;
    Unit* op = tmp;
    int count = 0;
    // The null pointer tells the codec that no substitution is wanted. With substitution the codec
    // replaces characters itself and only their number comes back, so nothing is written for them
    // here.
    int rc = fn(&ip, r.in_end, &op, tmp + n, r.cv->subst ? &repl : nullptr, &count);
    r.cv->subst_count += count;
    long produced = op - tmp;
    // What the codec produced is handed over before rc is looked at, so the output in front of a
    // faulty or cut sequence is kept.
    std::memcpy(r.out, tmp, static_cast<size_t>(produced * unit));
    r.out += produced * unit;
    r.in = ip;
    if (rc == 0) return kDone;
    if (rc == WUCPETOOLONG) {
      // The codec cannot tell a full tmp from a full output. With 5000 units of room the first
      // piece ends at 2048 and the loop goes on; only when n covered all the room is the output
      // really full.
      if (room > n) continue;
      return kFull;
    }
    if (rc == 512) return cut_off(r, r.in);
    if (rc == WUCPENOCONV) return fail_with(r, not_convertible_report(r, r.in, 1));
    return fail_with(r, wucp_report(rc, 'C', wucpc_id, 91, __LINE__, codec_message(m), nullptr));
  }
  return kDone;
}

// ctrl_in chooses between two variants of a codec. The unit type must be that of the side that is
// not UTF-8, and the default takes whatever number has no case, so only the Unicode methods may be
// passed in.
Stop unicode_method(Run& r, int m) {
  bool nc = r.cv->ctrl_in == 0;
  switch (m) {
    case 13:
      return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U2_to_U8_nc : wucp_U2_to_U8, m);
    case 14:
      return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U2sw_to_U8_nc : wucp_U2sw_to_U8, m);
    case 17:
      return encode_method<uint32_t, Enc32Fn>(r, nc ? wucp_U4_to_U8_nc : wucp_U4_to_U8, m);
    case 18:
      return encode_method<uint32_t, Enc32Fn>(r, nc ? wucp_U4sw_to_U8_nc : wucp_U4sw_to_U8, m);
    case 21:
      return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U6_to_U8_nc : wucp_U6_to_U8, m);
    case 22:
      return encode_method<uint16_t, Enc16Fn>(r, nc ? wucp_U6sw_to_U8_nc : wucp_U6sw_to_U8, m);
    case 15:
      return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U2_nc : wucp_U8_to_U2, m);
    case 16:
      return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U2sw_nc : wucp_U8_to_U2sw, m);
    case 19:
      return decode_method<uint32_t, Dec32Fn>(r, nc ? wucp_U8_to_U4_nc : wucp_U8_to_U4, m);
    case 20:
      return decode_method<uint32_t, Dec32Fn>(r, nc ? wucp_U8_to_U4sw_nc : wucp_U8_to_U4sw, m);
    case 23:
      return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U6_nc : wucp_U8_to_U6, m);
    default:
      return decode_method<uint16_t, Dec16Fn>(r, nc ? wucp_U8_to_U6sw_nc : wucp_U8_to_U6sw, m);
  }
}

// A unit or sequence of a Unicode form that is no character (a lone
// surrogate, a value beyond U+10FFFF, an ill-formed UTF-8 sequence): a
// character without an equivalent. The 1_copy flag copies its bytes as they
// stand, the only way such units leave these methods unchecked.
Stop ill_formed_unit(Run& r, const unsigned char* ch, int len) {
  // Substitution goes before the copy flag, and with neither set the call fails. The count and
  // r.in change only after a successful write, so a unit met again after a full output is counted
  // once.
  WucpConverter* cv = r.cv;
  Stop s = kGo;
  if (cv->subst)
    s = write_subst(r, 1);
  else if (cv->one_copy)
    s = copy_bytes(r, ch, len);
  else
    return fail_with(r, not_convertible_report(r, ch, len));
  if (s != kGo) return s;
  ++cv->subst_count;
  r.in = ch + len;
  return kGo;
}

// Methods 25 and 26 qualify by number alone. Method 2 also copies other code pages, so it
// qualifies only if the input side is loaded and its kind is 10 to 16.
bool unicode_copy(const WucpConverter* cv, int m) {
  return m == 25 || m == 26 || (m == 2 && cv->in_loaded && cv->in_kind >= 10 && cv->in_kind <= 16);
}

// Copies (2) and byte-order swaps (25, 26) within one Unicode form: every
// character is checked as the codecs check it, so the output is well-formed
// whatever the input holds.
Stop unicode_copy_method(Run& r, int m) {
  // Kind 12 is UTF-8 and goes sequence by sequence. The other kinds go by units of 2 or 4 bytes,
  // where the kind also decides the byte order and whether surrogate pairs are allowed.
  const int k = r.cv->in_kind;
  if (k == 12) {
    while (r.in < r.in_end) {
      uint32_t v = 0;
      int len = 1;
      WucpU8Read got = wucp_u8_read(r.in, r.in_end, 0, &v, &len);
      if (got == WUCP_U8_CUT) return cut_off(r, r.in);
      // The limit is tested here as well, so a well-read sequence with a value beyond U+10FFFF is
      // treated as ill-formed. In both cases len is the number of bytes the reader gave to the
      // sequence.
      if (got == WUCP_U8_CHAR && v <= 0x10FFFF) {
        Stop s = copy_bytes(r, r.in, len);
        if (s != kGo) return s;
        r.in += len;
        continue;
      }
      Stop s = ill_formed_unit(r, r.in, len);
      if (s != kGo) return s;
    }
    return kDone;
  }
  const int unit = (k == 11 || k == 15) ? 4 : 2;
  const bool big = k == 10 || k == 11 || k == 13, utf16 = k == 13 || k == 16, swap = m != 2;
  auto read = [&](const unsigned char* p) -> uint32_t {
    uint32_t v = 0;
    // Puts the unit together from its highest byte, in either order: the little-endian bytes 3D D8
    // are taken as D8, then 3D, and give 0xD83D.
    for (int i = 0; i < unit; ++i) v = v << 8 | p[big ? i : unit - 1 - i];
    return v;
  };
  while (r.in_end - r.in >= unit) {
    const unsigned char* ch = r.in;
    uint32_t u = read(ch);
    int len = unit;
    // Refuses surrogates in general; only the UTF-16 kinds can turn ok back on below, for a
    // complete pair. A low surrogate without a high one before it stays refused.
    bool ok = u < 0xD800 || (u > 0xDFFF && u <= 0x10FFFF);
    if (utf16 && u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate the input ends after: the pair may go on in the
      // next call.
      if (r.in_end - ch < 2 * unit) return cut_off(r, ch);
      uint32_t low = read(ch + unit);
      ok = low >= 0xDC00 && low <= 0xDFFF;
      if (ok) len = 2 * unit;
    }
    if (!ok) {
      // Only the first unit is passed over, even if a wrong second unit was read. In D83D 0041 the
      // surrogate is ill-formed, and 0041 is checked and copied in the next round.
      Stop s = ill_formed_unit(r, ch, unit);
      if (s != kGo) return s;
      continue;
    }
    // Asks for room for the whole character, so a surrogate pair is never split between two output
    // areas.
    if (r.out_end - r.out < len) return kFull;
    // Mirrors the index within its unit and keeps the units in order. With 4-byte units, i = 5
    // reads byte 4 + 3 - 1 = 6; with 2-byte units, i = 2 reads byte 3.
    for (int i = 0; i < len; ++i) r.out[i] = static_cast<char>(swap ? ch[i - i % unit + unit - 1 - i % unit] : ch[i]);
    r.in += len;
    r.out += len;
  }
  if (r.in == r.in_end) return kDone;
  // Part of a unit: the swaps report it, a copy treats it as a cut character.
  if (m == 2) return cut_off(r, r.in);
  return fail_with(r, report_c(WUCPEUNIQ, m == 25 ? 98 : 99, __LINE__, "Unicode and odd bytes", "F40"));
}

Stop byte_method(Run& r, int m) {
  switch (m) {
    case 29:
    case 30:
      // Widens bytes with a zero: 0x41 becomes 00 41 in method 29 and 41 00 in method 30. The loop
      // also ends when fewer than two output bytes are free and still answers kDone, so r.in shows
      // how much was read.
      while (r.in < r.in_end && r.out_end - r.out >= 2) {
        r.out[m == 29 ? 0 : 1] = 0;
        r.out[m == 29 ? 1 : 0] = static_cast<char>(*r.in++);
        r.out += 2;
      }
      return kDone;
    case 31:
    case 32:
      // Narrows pairs to one byte, the second for method 31 and the first for 32. The other byte
      // is dropped without a look at its value, and an odd last byte stays unread.
      while (r.in_end - r.in >= 2 && r.out < r.out_end) {
        *r.out++ = static_cast<char>(r.in[m == 31 ? 1 : 0]);
        r.in += 2;
      }
      return kDone;
    case 48:
    case 49:
      while (r.in < r.in_end) {
        if (r.out_end - r.out < 2) return kFull;
        // Held in 16 bits because the substitute may not fit in a byte: 0xFFFD is written as FD FF
        // by method 48 and as FF FD by 49. The room test comes first, so a substitute that does
        // not fit is not counted.
        uint16_t v = *r.in;
        if (v >= 0x80) {
          if (!r.cv->subst) {
            char d[8];
            std::snprintf(d, sizeof d, "0x%02X", static_cast<unsigned>(v));
            return fail_with(r, report_c(WUCPENOCONV, 97, __LINE__, "Input is not 7-bit", "F40", d, -1));
          }
          v = static_cast<uint16_t>(r.cv->subst_char);
          ++r.cv->subst_count;
        }
        r.out[m == 48 ? 0 : 1] = static_cast<char>(v & 0xFF);
        r.out[m == 48 ? 1 : 0] = static_cast<char>(v >> 8);
        r.out += 2;
        ++r.in;
      }
      return kDone;
    default:
      return kDone;
  }
}

bool only_blanks(const Run& r) {
  const WucpConverter* cv = r.cv;
  int w = cv->in_unit;
  long rest = r.in_end - r.in;
  // The widths are checked before the division, which a unit of 0 would break. As the rest is then
  // a multiple of w, no comparison reads past the end. An empty rest counts as only blanks.
  if (w != 1 && w != 2 && w != 4) return false;
  if (rest % w) return false;
  for (const unsigned char* p = r.in; p < r.in_end; p += w)
    if (std::memcmp(p, cv->in_blank, static_cast<size_t>(w))) return false;
  return true;
}

}  // namespace wucpc_detail
