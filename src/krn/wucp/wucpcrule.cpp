// Pseudo-characters, the range rule arithmetic and the output of single
// characters through the output tables and the conversion rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wucpc.h"
#include "wucpcint.h"
#include "wucpf1.h"
#include "wucpgen.h"
#include "wucpjis.h"
#include "wucpload.h"
#include "wucpml.h"

using namespace wucpc_detail;

// ------------------------------------------------------- pseudo-characters
namespace wucpc_detail {

// Values run 0-9 for digits, 10-35 for upper case and 36-61 for lower case; -1 marks any other
// character. The split at 36 matters, because the numbering below treats a lower-case second
// character separately.
int name_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}
// Inverse of name_value. The caller must keep v within 0 to 61, as nothing here checks it.
char name_char(int v) {
  return v < 10 ? static_cast<char>('0' + v)
                : (v < 36 ? static_cast<char>('A' + v - 10) : static_cast<char>('a' + v - 36));
}

}  // namespace wucpc_detail

// Pairs whose second character is a digit or upper case take the first 62 * 36 = 2232 numbers,
// pairs with a lower-case second character follow. "A1" gives offset 10 * 36 + 1 = 361, "Ab" gives
// 2232 + 10 * 26 + 1 = 2493. A character outside the 62 gives 0.
uint32_t wucpc__pseudo_char_number(char c1, char c2) {
  int f = name_value(c1), s = name_value(c2);
  if (f < 0 || s < 0) return 0;
  if (s < 36) return WUCP_PSEUDO_FIRST + static_cast<uint32_t>(f * 36 + s);
  return WUCP_PSEUDO_FIRST + 2232 + static_cast<uint32_t>(f * 26 + (s - 36));
}

// Undoes the numbering above: offset 2493 less 2232 is 261, and 261 / 26 = 10 is 'A' while 36 +
// 261 % 26 = 37 is 'b'. A number out of range yields "00", the same text as the first valid
// number, so callers that care must check the range themselves.
void wucpc__pseudo_char_chars(uint32_t n, char* c1, char* c2) {
  if (n < WUCP_PSEUDO_FIRST || n > WUCP_PSEUDO_LAST) {
    *c1 = *c2 = '0';
    return;
  }
  uint32_t d = n - WUCP_PSEUDO_FIRST;
  if (d < 2232) {
    *c1 = name_char(static_cast<int>(d / 36));
    *c2 = name_char(static_cast<int>(d % 36));
  } else {
    d -= 2232;
    *c1 = name_char(static_cast<int>(d / 26));
    *c2 = name_char(static_cast<int>(36 + d % 26));
  }
}

// Writes an introducer, U+F8FD, followed by the two name characters, and returns the byte count.
// The rules differ only in encoding: 53 and 54 are UTF-16 big and little endian, 55 is UTF-8, 56
// and 57 are UTF-32 big and little endian. The buffer o needs 12 bytes for the longest form; an
// unknown rule returns 0 and leaves it untouched.
int wucpc__pseudo_form(int rule, char c1, char c2, unsigned char* o) {
  const unsigned char a = static_cast<unsigned char>(c1), b = static_cast<unsigned char>(c2);
  switch (rule) {
    case 53: {
      unsigned char s[6] = {0xF8, 0xFD, 0, a, 0, b};
      std::memcpy(o, s, 6);
      return 6;
    }
    case 54: {
      unsigned char s[6] = {0xFD, 0xF8, a, 0, b, 0};
      std::memcpy(o, s, 6);
      return 6;
    }
    case 55: {
      unsigned char s[5] = {0xEF, 0xA3, 0xBD, a, b};
      std::memcpy(o, s, 5);
      return 5;
    }
    case 56: {
      unsigned char s[12] = {0, 0, 0xF8, 0xFD, 0, 0, 0, a, 0, 0, 0, b};
      std::memcpy(o, s, 12);
      return 12;
    }
    case 57: {
      unsigned char s[12] = {0xFD, 0xF8, 0, 0, a, 0, 0, 0, b, 0, 0, 0};
      std::memcpy(o, s, 12);
      return 12;
    }
    default:
      return 0;
  }
}

