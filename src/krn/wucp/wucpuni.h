// Unicode codecs between UTF-8 and UTF-16, UCS-2 and UCS-4, each in the
// machine byte order and byte-swapped ("sw"), each direction once allowing
// and once refusing control codes ("_nc").
#pragma once

#include <cstdint>

// Encoders: (input cursor, input end, output cursor, output end).
#define WUCP_ENC16(name) \
  int name(const uint16_t** in, const uint16_t* in_end, unsigned char** out, unsigned char* out_end)
#define WUCP_ENC32(name) \
  int name(const uint32_t** in, const uint32_t* in_end, unsigned char** out, unsigned char* out_end)
// Decoders: (input cursor, input end, output cursor, output end,
// replacement or null, substitution counter or null).
#define WUCP_DEC16(name)                                                                             \
  int name(const unsigned char** in, const unsigned char* in_end, uint16_t** out, uint16_t* out_end, \
           const uint32_t* replacement, int* counter)
#define WUCP_DEC32(name)                                                                             \
  int name(const unsigned char** in, const unsigned char* in_end, uint32_t** out, uint32_t* out_end, \
           const uint32_t* replacement, int* counter)

WUCP_ENC16(wucp_U6_to_U8);
WUCP_ENC16(wucp_U6_to_U8_nc);
WUCP_ENC16(wucp_U6sw_to_U8);
WUCP_ENC16(wucp_U6sw_to_U8_nc);
WUCP_ENC32(wucp_U4_to_U8);
WUCP_ENC32(wucp_U4_to_U8_nc);
WUCP_ENC32(wucp_U4sw_to_U8);
WUCP_ENC32(wucp_U4sw_to_U8_nc);
WUCP_ENC16(wucp_U2_to_U8);
WUCP_ENC16(wucp_U2_to_U8_nc);
WUCP_ENC16(wucp_U2sw_to_U8);
WUCP_ENC16(wucp_U2sw_to_U8_nc);
WUCP_DEC16(wucp_U8_to_U6);
WUCP_DEC16(wucp_U8_to_U6_nc);
WUCP_DEC16(wucp_U8_to_U6sw);
WUCP_DEC16(wucp_U8_to_U6sw_nc);
WUCP_DEC32(wucp_U8_to_U4);
WUCP_DEC32(wucp_U8_to_U4_nc);
WUCP_DEC32(wucp_U8_to_U4sw);
WUCP_DEC32(wucp_U8_to_U4sw_nc);
WUCP_DEC16(wucp_U8_to_U2);
WUCP_DEC16(wucp_U8_to_U2_nc);
WUCP_DEC16(wucp_U8_to_U2sw);
WUCP_DEC16(wucp_U8_to_U2sw_nc);

// mode 0: control codes allowed, 2: refused.
int wucp_U6_to_U8_mode(const uint16_t** in, const uint16_t* in_end, unsigned char** out, unsigned char* out_end,
                       int mode);
// mode 1: control codes allowed, 2: refused.
int wucp_U8_to_U6_mode(const unsigned char** in, const unsigned char* in_end, uint16_t** out, uint16_t* out_end,
                       const uint32_t* replacement, int* counter, int mode);

// One UTF-8 sequence at p (before end) as the decoders read it: a character
// (its value in *value), the input cut inside it, or a sequence that is no
// character; *len is the bytes it takes (for an ill-formed one, the bytes one
// substitution stands for). refuse_controls: U+0000-U+001F, U+007F and
// U+0081-U+009F are WUCP_U8_CONTROL. Values above U+10FFFF are characters
// here; each reader decides what it can carry.
enum WucpU8Read {
  WUCP_U8_CHAR,
  WUCP_U8_CUT,
  WUCP_U8_CONTROL,
  WUCP_U8_BAD_START,
  WUCP_U8_BAD_FOLLOW,
  WUCP_U8_OVERLONG,
  WUCP_U8_SURROGATE
};
WucpU8Read wucp_u8_read(const unsigned char* p, const unsigned char* end, int refuse_controls, uint32_t* value,
                        int* len);
