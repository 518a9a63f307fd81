// Unicode codecs. One table-driven pass per call, no allocation; every
// failure is reported once through the error hook with area 'O'.
#include "wucpuni.h"

#include "wucpint.h"

namespace {

// Converts between UTF-8 and 16-bit or 32-bit units through three templates, encode16, encode32
// and decode, which the public functions instantiate for one form, byte order and control-code
// policy each. A call works from the caller's input and output cursors and writes both back on
// success and on failure, so output made before a fault is kept. The encoders stop at the first
// fault; the decoder can instead write a replacement and go on. All UTF-8 input is classified by
// read_u8, which wucp_u8_read also exposes, so outside readers split bad input in the same way.
enum Form { kUtf16, kUcs2, kUcs4 };

// Lead-byte classes: 0 one byte, 1-5 follow-up bytes, 6 illegal start,
// 7 control code (only in the refusing table).
struct LeadTables {
  unsigned char allow[256];
  unsigned char refuse[256];
  constexpr LeadTables() : allow(), refuse() {
    for (int b = 0; b < 256; ++b) {
      unsigned char c;
      if (b < 0x80)
        c = 0;
      else if (b < 0xC0)
        c = 6;
      else if (b < 0xE0)
        c = 1;
      else if (b < 0xF0)
        c = 2;
      else if (b < 0xF8)
        c = 3;
      else if (b < 0xFC)
        c = 4;
      else if (b < 0xFE)
        c = 5;
      else
        c = 6;
      // C0 and C1 are let through as two-byte leads, and F8 to FD as leads of five and six bytes.
      // Such sequences are sorted out later by value, as overlong or beyond the range of the form.
      allow[b] = c;
      refuse[b] = (b < 0x20 || b == 0x7F) ? 7 : c;
    }
  }
};
constexpr LeadTables kLead;

// Indexed by the number of follow-up bytes: the smallest value that needs that many. A smaller
// decoded value means an overlong sequence.
constexpr uint32_t kMinValue[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
constexpr unsigned char kLeadMask[6] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// Indexed by the total length in bytes, unlike the two tables above, so entry 0 is only a filler.
constexpr unsigned char kMarker[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// The shifts are done in int, and the cast drops what moved above bit 15: 0x20AC becomes 0x20AC20
// and then 0xAC20.
inline uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}
inline uint32_t swap32(uint32_t v) {
  return __builtin_bswap32(v);
}

inline bool is_control(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

inline int u8_length(uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c < 0x200000) return 4;
  if (c < 0x4000000) return 5;
  return 6;
}

// Fills from the last byte backwards, six bits at a time, so that what remains of c fits beside
// the lead marker. U+20AC with n = 3 gives AC, then 82, then E0 | 2 = E2. The caller must have
// checked that n bytes are free.
inline void put_u8(unsigned char* p, uint32_t c, int n) {
  for (int i = n - 1; i > 0; --i) {
    p[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  p[0] = static_cast<unsigned char>(kMarker[n] | c);
}

int fail(int code, const char* module, int location, const char* message) {
  return wucp_report_stop(code, 'O', module, location, 0, message, nullptr);
}

// UTF-16 / UCS-2 to UTF-8.
template <Form F, bool Swap, bool Refuse>
int encode16(const uint16_t** in, const uint16_t* in_end, unsigned char** out, unsigned char* out_end) {
  const char* mod = F == kUtf16 ? wucpu86w_id : wucpu82w_id;
  // Local cursors move only after a whole character is written. On a fault *in therefore points at
  // the first unit of the offending character, and *out behind the last complete sequence.
  const uint16_t* p = *in;
  unsigned char* o = *out;
  int rc = 0;
  while (p < in_end) {
    uint32_t c = Swap ? swap16(*p) : *p;
    int units = 1;
    if (F == kUtf16) {
      if (c >= 0xD800 && c <= 0xDBFF) {
        // The partner must be inside the input before p[1] is read. A high surrogate as the last
        // unit gets its own code, 512, so a caller can tell cut input from a wrong unit.
        if (p + 1 >= in_end) {
          rc = fail(512, mod, 1, "Half surrogate at end");
          break;
        }
        uint32_t lo = Swap ? swap16(p[1]) : p[1];
        if (lo < 0xDC00 || lo > 0xDFFF) {
          rc = fail(2048, mod, 2, "Half surrogate in middle");
          break;
        }
        // Each half carries ten bits of the value less 0x10000: D83D DE00 gives 0xF400 + 0x200 +
        // 0x10000 = 0x1F600.
        c = ((c - 0xD800) << 10) + (lo - 0xDC00) + 0x10000;
        units = 2;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        rc = fail(2048, mod, 3, "Half low surrogate in middle");
        break;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // UCS-2 has no surrogates: a surrogate unit is no character, and
      // writing it would give ill-formed UTF-8.
      rc = fail(2048, mod, 6, "surrogate unit in UCS-2");
      break;
    }
    if (Refuse && is_control(c)) {
      rc = fail(2048, mod, 4, "control code not allowed");
      break;
    }
    int n = u8_length(c);
    // Room is tested for the whole sequence, so no partial character is ever written.
    if (out_end - o < n) {
      rc = fail(32, mod, 5, "dest buffer overflow");
      break;
    }
    put_u8(o, c, n);
    o += n;
    p += units;
  }
  *in = p;
  *out = o;
  return rc;
}

// UCS-4 to UTF-8, with the same cursor rules as encode16. Every character is one unit, so no
// look-ahead is needed.
template <bool Swap, bool Refuse>
int encode32(const uint32_t** in, const uint32_t* in_end, unsigned char** out, unsigned char* out_end) {
  const uint32_t* p = *in;
  unsigned char* o = *out;
  int rc = 0;
  while (p < in_end) {
    uint32_t c = Swap ? swap32(*p) : *p;
    // Tested before the range check below, which would also catch these values but with the other
    // message.
    if (c & 0x80000000u) {
      rc = fail(2048, wucpu84w_id, 1, "UCS-4 has only 31 bits.");
      break;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // Not a Unicode character: UTF-8 has no well-formed sequence for it.
      rc = fail(2048, wucpu84w_id, 4, "UCS-4 beyond Unicode");
      break;
    }
    if (Refuse && is_control(c)) {
      rc = fail(2048, wucpu84w_id, 2, "control code not allowed");
      break;
    }
    int n = u8_length(c);
    if (out_end - o < n) {
      rc = fail(32, wucpu84w_id, 3, "dest buffer overflow");
      break;
    }
    put_u8(o, c, n);
    o += n;
    ++p;
  }
  *in = p;
  *out = o;
  return rc;
}

// Brings a value to the output unit and byte order. For 16-bit units the upper half is dropped, so
// the caller has to split or refuse larger values first.
template <typename Unit, Form F, bool Swap>
struct Writer {
  static Unit conv(uint32_t v) {
    if constexpr (sizeof(Unit) == 2) {
      uint16_t u = static_cast<uint16_t>(v);
      return Swap ? swap16(u) : u;
    } else {
      return Swap ? swap32(v) : v;
    }
  }
};

// One UTF-8 sequence at p as every reader of UTF-8 takes it (see wucpuni.h).
inline WucpU8Read read_u8(const unsigned char* p, const unsigned char* end, bool refuse, uint32_t* value, int* len) {
  // The lead byte is read without a look at end, so p must be before end. *value is set only when
  // the result is WUCP_U8_CHAR.
  int cls = (refuse ? kLead.refuse : kLead.allow)[*p];
  *len = 1;
  if (cls == 7) return WUCP_U8_CONTROL;
  if (cls == 6) return WUCP_U8_BAD_START;
  if (cls == 0) {
    *value = *p;
    return WUCP_U8_CHAR;
  }
  // Missing bytes take precedence over wrong ones: E2 41 at the end of the input is reported as
  // cut, although 41 could not continue the sequence.
  if (end - p - 1 < cls) return WUCP_U8_CUT;
  uint32_t v = *p & kLeadMask[cls];
  unsigned char all_and = 0xFF, all_or = 0x00;
  for (int i = 1; i <= cls; ++i) {
    all_and &= p[i];
    all_or |= p[i];
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The first test needs bit 7 set in every follow-up byte, the second needs bit 6 clear in every
  // one; together they demand the form 10xxxxxx. In E2 82 41 the 41 fails, *len becomes 2, and 41
  // is read next as a character. The loop needs no bound because one follow-up byte is known to
  // stop it.
  if ((all_and & 0xC0) != 0x80 || (all_or | 0xBF) != 0xBF) {
    // The bytes before the one that cannot continue the sequence; that byte
    // is examined afresh as a lead byte.
    while ((p[*len] & 0xC0) == 0x80) ++*len;
    return WUCP_U8_BAD_FOLLOW;
  }
  *len = 1 + cls;
  // After lead C2 the value equals the second byte, so the bytes can be compared directly.
  if (refuse && *p == 0xC2 && p[1] >= 0x81 && p[1] <= 0x9F) {
    *len = 2;
    return WUCP_U8_CONTROL;
  }
  // C0 80 decodes to 0 and ends here as overlong, not as a control code, even when controls are
  // refused.
  if (v < kMinValue[cls]) return WUCP_U8_OVERLONG;
  // An encoded surrogate (CESU-8 and the like) is no character: passed on it
  // would make ill-formed output, or a pair of two such units a character
  // the input never held.
  if (v >= 0xD800 && v <= 0xDFFF) return WUCP_U8_SURROGATE;
  *value = v;
  return WUCP_U8_CHAR;
}

// UTF-8 to UTF-16 / UCS-2 / UCS-4.
template <typename Unit, Form F, bool Swap, bool Refuse>
int decode(const unsigned char** in, const unsigned char* in_end, Unit** out, Unit* out_end,
           const uint32_t* replacement, int* counter) {
  const char* mod = F == kUtf16 ? wucpu86r_id : (F == kUcs2 ? wucpu82r_id : wucpu84r_id);
  const unsigned char* p = *in;
  Unit* o = *out;
  int rc = 0;
  while (p < in_end) {
    // Whatever comes next needs at least one unit, character or replacement, so a full output is
    // reported before the next sequence is examined.
    if (o >= out_end) {
      rc = fail(32, mod, 1, "dest buffer overflow");
      break;
    }
    uint32_t v = 0;
    int len = 1, location = 0;
    const char* msg = nullptr;
    switch (read_u8(p, in_end, Refuse, &v, &len)) {
      case WUCP_U8_CHAR:
        break;
      case WUCP_U8_CUT:
        rc = fail(512, mod, 4, "source exhausted within a char");
        break;
      case WUCP_U8_CONTROL:
        // The length tells the two kinds apart: 1 for a single-byte control, 2 for one behind lead
        // C2.
        location = len == 1 ? 2 : 6;
        msg = "control codes not allowed here";
        break;
      case WUCP_U8_BAD_START:
        location = 3;
        msg = "illegal start byte";
        break;
      case WUCP_U8_BAD_FOLLOW:
        location = 5;
        msg = "illegal follow-up byte";
        break;
      case WUCP_U8_OVERLONG:
        location = 7;
        msg = "overlong UTF-8 sequence";
        break;
      case WUCP_U8_SURROGATE:
        location = 10;
        msg = "surrogate in UTF-8";
        break;
    }
    // Cut input ends the call even when a replacement is given. It sets no msg, so leaving here
    // depends on fail giving a nonzero answer.
    if (rc) break;
    // F4 90 80 80 gives 0x110000, just over the limit for UTF-16 and UCS-4. UCS-2 already refuses
    // anything above 0xFFFF, as it has no pairs.
    if (!msg && v > (F == kUcs2 ? 0xFFFFu : 0x10FFFFu)) {
      location = 9;
      msg = F == kUcs2 ? "UTF-8 bejond UCS-2" : (Swap && F == kUtf16) ? "UTF-8 bejond UTF-32" : "UTF-8 beyond UTF-32";
    }
    if (msg) {
      // With a replacement, each bad sequence costs one output unit and the call can still return
      // 0; the counter is then the only sign. It is added to, not reset, so it can run over
      // several calls. The replacement itself is not checked and must fit one unit.
      if (!replacement) {
        if (location == 9) p += len - 1;  // the cursor stays on the last byte of the sequence
        rc = fail(2048, mod, location, msg);
        break;
      }
      *o++ = Writer<Unit, F, Swap>::conv(*replacement);
      if (counter) ++*counter;
      p += len;
      continue;
    }
    if (F == kUtf16 && v > 0xFFFF) {
      // The first check secured only one unit. A pair is written whole or not at all, and p stays
      // on the sequence, so it can be decoded again with more room.
      if (out_end - o < 2) {
        rc = fail(32, mod, 8, "dest buffer overflow");
        break;
      }
      *o++ = Writer<Unit, F, Swap>::conv(0xD800 + ((v - 0x10000) >> 10));
      *o++ = Writer<Unit, F, Swap>::conv(0xDC00 + (v & 0x3FF));
    } else {
      *o++ = Writer<Unit, F, Swap>::conv(v);
    }
    p += len;
  }
  *in = p;
  *out = o;
  return rc;
}

}  // namespace

// Only mode 2 refuses control codes; any other value allows them. Units are in machine byte order.
int wucp_U6_to_U8_mode(const uint16_t** in, const uint16_t* in_end, unsigned char** out, unsigned char* out_end,
                       int mode) {
  return mode == 2 ? encode16<kUtf16, false, true>(in, in_end, out, out_end)
                   : encode16<kUtf16, false, false>(in, in_end, out, out_end);
}

int wucp_U8_to_U6_mode(const unsigned char** in, const unsigned char* in_end, uint16_t** out, uint16_t* out_end,
                       const uint32_t* replacement, int* counter, int mode) {
  return mode == 2 ? decode<uint16_t, kUtf16, false, true>(in, in_end, out, out_end, replacement, counter)
                   : decode<uint16_t, kUtf16, false, false>(in, in_end, out, out_end, replacement, counter);
}

WUCP_ENC16(wucp_U6_to_U8) {
  return wucp_U6_to_U8_mode(in, in_end, out, out_end, 0);
}
WUCP_ENC16(wucp_U6_to_U8_nc) {
  return wucp_U6_to_U8_mode(in, in_end, out, out_end, 2);
}
// The swap applies to the units read, before surrogates are tested; UTF-8 itself has no byte
// order.
WUCP_ENC16(wucp_U6sw_to_U8) {
  return encode16<kUtf16, true, false>(in, in_end, out, out_end);
}
WUCP_ENC16(wucp_U6sw_to_U8_nc) {
  return encode16<kUtf16, true, true>(in, in_end, out, out_end);
}
WUCP_ENC32(wucp_U4_to_U8) {
  return encode32<false, false>(in, in_end, out, out_end);
}
WUCP_ENC32(wucp_U4_to_U8_nc) {
  return encode32<false, true>(in, in_end, out, out_end);
}
WUCP_ENC32(wucp_U4sw_to_U8) {
  return encode32<true, false>(in, in_end, out, out_end);
}
WUCP_ENC32(wucp_U4sw_to_U8_nc) {
  return encode32<true, true>(in, in_end, out, out_end);
}
// Differs from the UTF-16 encoders in refusing every surrogate unit, even a well-formed pair.
WUCP_ENC16(wucp_U2_to_U8) {
  return encode16<kUcs2, false, false>(in, in_end, out, out_end);
}
WUCP_ENC16(wucp_U2_to_U8_nc) {
  return encode16<kUcs2, false, true>(in, in_end, out, out_end);
}
WUCP_ENC16(wucp_U2sw_to_U8) {
  return encode16<kUcs2, true, false>(in, in_end, out, out_end);
}
WUCP_ENC16(wucp_U2sw_to_U8_nc) {
  return encode16<kUcs2, true, true>(in, in_end, out, out_end);
}

// Passes 1 where wucp_U6_to_U8 passes 0; both allow control codes, since only 2 is tested for.
WUCP_DEC16(wucp_U8_to_U6) {
  return wucp_U8_to_U6_mode(in, in_end, out, out_end, replacement, counter, 1);
}
WUCP_DEC16(wucp_U8_to_U6_nc) {
  return wucp_U8_to_U6_mode(in, in_end, out, out_end, replacement, counter, 2);
}
// Here the swap applies to the units written, including both halves of a pair and the replacement.
WUCP_DEC16(wucp_U8_to_U6sw) {
  return decode<uint16_t, kUtf16, true, false>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC16(wucp_U8_to_U6sw_nc) {
  return decode<uint16_t, kUtf16, true, true>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC32(wucp_U8_to_U4) {
  return decode<uint32_t, kUcs4, false, false>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC32(wucp_U8_to_U4_nc) {
  return decode<uint32_t, kUcs4, false, true>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC32(wucp_U8_to_U4sw) {
  return decode<uint32_t, kUcs4, true, false>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC32(wucp_U8_to_U4sw_nc) {
  return decode<uint32_t, kUcs4, true, true>(in, in_end, out, out_end, replacement, counter);
}
// A character above U+FFFF, such as F0 9F 98 80, is replaced or ends the call; it is never split
// into surrogates.
WUCP_DEC16(wucp_U8_to_U2) {
  return decode<uint16_t, kUcs2, false, false>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC16(wucp_U8_to_U2_nc) {
  return decode<uint16_t, kUcs2, false, true>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC16(wucp_U8_to_U2sw) {
  return decode<uint16_t, kUcs2, true, false>(in, in_end, out, out_end, replacement, counter);
}
WUCP_DEC16(wucp_U8_to_U2sw_nc) {
  return decode<uint16_t, kUcs2, true, true>(in, in_end, out, out_end, replacement, counter);
}

WucpU8Read wucp_u8_read(const unsigned char* p, const unsigned char* end, int refuse_controls, uint32_t* value,
                        int* len) {
  return read_u8(p, end, refuse_controls != 0, value, len);
}