int wucpc__put_pseudo_char(uint32_t number, int rule, char** out, char* out_end) {
  char c1, c2;
  wucpc__pseudo_char_chars(number, &c1, &c2);
  unsigned char buf[12];
  int n = wucpc__pseudo_form(rule, c1, c2, buf);
  // The form is built in a local buffer first, so when room is short the output and its position
  // stay unchanged.
  if (out_end - *out < n) return 1;
  std::memcpy(*out, buf, static_cast<size_t>(n));
  *out += n;
  return 0;
}

// The result points to one static record that the next call overwrites, so a caller that needs two
// names must copy the first.
const WucpPseudoName* wucpc__pseudo_char_name(uint32_t number) {
  static WucpPseudoName record;
  char c1, c2;
  wucpc__pseudo_char_chars(number, &c1, &c2);
  // A zero wucp_pseudo_hi means no introducer is set, and then both bytes take the default F8 FD;
  // the low byte is never used without its high byte.
  unsigned char hi = wucp_pseudo_hi ? wucp_pseudo_hi : 0xF8, lo = wucp_pseudo_hi ? wucp_pseudo_lo : 0xFD;
  const unsigned char text[6] = {hi, lo, 0, static_cast<unsigned char>(c1), 0, static_cast<unsigned char>(c2)};
  std::memcpy(record.text, text, 6);
  record.length = 6;
  return &record;
}

bool wucpc__next_pseudo_char(WucpPseudoIter* it, uint32_t* number, char name[2]) {
  // Positions outside 0 to 61 end the iteration here, before name_char sees them.
  if (it->done || it->first < 0 || it->first > 61 || it->second < 0 || it->second > 61) {
    it->done = true;
    return false;
  }
  name[0] = name_char(it->first);
  name[1] = name_char(it->second);
  *number = wucpc__pseudo_char_number(name[0], name[1]);
  // The second character runs fastest and carries into the first. The numbers therefore do not
  // rise steadily: after "0Z" with offset 35 comes "0a" with offset 2232. After "zz" the iterator
  // is marked done, but that last name is still delivered.
  if (++it->second > 61) {
    it->second = 0;
    if (++it->first > 61) it->done = true;
  }
  return true;
}

bool wucpc__next_pseudo_char_utf8(WucpPseudoIter* it, uint32_t* number, char name[2], unsigned char intro[3]) {
  if (!wucpc__next_pseudo_char(it, number, name)) return false;
  static const unsigned char kIntro[3] = {0xEF, 0xA3, 0xBD};
  // The default is U+F8FD in UTF-8, the same three bytes that rule 55 writes.
  std::memcpy(intro, wucp_pseudo_u8_ok ? wucp_pseudo_u8 : kIntro, 3);
  return true;
}

namespace wucpc_detail {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters that are no hex digits are skipped, even between the two digits of one byte, so "1 2"
// gives 0x12. A last digit without a partner is dropped, and input beyond max bytes is ignored.
int hex_text_bytes(const char* text, int len, unsigned char* out, int max) {
  int n = 0, high = -1;
  for (int i = 0; i < len && n < max; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out[n++] = static_cast<unsigned char>(high << 4 | d);
      high = -1;
    }
  }
  return n;
}

}  // namespace wucpc_detail

void wucpc__parse_hex_rule(WucpHexRule* rule, uint16_t value, const char* strt, int strt_len, const char* back,
                           int back_len) {
  std::memset(rule, 0, sizeof *rule);
  rule->value = value;
  rule->zeros[0] = rule->zeros[1] = '0';
  rule->strt_count = hex_text_bytes(strt, strt_len, rule->strt, static_cast<int>(sizeof rule->strt));
  rule->back_count = hex_text_bytes(back, back_len, rule->back, static_cast<int>(sizeof rule->back));
}

namespace wucpc_detail {

bool range_rec(int record, RangeRec* r) {
  const WucpCccHeader* h = wucp_ccc();
  if (record < 0 || record >= 30 || record >= h->range_count) return false;
  const uint8_t* d = h->ranges[record].data;
  int32_t v[4];
  // The record is a plain byte array, so the integers are copied out instead of being read through
  // a cast pointer, which could be misaligned. Four 32-bit values start at offset 44; four entries
  // of 12 bytes follow from offset 60, one for each output byte.
  std::memcpy(v, d + 44, 16);
  r->lowest = v[0];
  r->highest = v[1];
  r->count = v[2];
  r->base = v[3];
  for (int k = 0; k < 4; ++k) {
    r->low[k] = d[60 + 12 * k + 1];
    r->high[k] = d[60 + 12 * k + 2];
    std::memcpy(&r->divisor[k], d + 60 + 12 * k + 8, 4);
  }
  return true;
}

}  // namespace wucpc_detail

