// Rule interpreter: expands an algorithmic rule segment (Unicode forms,
// UTF-8, pseudo-characters, linear byte ranges, output-mode ranges) into
// the table entries of one slot.
//
// Input rules are entered at the byte that decides the sequence's
// validity; the conversion rule itself checks the remaining bytes. This
// keeps the four-byte forms to a few tables instead of one per prefix.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wucpc.h"
#include "wucpload.h"
#include "wucpml.h"
#include "wucpshift.h"

namespace {

// Carries the arguments of one rule expansion through the helpers below. wucpdl_interpret_rule
// fills it by position, so the order of the members must match that initializer. The texts are
// borrowed and used with their lengths, and the tables are held as handles that wucp_t1 turns into
// pointers.
struct Ctx {
  int kind, load_type;
  WucpCpRow* row;
  const char* name;
  int32_t t1, t2;
  int filter, replace_out, replace_in, cow;
  const char *strt, *back;
  int strt_len, back_len;
  // Grows while the rule is expanded; wucpdl_interpret_rule adds it to the slot's entry count at
  // the end, also when the expansion stopped on an error.
  long produced = 0;
};

// Can be negative for a load type without a slot. wucpdl_interpret_rule rejects that before it
// asks out_side or unicode_slot, whose comparisons would give a misleading answer for a negative
// index.
int slot_index(const Ctx& c) {
  return wucpdl_slot_of_load_type(c.load_type);
}
// Slots below 4 belong to the input side, the others to the output side.
bool out_side(const Ctx& c) {
  return slot_index(c) >= 4;
}
// The variants of characters up to U+10FFFF (slots 0 and 1 of a side).
bool unicode_slot(const Ctx& c) {
  return slot_index(c) % 4 < 2;
}

// Prints the rule with its texts and the code to stderr, then hands rc back unchanged, so the
// caller of the expansion still receives it.
int out_failed(const Ctx& c, int line, int rc) {
  std::fprintf(stderr, "wucpdl.c(%d): rule %d(%.*s,%.*s)\n", line, c.kind, c.strt_len, c.strt, c.back_len, c.back);
  std::fprintf(stderr, "wucpdl.c(%d): l_rc == %d but ignored.\n", line, rc);
  return rc;
}

// Marks c with the rule, or enters its bytes where the entry holds
// something else.
int out_rule(Ctx& c, uint32_t ch, int rule, int param, const unsigned char* bytes, int len) {
  // The rule mark is tried first. Code 512 leads to the fallback, where the character gets its
  // explicit bytes, padded with zeros up to four; other nonzero codes go straight back and end the
  // caller's loop.
  int rc = wucpeo3__enter_out_rule_char(c.t2, ch, rule, param, 0, c.cow);
  if (rc == 512 && len > 0)
    rc = wucpeo4__enter_out_4code(c.t2, c.name, ch, len, bytes[0], len > 1 ? bytes[1] : 0, len > 2 ? bytes[2] : 0,
                                  len > 3 ? bytes[3] : 0, c.replace_out ? 3 : 0, c.cow);
  if (rc == 0) ++c.produced;
  return rc;
}

// The input table entry the first `depth` bytes lead to, making the tables
// on the way; nullptr when one cannot be made.
uint32_t* in_entry(Ctx& c, const unsigned char* bytes, int depth) {
  // Each byte but the last costs one step into a next-level table, and the last one indexes the
  // table reached. Bytes E0 A0 with depth 2 make one step through E0 and return the entry at A0.
  // Depth must be at least 1; depth 1 stays in the root.
  int32_t cur = c.t1;
  for (int i = 0; i < depth - 1; ++i) {
    int32_t next = wucpn1__next_t1(wucp_t1(cur) + bytes[i], c.cow, i + 1);
    if (!next) return nullptr;
    cur = next;
  }
  return wucp_t1(cur) + bytes[depth - 1];
}

// Input rule entry at the byte that decides: the first `depth` bytes lead
// there; the entry records the whole sequence length.
int in_rule(Ctx& c, int rule, int attr, int length, const unsigned char* bytes, int depth) {
  uint32_t* e = in_entry(c, bytes, depth);
  if (!e) return WUCPETOOLONG;
  uint32_t value = wucp_t1_rule(rule, attr, length);
  // An empty entry is filled, and an existing rule gives way only when replace_in is 1. Anything
  // else, such as a link to a deeper table, stays, because overwriting it would cut off the codes
  // below it.
  if (*e == 0 || (wucp_t1_kind(*e) == WUCP_T1_RULE && c.replace_in == 1)) *e = value;
  ++c.produced;
  return 0;
}

// Leaves out the controls below 32 and 127 to 159, and stops at FFFD. Unlike kind11_char it
// accepts the surrogate values D800 to DFFF and the block FDD0 to FDEF.
bool kind10_char(uint32_t ch) {
  return ch >= 32 && ch <= 0xFFFD && !(ch >= 127 && ch <= 159);
}
// Takes the full range up to 10FFFF but refuses surrogates, FDD0 to FDEF, FFFE and FFFF. rule_in
// relies on these gaps when it chooses which leading bytes need a closer look, so both must change
// together.
bool kind11_char(uint32_t ch) {
  return ch >= 32 && ch <= 0x10FFFF && !(ch >= 127 && ch <= 159) && !(ch >= 0xD800 && ch <= 0xDFFF) &&
         !(ch >= 0xFDD0 && ch <= 0xFDEF) && ch != 0xFFFE && ch != 0xFFFF;
}

// Returns the length and needs room for four bytes in b. U+20AC gives E2 82 AC: the top four bits
// go into the lead, then twice six bits follow. Surrogates and values above 10FFFF are not checked
// here.
int utf8_bytes(uint32_t ch, unsigned char* b) {
  if (ch < 0x80) {
    b[0] = static_cast<unsigned char>(ch);
    return 1;
  }
  if (ch < 0x800) {
    b[0] = 0xC0 | (ch >> 6);
    b[1] = 0x80 | (ch & 0x3F);
    return 2;
  }
  if (ch < 0x10000) {
    b[0] = 0xE0 | (ch >> 12);
    b[1] = 0x80 | ((ch >> 6) & 0x3F);
    b[2] = 0x80 | (ch & 0x3F);
    return 3;
  }
  b[0] = 0xF0 | (ch >> 18);
  b[1] = 0x80 | ((ch >> 12) & 0x3F);
  b[2] = 0x80 | ((ch >> 6) & 0x3F);
  b[3] = 0x80 | (ch & 0x3F);
  return 4;
}

// With be set the high byte comes first: 20AC is written as 20 AC, otherwise as AC 20.
void put16(unsigned char* b, uint32_t v, bool be) {
  b[be ? 0 : 1] = static_cast<unsigned char>(v >> 8);
  b[be ? 1 : 0] = static_cast<unsigned char>(v);
}

// Output side: walks the characters of the form one by one, builds the bytes of each and marks it
// with the rule. The first nonzero code ends the walk and is reported; a kind without a case gives
// 0.
int rule_out(Ctx& c) {
  unsigned char b[4];
  int rc = 0;
  switch (c.kind) {
    case 12:
      for (uint32_t ch = 32; ch <= 126 && !rc; ++ch) {
        // Done here instead of through out_rule because the one-byte fallback passes 1, not 3, as
        // its replace argument.
        rc = wucpeo3__enter_out_rule_char(c.t2, ch, 12, 0, 0, c.cow);
        if (rc == 512)
          rc = wucpeo4__enter_out_4code(c.t2, c.name, ch, 1, static_cast<unsigned char>(ch), 0, 0, 0,
                                        c.replace_out ? 1 : 0, c.cow);
        if (!rc) ++c.produced;
      }
      for (uint32_t ch = 0xA0; ch <= 0x10FFFF && !rc; ++ch) {
        int n = utf8_bytes(ch, b);
        // The rule number follows the length: 50 for two bytes, 51 for three, 52 for four. rule_in
        // enters the same numbers for the matching lead bytes.
        rc = out_rule(c, ch, n == 2 ? 50 : (n == 3 ? 51 : 52), 0, b, n);
      }
      break;
    case 10:
    case 14:
      for (uint32_t ch = 32; ch <= 0xFFFD && !rc; ++ch) {
        if (!kind10_char(ch)) continue;
        put16(b, ch, c.kind == 10);
        rc = out_rule(c, ch, c.kind, 0, b, 2);
      }
      break;
    case 11:
    case 15:
      for (uint32_t ch = 32; ch <= 0x10FFFF && !rc; ++ch) {
        if (!kind11_char(ch)) continue;
        // Kind 11 writes the high byte first, kind 15 mirrors the index. 1F600 becomes 00 01 F6 00
        // or 00 F6 01 00.
        for (int i = 0; i < 4; ++i) b[c.kind == 11 ? i : 3 - i] = static_cast<unsigned char>(ch >> (24 - 8 * i));
        rc = out_rule(c, ch, c.kind, 0, b, 4);
      }
      break;
    case 13:
    case 16: {
      bool be = c.kind == 13;
      for (uint32_t ch = 32; ch <= 0x10FFFF && !rc; ++ch) {
        if (!kind11_char(ch)) continue;
        // Characters below 10000 take the plain two-byte rules 10 or 14, so the kind's own rule
        // number marks just the surrogate pairs.
        if (ch < 0x10000) {
          put16(b, ch, be);
          rc = out_rule(c, ch, be ? 10 : 14, 0, b, 2);
        } else {
          // Splits the 20 bits left after subtracting 10000 into two halves of ten. 1F600 leaves
          // F600, which gives D83D and DE00; each unit then follows the byte order on its own, so
          // the high surrogate stays first in both orders.
          uint32_t v = ch - 0x10000;
          put16(b, 0xD800 + (v >> 10), be);
          put16(b + 2, 0xDC00 + (v & 0x3FF), be);
          rc = out_rule(c, ch, c.kind, 0, b, 4);
        }
      }
      break;
    }
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
      for (uint32_t ch = WUCP_PSEUDO_FIRST; ch <= WUCP_PSEUDO_LAST && !rc; ++ch) {
        // There is no fallback to bytes here: a 512 ends the loop like other nonzero codes.
        rc = wucpeo3__enter_out_rule_char(c.t2, ch, c.kind, 0, 0, c.cow);
        if (!rc) ++c.produced;
      }
      break;
    default:
      break;
  }
  return rc ? out_failed(c, __LINE__, rc) : 0;
}

// Input side: puts each rule at the shortest prefix that settles how the code continues. One entry
// can therefore stand for many characters, and produced counts entries made here, not characters.
int rule_in(Ctx& c) {
  int rc = 0;
  unsigned char b[12] = {};
  // Copies the prefix into b and uses its length as the depth, while len is the length of the
  // whole sequence. at(51, 3, {0xE0, s}) thus sets an entry two bytes deep for a three-byte code.
  auto at = [&](int rule, int len, std::initializer_list<int> prefix) {
    int d = 0;
    for (int v : prefix) b[d++] = static_cast<unsigned char>(v);
    return in_rule(c, rule, 0, len, b, d);
  };
  switch (c.kind) {
    case 12:
      for (int x = 32; x <= 126 && !rc; ++x) rc = at(12, 1, {x});
      // C0 and C1 are left out, since they could only start overlong forms of characters below 80.
      for (int x = 0xC2; x <= 0xDF && !rc; ++x) rc = at(50, 2, {x});
      // After E0 the second byte must be at least A0, or the value would fit into two bytes; E0 A0
      // 80 is U+0800. That is why this lead is split by its second byte and E1 to EF are not.
      for (int s = 0xA0; s <= 0xBF && !rc; ++s) rc = at(51, 3, {0xE0, s});
      for (int x = 0xE1; x <= 0xEF && !rc; ++x) rc = at(51, 3, {x});
      // F0 starts at 90, which is U+10000, and F4 below ends at 8F, which holds U+10FFFF. F1 to F3
      // have no such limit and are settled by the lead alone.
      for (int s = 0x90; s <= 0xBF && !rc; ++s) rc = at(52, 4, {0xF0, s});
      for (int x = 0xF1; x <= 0xF3 && !rc; ++x) rc = at(52, 4, {x});
      for (int s = 0x80; s <= 0x8F && !rc; ++s) rc = at(52, 4, {0xF4, s});
      break;
    case 10:
      for (int h = 0; h <= 255 && !rc; ++h) {
        // Only these two high bytes mix characters with excluded values: 00 has the controls, FF
        // has FFFE and FFFF. They go one level deeper; the others need one entry each.
        if (h == 0 || h == 0xFF) {
          for (int l = 0; l <= 255 && !rc; ++l)
            if (kind10_char(h * 256u + l)) rc = at(10, 2, {h, l});
        } else {
          rc = at(10, 2, {h});
        }
      }
      break;
    case 14:
      for (int l = 0; l <= 255 && !rc; ++l) {
        // With the low byte first, one entry is enough only if it forms a character with all 256
        // high bytes. 41 does; 05 does not because of 0005, and FE does not because of FFFE, so
        // these are entered pair by pair.
        bool all = true;
        for (int h = 0; h <= 255; ++h) all &= kind10_char(h * 256u + l);
        if (all) {
          rc = at(14, 2, {l});
        } else {
          for (int h = 0; h <= 255 && !rc; ++h)
            if (kind10_char(h * 256u + l)) rc = at(14, 2, {l, h});
        }
      }
      break;
    case 13:
      for (int h = 0; h <= 255 && !rc; ++h) {
        // A high surrogate announces four bytes under rule 13. A low surrogate cannot come first
        // and gets no entry. High bytes 00, FD and FF contain excluded values and are split by the
        // low byte; the rest take the two-byte rule 10.
        if (h >= 0xD8 && h <= 0xDB)
          rc = at(13, 4, {h});
        else if (h >= 0xDC && h <= 0xDF)
          continue;
        else if (h == 0 || h == 0xFD || h == 0xFF) {
          for (int l = 0; l <= 255 && !rc; ++l)
            if (kind11_char(h * 256u + l)) rc = at(10, 2, {h, l});
        } else {
          rc = at(10, 2, {h});
        }
      }
      break;
    case 16:
      for (int l = 0; l <= 255 && !rc; ++l)
        for (int h = 0; h <= 255 && !rc; ++h) {
          // The byte that tells a surrogate comes second in this order, so each entry lies two
          // bytes deep. Low surrogates fail kind11_char and stay without an entry.
          if (h >= 0xD8 && h <= 0xDB)
            rc = at(16, 4, {l, h});
          else if (kind11_char(h * 256u + l))
            rc = at(14, 2, {l, h});
        }
      break;
    case 11:
      // A second byte of 01 to 10 already shows a value from 10000 to 10FFFF, so two bytes decide.
      for (int b1 = 1; b1 <= 0x10 && !rc; ++b1) rc = at(11, 4, {0, b1});
      for (int b2 = 0; b2 <= 255 && !rc; ++b2) {
        // Within 00 00 the third byte acts as the high byte of a 16-bit value. 00, FD and FF
        // contain excluded values and need the fourth byte as well; D8 to DF are surrogates and
        // are skipped.
        bool partial = b2 == 0 || b2 == 0xFD || b2 == 0xFF;
        if (b2 >= 0xD8 && b2 <= 0xDF) continue;
        if (!partial) {
          rc = at(11, 4, {0, 0, b2});
          continue;
        }
        for (int b3 = 0; b3 <= 255 && !rc; ++b3)
          if (kind11_char(b2 * 256u + b3)) rc = at(11, 4, {0, 0, b2, b3});
      }
      break;
    case 15:
      // The low byte comes first, so only the whole unit decides; the rule
      // sits at the first byte and a value outside Unicode then has no
      // equivalent in any output table.
      for (int b0 = 0; b0 <= 255 && !rc; ++b0)
        if (b0 >= 32 && !(b0 >= 127 && b0 <= 159)) rc = at(15, 4, {b0});
      for (int b0 = 0; b0 <= 255 && !rc; ++b0)
        if (b0 < 32 || (b0 >= 127 && b0 <= 159))
          for (int b1 = 1; b1 <= 255 && !rc; ++b1) rc = at(15, 4, {b0, b1});
      break;
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
      for (uint32_t ch = WUCP_PSEUDO_FIRST; ch <= WUCP_PSEUDO_LAST && !rc; ++ch) {
        unsigned char seq[12];
        char n1, n2;
        wucpc__pseudo_char_chars(ch, &n1, &n2);
        int len = wucpc__pseudo_form(c.kind, n1, n2, seq);
        // The whole sequence is entered, not just a prefix. The final -1 stands where the shift
        // rules pass a state number, so these entries belong to no shift state.
        rc = wucpeir__enter_in_rule(c.t1, c.name, c.cow, c.kind, 0, len, seq, c.replace_in, 0, -1);
        if (!rc) ++c.produced;
      }
      break;
    default:
      break;
  }
  return rc;
}

// Notation rules: a pseudo-character written as the STRT bytes, its two
// name characters in the rule's form and the BACK bytes.
unsigned char ebcdic_name_char(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(0xF0 + (c - '0'));
  if (c >= 'A' && c <= 'I') return static_cast<unsigned char>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<unsigned char>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<unsigned char>(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return static_cast<unsigned char>(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return static_cast<unsigned char>(0x91 + (c - 'j'));
  // The letters come in three runs with gaps between them, hence the separate offsets. This last
  // run is also the default: 's' gives A2 and 'z' gives A9, and a character that matched no test
  // above is computed from 's' too.
  return static_cast<unsigned char>(0xA2 + (c - 's'));
}

// Also the size of the buffer in rule_notation, so notation_code has to compare against it before
// it copies anything.
constexpr int kNotationMax = 30;

// The code of one name; its length, or 0 when it would exceed 30 bytes.
int notation_code(int kind, const WucpHexRule& h, const char name[2], unsigned char* out) {
  // Kinds 40 and 41 write one byte per name character, 42 and 43 write two, with the zero before
  // or after the character. This must agree with the switch below, or the length check would not
  // cover what is written.
  int name_len = kind == 40 || kind == 41 ? 2 : (kind == 42 || kind == 43 ? 4 : 0);
  int n = h.strt_count + name_len + h.back_count;
  if (n > kNotationMax) return 0;
  std::memcpy(out, h.strt, static_cast<size_t>(h.strt_count));
  unsigned char* p = out + h.strt_count;
  for (int i = 0; i < 2; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    switch (kind) {
      case 40:
        *p++ = c;
        break;
      case 41:
        *p++ = ebcdic_name_char(name[i]);
        break;
      case 42:
        *p++ = 0;
        *p++ = c;
        break;
      case 43:
        *p++ = c;
        *p++ = 0;
        break;
      default:
        break;
    }
  }
  std::memcpy(p, h.back, static_cast<size_t>(h.back_count));
  return n;
}

// Parses the STRT and BACK texts once, then builds a code for each pseudo-character the iterator
// yields and enters it on the side the slot belongs to.
int rule_notation(Ctx& c) {
  WucpHexRule h;
  wucpc__parse_hex_rule(&h, static_cast<uint16_t>(c.kind), c.strt, c.strt_len, c.back, c.back_len);
  WucpPseudoIter it{};
  uint32_t number = 0;
  char name[2];
  int rc = 0;
  while (!rc && wucpc__next_pseudo_char(&it, &number, name)) {
    unsigned char code[kNotationMax];
    int len = notation_code(c.kind, h, name, code);
    // The length depends on the kind and the two texts but not on the name, so if the first code
    // does not fit, none would. The loop ends without an error and without entries.
    if (len == 0) break;
    if (out_side(c)) {
      // The four-byte call takes its bytes as separate arguments; longer codes, up to 30 bytes,
      // need the call that takes a buffer.
      if (len <= 4)
        rc = wucpeo4__enter_out_4code(c.t2, c.name, number, len, code[0], len > 1 ? code[1] : 0, len > 2 ? code[2] : 0,
                                      len > 3 ? code[3] : 0, c.replace_out ? 3 : 0, c.cow);
      else
        rc = wucpeol__enter_out_long(c.t2, c.name, number, len, code, c.replace_out ? 3 : 0, c.cow);
      if (rc) return out_failed(c, __LINE__, rc);
    } else {
      rc = wucpeic__enter_in_char(c.t1, c.name, number, c.cow, len, code, c.replace_in ? 3 : 0, -1);
    }
    if (!rc) ++c.produced;
  }
  return rc;
}

// Characters that are no hex digits are skipped rather than ending the number, so "00 41" and
// "0041" both give 41. Empty text gives 0.
long hex_value(const char* p, int n) {
  long v = 0;
  for (int i = 0; i < n; ++i) {
    char ch = p[i];
    int d = (ch >= '0' && ch <= '9')   ? ch - '0'
            : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
            : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                                       : -1;
    if (d < 0) continue;
    v = v * 16 + d;
  }
  return v;
}

// Splits "a,b,c" (',' or ';'), trailing blanks ignored.
int fields(const char* text, int len, const char* out[3], int lens[3]) {
  while (len > 0 && text[len - 1] == ' ') --len;
  int n = 0, start = 0;
  // Running up to i == len closes the last field, which has no separator behind it. "8140,817E,20"
  // gives lengths 4, 4 and 2. Empty text gives one empty field, fields past the third are dropped,
  // and missing ones leave the caller's values untouched.
  for (int i = 0; i <= len && n < 3; ++i) {
    if (i == len || text[i] == ',' || text[i] == ';') {
      out[n] = text + start;
      lens[n] = i - start;
      ++n;
      start = i + 1;
    }
  }
  return n;
}

// Pairs are taken by position: "8140" gives 81 40, and an odd last digit is ignored. It stops at
// max bytes.
int hex_bytes(const char* p, int n, unsigned char* out, int max) {
  int count = 0;
  for (int i = 0; i + 1 < n && count < max; i += 2) out[count++] = static_cast<unsigned char>(hex_value(p + i, 2));
  return count;
}

// Bit 4 asks for a range that starts at or below 10FFFF, bit 8 for one that ends above it. A range
// crossing the border passes either way, and with both bits or neither the range is accepted.
bool range_in_filter(const Ctx& c, uint32_t lo, uint32_t hi) {
  int bits = c.filter & 12;
  if (bits == 4) return lo <= 0x10FFFF;
  if (bits == 8) return hi > 0x10FFFF;
  return true;
}

// Input side of a large linear range: each rule entry sits at the shallowest
// byte whose every continuation is a code of the range (a block of codes),
// so the four-byte forms take a few tables instead of one per prefix; where
// the tables already hold other codes below that byte, the blocks go deeper.
// The rule itself checks every byte of the code when it is read.
int in_range_blocks(Ctx& c, int rec, uint32_t lo, uint32_t hi) {
  // Reads the record that prepareXMLRule wrote: count at 52, base at 56, then 12 bytes per code
  // byte from 60. The offsets have to stay the same in both functions; memcpy is used because the
  // record is a plain byte array.
  const uint8_t* r = wucp_ccc()->ranges[rec].data;
  int32_t count, base;
  std::memcpy(&count, r + 52, 4);
  std::memcpy(&base, r + 56, 4);
  if (count < 1 || count > 4) return 0;
  unsigned char low[4];
  int32_t range[4], divisor[4];
  for (int k = 0; k < count; ++k) {
    low[k] = r[60 + 12 * k + 1];
    std::memcpy(&range[k], r + 60 + 12 * k + 4, 4);
    std::memcpy(&divisor[k], r + 60 + 12 * k + 8, 4);
    if (range[k] < 1 || divisor[k] < 1) return 0;
  }
  // The entry stores the record's index, so a record must keep its place as long as tables refer
  // to it.
  const uint32_t value = wucp_t1_rule(68, rec, count);
  // Positions count from the code whose bytes are all at their lowest. They are clamped to the
  // codes the byte ranges can form, so a range that reaches further gets no entries for the
  // excess.
  int64_t p = static_cast<int64_t>(lo) - base, last = static_cast<int64_t>(hi) - base;
  const int64_t space = static_cast<int64_t>(range[0]) * divisor[0];
  if (p < 0) p = 0;
  if (last >= space) last = space - 1;
  while (p <= last) {
    unsigned char b[4];
    // Each byte is one digit of the position in a number system whose bases are the byte ranges.
    for (int k = 0; k < count; ++k) b[k] = static_cast<unsigned char>(low[k] + (p / divisor[k]) % range[k]);
    int64_t step = 1;
    for (int d = 1; d <= count; ++d) {
      int64_t block = divisor[d - 1];
      // A block is the set of codes sharing the first d bytes; it must start on its boundary and
      // end within the range. With divisors 189 and 1 and last = 199, position 0 takes one entry
      // for 189 codes, while 189 to 199 become 11 entries at the second byte.
      if (p % block != 0 || p + block - 1 > last) continue;
      uint32_t* e = in_entry(c, b, d);
      if (!e) return WUCPETOOLONG;
      uint32_t kind = wucp_t1_kind(*e);
      if (*e == 0 || (kind == WUCP_T1_RULE && ((*e & 0x0007FFFFu) == (value & 0x0007FFFFu) || c.replace_in == 1))) {
        *e = value;
        // Counts the codes covered, not the single entry written.
        c.produced += block;
        step = block;
        break;
      }
      if (d < count) continue;  // other codes below this byte: smaller blocks
      step = 1;                 // a code entered before keeps its entry
    }
    p += step;
  }
  return 0;
}

// STRT holds the lowest value, the highest value and the start bytes; BACK holds the low and high
// bounds per byte. Up to 100 characters are entered with their explicit bytes; larger ranges use
// rule 68 with the record's index.
int rule_range(Ctx& c) {
  const char *sf[3] = {}, *bf[3] = {};
  int sl[3] = {}, bl[3] = {};
  fields(c.strt, c.strt_len, sf, sl);
  fields(c.back, c.back_len, bf, bl);
  uint32_t lo = static_cast<uint32_t>(hex_value(sf[0] ? sf[0] : "", sf[0] ? (sl[0] > 16 ? 16 : sl[0]) : 0));
  uint32_t hi = static_cast<uint32_t>(hex_value(sf[1] ? sf[1] : "", sf[1] ? (sl[1] > 16 ? 16 : sl[1]) : 0));
  unsigned char start[4] = {}, low[4] = {}, high[4] = {};
  // The number of start bytes sets the code length. Without that field count is 0, which
  // prepareXMLRule raises to 1.
  int count = sf[2] ? hex_bytes(sf[2], sl[2], start, 4) : 0;
  if (bf[0]) hex_bytes(bf[0], bl[0], low, 4);
  if (bf[1]) hex_bytes(bf[1], bl[1], high, 4);
  int rec = prepareXMLRule(c.strt, c.strt_len, c.back, c.back_len, lo, hi, count, start, low, high);
  // A negative result is a negated error code. The record is made before the filter is tested, so
  // a range the filter skips still occupies one.
  if (rec < 0) return -rec;
  if (!range_in_filter(c, lo, hi)) return 0;
  long n = static_cast<long>(hi) - static_cast<long>(lo) + 1;
  int rc = 0;
  if (!out_side(c) && n > 100) {
    rc = in_range_blocks(c, rec, lo, hi);
    if (rc) std::fprintf(stderr, "%s.%d: l_rc = %d\n", "wucpdl.c", __LINE__, rc);
    return rc;
  }
  for (uint32_t ch = lo; ch <= hi && !rc; ++ch) {
    unsigned char b[4];
    int len = 0;
    // Values the record cannot encode are passed over and do not end the loop.
    if (wucpc__range_encode(rec, ch, b, 4, &len) != 0) continue;
    if (out_side(c)) {
      if (n <= 100) {
        rc = wucpeo4__enter_out_4code(c.t2, c.name, ch, len, b[0], b[1], b[2], b[3], c.replace_out ? 3 : 0, c.cow);
        if (!rc) ++c.produced;
      } else {
        rc = out_rule(c, ch, 68, rec, b, len);
      }
    } else if (n <= 100) {
      rc = wucpeic__enter_in_char(c.t1, c.name, ch, c.cow, len, b, c.replace_in ? 3 : 0, -1);
      if (!rc) ++c.produced;
    } else {
      rc = wucpeir__enter_in_rule(c.t1, c.name, c.cow, 68, rec, len, b, c.replace_in, 0, -1);
      if (!rc) ++c.produced;
    }
    if (rc && !out_side(c)) std::fprintf(stderr, "%s.%d: l_rc = %d\n", "wucpdl.c", __LINE__, rc);
  }
  return (rc && out_side(c)) ? out_failed(c, __LINE__, rc) : rc;
}

}  // namespace

// Finds the record with the same texts or takes the next free one, fills it and returns its index;
// an error comes back negated so it cannot be mistaken for an index. Texts are cut to 20 bytes to
// fit their fields at 2 and 22.
int prepareXMLRule(const char* strt, int strt_len, const char* back, int back_len, uint32_t lowest, uint32_t highest,
                   int count, const unsigned char* start, const unsigned char* low, const unsigned char* high) {
  WucpCccHeader* h = wucp_ccc();
  if (strt_len > 20) strt_len = 20;
  if (back_len > 20) back_len = 20;
  int n = h->range_count < 0 ? 0 : (h->range_count > 30 ? 30 : h->range_count);
  int rec = -1;
  for (int i = 0; i < n; ++i) {
    const uint8_t* r = h->ranges[i].data;
    if (r[42] == strt_len && r[43] == back_len && !std::memcmp(r + 2, strt, static_cast<size_t>(strt_len)) &&
        !std::memcmp(r + 22, back, static_cast<size_t>(back_len)))
      rec = i;
  }
  if (rec < 0) {
    if (n >= 30) {
      // All records are taken: a further range rule is refused rather
      // than written over a record that other code pages use.
      std::fprintf(stderr, "wucpdl.c: prepareXMLRule: ruleInfo_count overfow !\n");
      char detail[48];
      std::snprintf(detail, sizeof detail, "ruleInfo&%d&%.*s&", 30, strt_len, strt);
      return -wucp_report_stop(WUCPETOOLONG, 'C', wucpdl_id, 60, __LINE__, "Too many range rules", "CP6", detail, -1,
                               nullptr, 0);
    }
    rec = n;
    h->range_count = n + 1;
  }
  // A record has room for four byte descriptions, which gives its 108 bytes: 60 plus 4 times 12.
  // At least one is needed because divisor[count - 1] is set below.
  if (count < 1 || count > 4) count = count < 1 ? 1 : 4;
  uint8_t* r = h->ranges[rec].data;
  std::memset(r, 0, 108);
  std::memcpy(r + 2, strt, static_cast<size_t>(strt_len));
  std::memcpy(r + 22, back, static_cast<size_t>(back_len));
  r[42] = static_cast<uint8_t>(strt_len);
  r[43] = static_cast<uint8_t>(back_len);
  int32_t v32[4];
  v32[0] = static_cast<int32_t>(lowest);
  v32[1] = static_cast<int32_t>(highest);
  v32[2] = count;
  int32_t range[4], divisor[4];
  for (int k = 0; k < count; ++k) range[k] = high[k] - low[k] + 1;
  divisor[count - 1] = 1;
  // A byte's divisor is the number of codes that all later bytes can form. Low 81 40 and high 9F
  // FC give ranges 31 and 189, so the divisors are 189 and 1.
  for (int k = count - 2; k >= 0; --k) divisor[k] = range[k + 1] * divisor[k + 1];
  long base = static_cast<long>(lowest);
  // Moves from the start bytes back to the code with every byte at its low bound. For lowest 1000
  // hex with start 82 50 and those bounds, 4096 - 189 - 16 = 3891; position 205 then leads back to
  // 82 50.
  for (int k = 0; k < count; ++k) base -= static_cast<long>(start[k] - low[k]) * divisor[k];
  v32[3] = static_cast<int32_t>(base);
  std::memcpy(r + 44, v32, 16);
  for (int k = 0; k < count; ++k) {
    uint8_t* p = r + 60 + 12 * k;
    p[0] = start[k];
    p[1] = low[k];
    p[2] = high[k];
    std::memcpy(p + 4, &range[k], 4);
    std::memcpy(p + 8, &divisor[k], 4);
  }
  return rec;
}

// Dispatches a rule by its kind and books the result on the slot. The unnamed parameter is not
// used.
int wucpdl_interpret_rule(int kind, int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2,
                          int filter, int replace_out, int replace_in, int, int cow, const char* strt, int strt_len,
                          const char* back, int back_len) {
  Ctx c{kind, load_type, row, name, t1, t2, filter, replace_out, replace_in, cow, strt, back, strt_len, back_len};
  if (slot_index(c) < 0) return WUCPEINTERN;
  int rc = 0;
  bool unicode_form = kind >= 10 && kind <= 16;
  bool pseudo = (kind >= 40 && kind <= 46) || (kind >= 53 && kind <= 57);
  // A rule that does not suit the slot returns 0 with nothing entered: Unicode forms belong to the
  // first two slots of a side, pseudo-characters to the other two.
  if (unicode_form && !unicode_slot(c)) return 0;
  if (pseudo && unicode_slot(c)) return 0;
  if (kind == 68) {
    rc = rule_range(c);
  } else if (kind == 72) {
    // Kind 72 has output entries only; on the input side it does nothing. The range is also capped
    // at max_enhanced_uchar.
    if (out_side(c)) {
      uint32_t lo = static_cast<uint32_t>(hex_value(strt, strt_len)),
               hi = static_cast<uint32_t>(hex_value(back, back_len));
      if (range_in_filter(c, lo, hi))
        for (uint32_t ch = lo; ch <= hi && ch <= static_cast<uint32_t>(wucp_ccc()->max_enhanced_uchar) && !rc; ++ch) {
          rc = wucpeo3__enter_out_rule_char(t2, ch, 72, 0, 0, cow);
          if (!rc) ++c.produced;
        }
      if (rc) rc = out_failed(c, __LINE__, rc);
    }
  } else if (unicode_form || (kind >= 53 && kind <= 57)) {
    rc = out_side(c) ? rule_out(c) : rule_in(c);
  } else if (kind >= 40 && kind <= 46) {
    rc = rule_notation(c);
  } else {
    // Shift rules reach this point only through a wrong segment kind.
    char detail[16];
    std::snprintf(detail, sizeof detail, "%5.5s", name);
    return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 61, __LINE__, "case switch error", "F5L", detail, -1,
                            "QOVCCNLS_JIS", -1);
  }
  WucpCpSlot& s = row->slot[slot_index(c)];
  s.entries += static_cast<int32_t>(c.produced);
  if (c.produced) {
    // Once something was entered, the slot's longest length becomes at least 127 for all kinds but
    // 72, whatever the real code lengths are. A larger value is kept.
    int min_longest = kind == 72 ? 0 : 127;
    if (s.longest < min_longest) s.longest = min_longest;
  }
  return rc;
}

// ------------------------------------------------------------ shift rules
namespace {

// A Shift_JIS pair (unsj) or an EUC pair (uneuc) as the JIS bytes written
// between the shift sequences; false for a Shift_JIS lead above 0xEF.
bool unshift_pair(int unsj, int uneuc, unsigned char* b1, unsigned char* b2) {
  if (unsj) {
    unsigned s1 = *b1, s2 = *b2;
    if (s1 > 0xEF) return false;
    // Each lead byte covers two JIS rows, and a trail below 9F means the first of them. 82 A0
    // gives 24 22; 83 41 gives 26, lowered to 25, and 22.
    unsigned j1 = s1 < 0xA0 ? 2 * s1 - 0xE0 : 2 * s1 - 0x160;
    if (s2 < 0x9F) --j1;
    // 7F is not used as a trail byte, so the offset grows by one beyond it; from 9F on the second
    // row starts again at 21.
    unsigned j2 = s2 < 0x80 ? s2 - 0x1F : (s2 <= 0x9E ? s2 - 0x20 : s2 - 0x7E);
    *b1 = static_cast<unsigned char>(j1);
    *b2 = static_cast<unsigned char>(j2);
  } else if (uneuc) {
    *b1 = static_cast<unsigned char>(*b1 - 0x80);
    *b2 = static_cast<unsigned char>(*b2 - 0x80);
  }
  return true;
}

bool char_in_filter(int filter, uint32_t u) {
  int bits = filter & 12;
  if (bits == 4) return u <= 0x10FFFF;
  if (bits == 8) return u > 0x10FFFF;
  return true;
}

// Turns the root of an input slot into a state table: its entries move into
// a new table, the unshifted state 0.
int make_state_table(int32_t root, int cow) {
  // The root keeps its handle and becomes the list of states, with entry 0 leading to the former
  // contents. The copy must come before the clearing. It may run only once per slot, which the
  // caller ensures by testing that no shift is active yet.
  int32_t fresh = 0;
  int rc = wucpml_alloc_t1(nullptr, &fresh);
  if (rc) return rc;
  std::memcpy(wucp_t1(fresh), wucp_t1(root), WUCP_T1_SIZE);
  std::memset(wucp_t1(root), 0, WUCP_T1_SIZE);
  wucp_t1(root)[0] = WUCP_T1_NEXT | static_cast<uint32_t>(fresh);
  if (cow) wucpml_mark(fresh);
  return 0;
}

}  // namespace

// Enters the sequences of the active shifts in state 0 and in each active state, so a text can
// switch from any of them to another. With bits 0 and 2 active, states 0, 1 and 3 each receive
// both pairs. The root must already be a state table.
int wucpdl_enter_shift_sequences(int active, int32_t root, int replace_in, int cow) {
  const WucpCccHeader* h = wucp_ccc();
  int count = h->noof_iso2022 > 10 ? 10 : h->noof_iso2022;
  auto enter = [&](int state, int k) -> int {
    const WucpStrtBack& sb = wucp_ccc()->strt_back[k];
    int rc = 0;
    // STRT leads to state k + 1 and BACK to state 0, carried as the parameter of rule 71. An empty
    // sequence is left out.
    if (sb.strt_len > 0)
      rc = wucpeir__enter_in_rule(root, "ISO2022", cow, 71, k + 1, sb.strt_len,
                                  reinterpret_cast<const unsigned char*>(sb.strt), replace_in, 0, state);
    if (!rc && sb.back_len > 0)
      rc = wucpeir__enter_in_rule(root, "ISO2022", cow, 71, 0, sb.back_len,
                                  reinterpret_cast<const unsigned char*>(sb.back), replace_in, 0, state);
    return rc;
  };
  for (int i = 0; i < count; ++i) {
    if (!(active & (1 << i))) continue;
    int rc = enter(0, i);
    if (rc) return rc;
  }
  for (int j = 0; j < count; ++j) {
    if (!(active & (1 << j))) continue;
    for (int k = 0; k < count; ++k) {
      if (!(active & (1 << k))) continue;
      int rc = enter(j + 1, k);
      if (rc) return rc;
    }
  }
  return 0;
}

// Entry point for all rules. Kinds 2, 58 and 73 are shift rules and are handled here: find the
// sequence and its segment, prepare the states, enter the characters, then the sequences. Other
// kinds go to the interpreter.
int wucpeor__enter_out_rule(int kind, int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2,
                            int filter, int replace_out, int replace_in, int depth, int cow, const char* strt,
                            int strt_len, const char* back, int back_len) {
  if (kind != 2 && kind != 58 && kind != 73)
    return wucpdl_interpret_rule(kind, load_type, row, name, t1, t2, filter, replace_out, replace_in, depth, cow, strt,
                                 strt_len, back, back_len);
  int unsj = 0, uneuc = 0, number = -1;
  WucpShiftSeqs seqs;
  char segment[5];
  int rc = wucpdl_find_shift_sequence(name, strt, strt_len, back, back_len, &unsj, &uneuc, &seqs, segment, &number);
  if (number < 0) return rc ? rc : WUCPEINTERN;
  // The characters of the shifted set. A missing segment fails the load
  // (the loader undoes it) instead of passing for a success.
  const WucpSegRow* seg = wucpdl_find_segment(segment);
  if (!seg || seg->kind != WUCP_SEG_POINTS) {
    char msg[64], detail[64];
    std::snprintf(msg, sizeof msg, "in segment \"%5.5s\"not in F5 memory", segment);
    std::snprintf(detail, sizeof detail, "%5.5s&%04ld/%02ld/%02ld&", segment, 2014L, 9L, 30L);
    return wucp_report_stop(WUCPENOCONV, 'C', wucpdl_id, 62, __LINE__, msg, "CPD", detail, -1, nullptr, 0);
  }
  int si = wucpdl_slot_of_load_type(load_type);
  if (si < 0) return WUCPEINTERN;
  bool out = si >= 4;
  uint16_t bit = static_cast<uint16_t>(1u << number);
  row->flags |= bit;
  uint16_t active = wucpdl_slot_shifts(row, si);
  bool new_sequence = !out && !(active & bit);
  // The first shift on an input slot turns its root into a state table. This has to happen before
  // characters are entered, because they are addressed by state number + 1 below that root.
  if (!out && !active) {
    rc = make_state_table(t1, cow);
    if (rc) return rc;
  }
  if (!out) {
    active = static_cast<uint16_t>(active | bit);
    wucpdl_set_slot_shifts(row, si, active);
  }
  const WucpCodePoints* cp = static_cast<const WucpCodePoints*>(seg->segment);
  long produced = 0;
  int longest = 0;
  char seg_name[6];
  std::snprintf(seg_name, sizeof seg_name, "%5.5s", segment);
  auto enter = [&](uint32_t u, int len, unsigned char b1, unsigned char b2) -> int {
    wucp_count_read(WUCP_RS_CODEPOINTS);
    if (!char_in_filter(filter, u)) return 0;
    if (len == 2) {
      if (!unshift_pair(unsj, uneuc, &b1, &b2)) return 0;
    } else if (unsj || uneuc) {
      char d[64];
      std::snprintf(d, sizeof d, "TCPSPTS&MBLEN&%5.5s&%06lX&", segment, static_cast<unsigned long>(u));
      wucp_report(WUCPENOCONV, 'C', wucpdl_id, 63, __LINE__, "wucpeor__enter_out_rule unshift only 2 bytes", "CPU", d,
                  -1, nullptr, 0);
    }
    int r;
    if (out) {
      // The sequence number is added to the base, 73 for single bytes and 58 for pairs: number 3
      // gives 76 or 61. The parameter holds the bytes themselves, so 24 22 becomes 2422.
      int rule = (len == 1 ? 73 : 58) + number;
      int param = len == 1 ? b1 : (b1 << 8 | b2);
      r = wucpeo3__enter_out_rule_char(t2, u, rule, param, 0, cow);
      if (r == 128) return 0;
      if (r != 0 && r != 512) {
        char d[16];
        std::snprintf(d, sizeof d, "%5.5s", name);
        return wucp_report_stop(r, 'C', wucpdl_id, 64, __LINE__, "wucpeor__enter_out_rule problem", "F5L", d, -1,
                                nullptr, 0);
      }
    } else {
      unsigned char b[2] = {b1, b2};
      r = wucpeic__enter_in_char(t1, seg_name, u, cow, len, b, replace_in ? 3 : 0, number + 1);
      // These two codes leave the character uncounted but let the remaining ones go on; other
      // nonzero codes end the load of the segment.
      if (r == 128 || r == 512) return 0;
      if (r) return r;
    }
    ++produced;
    if (len > longest) longest = len;
    return 0;
  };
  for (uint32_t i = 0; i < cp->count1 && !rc; ++i) rc = enter(cp->list1[i].u, 1, cp->list1[i].code, 0);
  for (uint32_t i = 0; i < cp->count2 && !rc; ++i) rc = enter(cp->list2[i].u, 2, cp->list2[i].b1, cp->list2[i].b2);
  // On failure the slot's totals stay as they were, although entries and flags may already be set.
  if (rc) return rc;
  // The sequences are entered for the whole active set, not just the new one, since earlier states
  // must also recognize the added shift and the new state must recognize the earlier ones.
  if (!out && (new_sequence || produced)) {
    rc = wucpdl_enter_shift_sequences(active, t1, replace_in, cow);
    if (rc) return rc;
  }
  WucpCpSlot& s = row->slot[si];
  s.entries += static_cast<int32_t>(produced);
  // Counts the character bytes alone, 1 or 2, without the shift sequences around them.
  if (longest > s.longest) s.longest = longest;
  return 0;
}