// Returns 0, 1 for too little room, 2 for a character below the base, 3 for one above the highest,
// or 4 for an unusable record. The length is set only on success.
int wucpc__range_encode(int record, uint32_t c, unsigned char* out, int room, int* length) {
  RangeRec r;
  if (!range_rec(record, &r)) return 4;
  if (r.count < 1 || r.count > 4) return 4;
  if (room < r.count) return 1;
  if (static_cast<int64_t>(c) < r.base) return 2;
  if (static_cast<int64_t>(c) > r.highest) return 3;
  int64_t d = static_cast<int64_t>(c) - r.base;
  // Splits the distance from the base into mixed-radix digits, the most significant first. With
  // divisors 12600, 1260, 10, 1 and lows 0x81, 0x30, 0x81, 0x30, a distance of 1300 gives 0, 1, 4,
  // 0 and so the bytes 81 31 85 30.
  for (int k = 0; k < r.count; ++k) {
    int64_t div = r.divisor[k] > 0 ? r.divisor[k] : 1;
    out[k] = static_cast<unsigned char>(r.low[k] + d / div);
    d %= div;
  }
  *length = r.count;
  return 0;
}

// Reverses the encoding by summing digit times divisor: 81 31 85 30 from the example above gives
// 1260 + 40 = 1300 over the base. The return codes are not those of the encoder: 1 is short or
// invalid input, 3 below the lowest, 4 above the highest, 5 an unusable record.
int wucpc__range_decode(int record, const unsigned char* in, int length, uint32_t* c) {
  RangeRec r;
  if (!range_rec(record, &r) || r.count < 1 || r.count > 4) return 5;
  if (length < r.count) return 1;
  int64_t v = r.base;
  for (int k = 0; k < r.count; ++k) {
    if (in[k] < r.low[k] || in[k] > r.high[k]) return 1;
    v += static_cast<int64_t>(in[k] - r.low[k]) * r.divisor[k];
  }
  if (v < r.lowest) return 3;
  if (v > r.highest) return 4;
  *c = static_cast<uint32_t>(v);
  return 0;
}

void wucpc__hex_dump(char* text, int size, const unsigned char* bytes, int length) {
  int n = std::snprintf(text, static_cast<size_t>(size), "len=%d,data=", length);
  // At most ten bytes are shown, while len gives the full length. Each step writes two digits and
  // a terminator, so n + 2 < size keeps the text terminated; a header that was itself cut off
  // makes n too large and skips the loop.
  for (int i = 0; i < length && i < 10 && n > 0 && n + 2 < size; ++i) n += std::snprintf(text + n, 3, "%02x", bytes[i]);
}

// ------------------------------------------------------ single characters
namespace wucpc_detail {

// Writes the rule's form of c. 0, 32 (no room), kNoEquivalent, or another
// code.
int put_rule(WucpConverter* cv, char** out, char* out_end, uint32_t c, int rule, uint32_t param, bool from_block) {
  // Twelve bytes hold the longest form, the UTF-32 pseudo-character of rules 56 and 57.
  unsigned char b[12];
  int n = 0;
  // This wraps around for characters below 0x10000, which does no harm: only rules 13 and 16 use
  // v, and they reject such characters below.
  uint32_t v = c - 0x10000;
  // The Unicode forms never write a surrogate or a value beyond U+10FFFF
  // (ill-formed output); UCS-2 has nothing beyond U+FFFF.
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (((rule == 10 || rule == 14) && (surrogate || c > 0xFFFF)) ||
      ((rule == 11 || rule == 15 || (rule >= 50 && rule <= 52)) && (surrogate || c > 0x10FFFF)) ||
      ((rule == 13 || rule == 16) && (c < 0x10000 || c > 0x10FFFF)))
    return kNoEquivalent;
  switch (rule) {
    case 10:
      b[0] = c >> 8;
      b[1] = c;
      n = 2;
      break;
    case 11:
      b[0] = 0;
      b[1] = c >> 16;
      b[2] = c >> 8;
      b[3] = c;
      n = 4;
      break;
    case 12:
      b[0] = c & 0x7F;
      n = 1;
      break;
    case 13:
      // Builds a surrogate pair, big endian here and little endian in rule 16. U+1F600 gives v =
      // 0xF600 and the bytes D8 3D DE 00.
      b[0] = 0xD8 + ((v >> 18) & 3);
      b[1] = (v >> 10) & 0xFF;
      b[2] = 0xDC + ((v >> 8) & 3);
      b[3] = v & 0xFF;
      n = 4;
      break;
    case 14:
      b[0] = c;
      b[1] = c >> 8;
      n = 2;
      break;
    case 15:
      b[0] = c;
      b[1] = c >> 8;
      b[2] = c >> 16;
      b[3] = 0;
      n = 4;
      break;
    case 16:
      b[0] = (v >> 10) & 0xFF;
      b[1] = 0xD8 + ((v >> 18) & 3);
      b[2] = v & 0xFF;
      b[3] = 0xDC + ((v >> 8) & 3);
      n = 4;
      break;
    // Rules 50 to 52 are the two, three and four byte UTF-8 forms; U+00E9 becomes C3 A9. The masks
    // drop any higher bits, so the output tables must choose the form that fits the character.
    case 50:
      b[0] = 0xC0 + ((c >> 6) & 0x1F);
      b[1] = 0x80 + (c & 0x3F);
      n = 2;
      break;
    case 51:
      b[0] = 0xE0 + ((c >> 12) & 0x0F);
      b[1] = 0x80 + ((c >> 6) & 0x3F);
      b[2] = 0x80 + (c & 0x3F);
      n = 3;
      break;
    case 52:
      b[0] = 0xF0 + ((c >> 18) & 0x07);
      b[1] = 0x80 + ((c >> 12) & 0x3F);
      b[2] = 0x80 + ((c >> 6) & 0x3F);
      b[3] = 0x80 + (c & 0x3F);
      n = 4;
      break;
    case 53:
    case 54:
    case 55:
    case 56:
    case 57: {
      char c1, c2;
      wucpc__pseudo_char_chars(c, &c1, &c2);
      n = wucpc__pseudo_form(rule, c1, c2, b);
      break;
    }
    case 68: {
      int len = 0;
      // The room of 4 refers to the local buffer and always suffices, since a range record has at
      // most four bytes. The room in the real output is checked after the switch.
      int rc = wucpc__range_encode(static_cast<int>(param), c, b, 4, &len);
      if (rc == 2 || rc == 3 || rc == 4) return kNoEquivalent;
      n = len;
      break;
    }
    // Substitution as a conversion rule: mode 1 writes the substitution character, mode 3 a blank,
    // mode 2 drops the character without counting it, and mode 0 reports no equivalent. The
    // recursive call moves the output itself, so these paths return before the common copy.
    case 72:
      if (from_block) return kNoEquivalent;
      switch (cv->output_mode) {
        case 1:
        case 3: {
          int rc = wucpCRefresh(cv);
          if (rc) return rc;
          rc = wucpCConvertChar(cv, out, out_end, cv->output_mode == 1 ? static_cast<uint32_t>(cv->subst_char) : 0x20);
          if (rc == 0) ++cv->subst_count;
          return rc;
        }
        case 2:
          return 0;
        case 0:
          return kNoEquivalent;
        default:
          return WUCPETOOLONG;
      }
    default:
      if ((rule >= 58 && rule <= 67) || (rule >= 73 && rule <= 82)) {
        // Neighbouring characters of one shifted set share one shift-out
        // and one shift-in, but never across the start of this call.
        char* start = (g_out_start && g_out_start <= *out) ? g_out_start : *out;
        int rc = rule >= 73 ? wucpc__put_shifted_1byte(cv, start, out, out_end, rule, param)
                            : wucpc__put_shifted_2byte(cv, start, out, out_end, rule, param);
        // Returning here leaves bits 24 to 27 of the state as the helper set them; the clearing at
        // the end would close the shifted stretch.
        return rc;
      }
      std::fprintf(stderr, "%s(%d;2754): rule=%ld. abort()\n", wucpc_id, __LINE__, static_cast<long>(rule));
      // abort() need not flush open streams, so the message is flushed first.
      std::fflush(stderr);
      std::abort();
  }
  if (out_end - *out < n) return WUCPETOOLONG;
  std::memcpy(*out, b, static_cast<size_t>(n));
  *out += n;
  cv->state &= ~(15u << 24);
  return 0;
}

// Writes c through the output tables.
int put_char(WucpConverter* cv, char** out, char* out_end, uint32_t c) {
  const WucpCccHeader* h = wucp_ccc();
  // This also bounds the index into the second-level table below.
  if (c > static_cast<uint32_t>(h->max_enhanced_uchar)) return kNoEquivalent;
  // The upper bits of c choose a block of 128 characters and the low seven bits the place in it:
  // 0x20AC is entry 0x2C of block 0x41. A block entry either names one rule for all its
  // characters, points to a third-level table, or says that the block has no codes.
  uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
  if ((t2e & 0xE000) == 0x4000) return put_rule(cv, out, out_end, c, t2e & 0x7F, (t2e >> 7) & 0x3F, true);
  if (!(t2e & 0x8000)) return kNoEquivalent;
  // Bit 31 marks a rule with its parameter in bits 8 to 23. Otherwise the top byte is the code
  // length, and up to three code bytes follow left-aligned: 0x01410000 is the single byte 0x41.
  uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
  if (v & 0x80000000u) return put_rule(cv, out, out_end, c, v & 0x7F, (v >> 8) & 0xFFFF, false);
  // A length of zero means that the character has no code.
  if (v < 0x1000000u) return kNoEquivalent;
  int n = static_cast<int>(v >> 24);
  if (out_end - *out < n) return WUCPETOOLONG;
  if (n <= 3) {
    unsigned char b[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v)};
    std::memcpy(*out, b, static_cast<size_t>(n));
  } else {
    // Codes longer than three bytes do not fit the entry, so its low 24 bits are an offset into
    // wucpmp.
    std::memcpy(*out, wucpmp + (v & 0xFFFFFF), static_cast<size_t>(n));
  }
  *out += n;
  cv->state &= ~(15u << 24);  // unshifted bytes end any open shifted stretch
  return 0;
}

// The single output byte of character c, or -1 when the output tables give
// it anything else.
int single_byte_out(const WucpConverter* cv, uint32_t c) {
  // Follows the same lookup as put_char but writes nothing. Rule 12 is the only rule accepted,
  // because it yields the low seven bits as one byte.
  uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
  if ((t2e & 0xE000) == WUCP_T2_RULE) return (t2e & 0x7F) == 12 ? static_cast<int>(c & 0x7F) : -1;
  if (!(t2e & WUCP_T2_T3)) return -1;
  uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
  if (v & WUCP_T3_RULE) return (v & 0x7F) == 12 ? static_cast<int>(c & 0x7F) : -1;
  if ((v >> 24) != 1) return -1;
  return static_cast<int>((v >> 16) & 0xFF);
}

// True when the input table reads byte b alone as a character that the
// output tables write as b again.
bool byte_maps_to_itself(const WucpConverter* cv, unsigned b) {
  uint32_t e = wucp_t1(static_cast<int32_t>(cv->in_table))[b];
  if (wucp_t1_len(e) > 1) return false;
  // The top three bits give the kind of entry: 1 holds a character number, 3 a rule, of which only
  // rule 12 qualifies, and 4 is decided by its low byte without the output tables.
  switch (e >> 29) {
    case 1:
      return single_byte_out(cv, e & 0xFFFFFF) == static_cast<int>(b);
    case 3:
      return (e & 0x1FFF) == 12 && single_byte_out(cv, b & 0x7F) == static_cast<int>(b);
    case 4:
      return (e & 0xFF) == b;
    default:
      return false;
  }
}

namespace {
// Whether the output tables give character c a code or a rule.
bool has_code(const WucpConverter* cv, uint32_t c) {
  uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
  if ((t2e & 0xE000) == WUCP_T2_RULE) return true;
  return (t2e & WUCP_T2_T3) && (wucp_t3(t2e & 0x7FFF)[c & 0x7F] & (WUCP_T3_RULE | 0xFF000000u));
}
}  // namespace

// The list ends at number 0. When this returns 0, longest_sequence cannot find a match for the
// converter.
uint8_t writes_sequences(const WucpConverter* cv) {
  for (const WucpGenSequence* g = wucp_generated_sequences; g->number; ++g)
    if (has_code(cv, g->number)) return 1;
  return 0;
}

// Tests the first character only and ignores the output tables, so true means that a longer
// comparison is worthwhile, not that a sequence will match.
bool starts_sequence(uint32_t c) {
  for (const WucpGenSequence* g = wucp_generated_sequences; g->number; ++g)
    if (g->chars[0] == c) return true;
  return false;
}

// c is the first character and next holds the n that follow it. The result is null, with *len 0,
// when no complete sequence with a code in the output tables matches.
const WucpGenSequence* longest_sequence(const WucpConverter* cv, uint32_t c, const uint32_t* next, int n, int* len) {
  const WucpGenSequence* best = nullptr;
  *len = 0;
  for (const WucpGenSequence* g = wucp_generated_sequences; g->number; ++g) {
    if (g->chars[0] != c) continue;
    int k = 1;
    while (k < 4 && g->chars[k] && k - 1 < n && next[k - 1] == g->chars[k]) ++k;
    // Drops partial matches, those no longer than the best so far, and those without a code. If
    // both "ab" and "abc" are listed and the text is "abc", the longer wins whatever the order of
    // the list.
    if ((k < 4 && g->chars[k]) || k <= *len || !has_code(cv, g->number)) continue;
    best = g;
    *len = k;
  }
  return best;
}

// Which run of ASCII bytes the table walk may copy unchanged (see
// WucpConverter::ascii_run).
uint8_t ascii_run_of(const WucpConverter* cv) {
  bool printable = true, controls = true;
  for (unsigned b = 0; b < 0x80; ++b) {
    bool same = byte_maps_to_itself(cv, b);
    if (b >= 0x20 && b < 0x7F)
      printable = printable && same;
    else
      controls = controls && same;
  }
  // 2 means all 128 bytes map to themselves, 1 only 0x20 to 0x7E, and 0 that no run may be copied.
  // DEL counts with the controls, and unchanged controls alone are not enough.
  return printable ? (controls ? 2 : 1) : 0;
}

}  // namespace wucpc_detail

// Joins the source's input table and the target's output table into one byte-to-byte table. The
// entries are filled as they are checked, so the table is usable only when true is returned.
bool wucpf1_compose_table(const char source[4], const char target[4], unsigned char table[256]) {
  if (WucpCccState != WUCP_CCC_INITIALIZED || !wucpmp) return false;
  WucpCpRow *in_row = nullptr, *out_row = nullptr;
  if (find_row(source, &in_row) || find_row(target, &out_row)) return false;
  for (const WucpCpRow* r : {in_row, out_row})
    if (r->nls_kind != 0 || r->long_chars || r->segment[0] == ' ' || r->segment[0] == 0) return false;
  // The tables with control codes on both sides: every byte of the page.
  if (!in_row->slot[3].root || !out_row->slot[7].root) wucpmc__flush_statistics();
  if (!in_row->slot[3].root && wucpdl_load_code_page(10, in_row)) return false;
  if (!out_row->slot[7].root && wucpdl_load_code_page(26, out_row)) return false;
  // An otherwise zero converter is enough, since single_byte_out reads only the output table from
  // it.
  WucpConverter cv{};
  cv.in_table = static_cast<uint32_t>(in_row->slot[3].root);
  cv.out_table = static_cast<uint32_t>(out_row->slot[7].root);
  // The target's '#' stands in for bytes that have no single-byte equivalent. A target without a
  // single-byte '#' cannot be composed.
  int subst = single_byte_out(&cv, '#');
  if (subst < 0) return false;
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t e = wucp_t1(static_cast<int32_t>(cv.in_table))[b];
    int o = -1;
    if (wucp_t1_len(e) <= 1) {
      if ((e >> 29) == 1)
        o = single_byte_out(&cv, e & 0xFFFFFF);
      else if ((e >> 29) == 3 && (e & 0x1FFF) == 12)
        o = single_byte_out(&cv, b & 0x7F);
      else if ((e >> 29) != 0 && (e >> 29) != 6 && (e >> 29) != 7)
        return false;  // more than one byte
    }
    // Reached with -1 for a byte that starts a longer character, for kinds 0, 6 and 7, and for a
    // character the target does not write as one byte.
    if (o < 0) o = subst;
    // Only byte 0 may become 0; a zero from another byte would cut a zero-terminated string short.
    if (o == 0 && b != 0) return false;
    table[b] = static_cast<unsigned char>(o);
  }
  return true;
}

namespace {
// The character a single-byte page's input table gives byte b alone, -1
// when the byte is no character of its own there.
int32_t byte_char(int32_t t1, unsigned b) {
  uint32_t e = wucp_t1(t1)[b];
  if (wucp_t1_len(e) > 1) return -1;
  if ((e >> 29) == 1) return static_cast<int32_t>(e & 0xFFFFFF);
  if ((e >> 29) == 3 && (e & 0x1FFF) == 12) return static_cast<int32_t>(b & 0x7F);
  return -1;
}
// A negative value counts as a control too, so callers must test for -1 separately.
bool control(int32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
}  // namespace

// Returns 1 when the pages agree, 0 when a character differs, and -1 when that cannot be
// determined. Both pages are loaded as input tables, because the question is what each byte means.
// The test is one-sided: bytes without a character in the source are skipped, so swapping the
// pages can change the answer.
int wucpf1_pages_agree(const char source[4], const char target[4]) {
  if (WucpCccState != WUCP_CCC_INITIALIZED || !wucpmp) return -1;
  WucpCpRow *a = nullptr, *b = nullptr;
  if (find_row(source, &a) || find_row(target, &b)) return -1;
  for (const WucpCpRow* r : {a, b})
    if (r->nls_kind != 0 || r->long_chars || r->segment[0] == ' ' || r->segment[0] == 0) return -1;
  if (!a->slot[3].root || !b->slot[3].root) wucpmc__flush_statistics();
  if (!a->slot[3].root && wucpdl_load_code_page(10, a)) return -1;
  if (!b->slot[3].root && wucpdl_load_code_page(10, b)) return -1;
  for (unsigned x = 0; x < 256; ++x) {
    int32_t ca = byte_char(a->slot[3].root, x), cb = byte_char(b->slot[3].root, x);
    // A control code of either page carries no text: a copy of it is as
    // good as any. A character of the source must stay that character.
    if (ca < 0 || control(ca) || (cb >= 0 && control(cb))) continue;
    // A byte that is no character in the target has cb = -1 and gets this far, so text the target
    // cannot represent counts as a difference.
    if (ca != cb) return 0;
  }
  return 1;
}

// Tries the output tables first, then the single characters of a sequence, then the substitution
// character, and reports an error only when all of these fail.
int wucpCConvertChar(WucpConverter* cv, char** out, char* out_end, uint32_t c) {
  const WucpCccHeader* h = wucp_ccc();
  if (!h || !cv->out_table) return report_c(WUCPENOCONV, 7, __LINE__, "missing char code param", "F38");
  if (c > static_cast<uint32_t>(h->max_enhanced_uchar)) {
    char d[64];
    std::snprintf(d, sizeof d, "UChar %08lx > %08lx (uchar_max)", static_cast<unsigned long>(c),
                  static_cast<unsigned long>(h->max_enhanced_uchar));
    return report_c(WUCPENOCONV, 8, __LINE__, "character number out of range", "F40", d, -1);
  }
  char* start = *out;
  int rc = put_char(cv, out, out_end, c);
  if (rc == WUCPETOOLONG) {
    *out = start;
    char d[48];
    std::snprintf(d, sizeof d, "want&%d&must&%d&", 1, static_cast<int>(out_end - *out));
    return wucp_report_stop(WUCPETOOLONG, 'C', wucpc_id, 9, __LINE__, "char code longer than output buffer", "F42", d,
                            -1, nullptr, 0);
  }
  if (rc != kNoEquivalent) return rc;
  if (const WucpGenSequence* g = wucp_sequence_of(c)) {
    // No code for the sequence: its characters one by one.
    for (int k = 0; k < 4 && g->chars[k]; ++k) {
      rc = wucpCConvertChar(cv, out, out_end, g->chars[k]);
      // Puts the output position back, so that a sequence is not left half written.
      if (rc) {
        *out = start;
        return rc;
      }
    }
    return 0;
  }
  // The comparison stops endless recursion when the substitution character itself has no code.
  if (cv->subst && c != static_cast<uint32_t>(cv->subst_char)) {
    rc = wucpCConvertChar(cv, out, out_end, static_cast<uint32_t>(cv->subst_char));
    if (rc == 0) ++cv->subst_count;
    return rc;
  }
  char d1[16], d2[32];
  std::snprintf(d1, sizeof d1, "%4.4s&%4.4s", cv->source_cp, cv->target_cp);
  std::snprintf(d2, sizeof d2, "&%08lx&", static_cast<unsigned long>(c));
  return report_c(WUCPENOCONV, 10, __LINE__, "character not possible", "CPP", d1, -1, d2, -1);
}

// A character without an equivalent in the target: the substitution
// character (once per input byte with mbc_copy 3), or its bytes copied.
int wucpc__substitute_char(WucpConverter* cv, char** out, char* out_end, const char* in_start, const char* in_end,
                           int* result) {
  // The function returns 0 when done, 1 for an error whose code is in *result, 2 for too little
  // room, and 3 when neither substitution nor copying is allowed.
  long len = in_end - in_start;
  if (!cv->subst) {
    if (!cv->one_copy) return 3;
    if (out_end - *out < len) return 2;
    std::memcpy(*out, in_start, static_cast<size_t>(len));
    *out += len;
    ++cv->subst_count;
    return 0;
  }
  int rc = wucpCRefresh(cv);
  if (rc) {
    *result = rc;
    return 1;
  }
  // With mbc_copy 3 a two-byte character yields two substitution characters, which keeps the
  // length when the substitution character takes one byte.
  long times = (g_mbc_copy == 3 && len > 1) ? len : 1;
  for (long i = 0; i < times; ++i) {
    rc = wucpCConvertChar(cv, out, out_end, static_cast<uint32_t>(cv->subst_char));
    *result = rc;
    if (rc == WUCPETOOLONG) return 2;
    if (rc) return 1;
    // Counts replaced characters, not written ones, so the repeats add nothing.
    if (i == 0) ++cv->subst_count;
  }
  return 0;
}

int wucpCConvertQovChar(WucpConverter* cv, char** out, char* out_end, uint32_t number) {
  if (!cv) return report_c(WUCPENOCONV, 11, __LINE__, "missing char code param", "F38");
  int st = WucpCccState;
  if ((st != WUCP_CCC_INITIALIZED && st != WUCP_CCC_WRONG_VERSION && st != WUCP_CCC_REINITIALIZE) || !wucpmp)
    return report_c(WUCPENOCONV, 12, __LINE__, "CCC not proper initialized", "F34");
  const WucpCccHeader* h = wucp_ccc();
  ++wucpmc_proc_stats.conv[2];
  if (number > h->tcp01_count) {
    char d[64];
    std::snprintf(d, sizeof d, "QOVchar %ld > %ld (TCP01mapMax)", static_cast<long>(number),
                  static_cast<long>(h->tcp01_count));
    report_c(WUCPENOCONV, 13, __LINE__, "character number out of range", "F40", d, -1);
    return WUCPENOCONV;
  }
  // The map has three bytes per number, most significant first: 00 20 AC stands for U+20AC.
  const unsigned char* m = wucpmp + h->tcp01_offset + 3 * static_cast<size_t>(number);
  uint32_t u = static_cast<uint32_t>(m[0]) << 16 | static_cast<uint32_t>(m[1]) << 8 | m[2];
  // A zero entry means that the number has no character; unlike a number out of range, this is
  // returned without a report.
  if (!u) return WUCPENOCONV;
  int rc = wucpCRefresh(cv);
  if (rc) return rc;
  char* before = *out;
  rc = wucpCConvertChar(cv, out, out_end, u);
  // Adds the distance the output really moved, so a call that leaves the position unchanged adds
  // nothing.
  wucpmc_proc_stats.bytes_out += *out - before;
  return rc;
}
