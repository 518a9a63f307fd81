// habase64.cpp: Base64 and hexadecimal codecs of the signed manifest.
//
// The decoder is deliberately tolerant (line ends, blanks and stray bytes are
// skipped) because signature blocks travel through mail and editors; it is
// strict only about group completeness and padding.
#include "qovhash.h"

#include <cstring>

namespace {

// Turns bytes into Base64 or hexadecimal text and back. haEncBase64UC asks haEncBase64Size for the
// exact size and checks it before writing anything, while haDecBase64 classifies each character
// through a lookup table, gathers four six-bit values and checks the room group by group. The
// hexadecimal pair does no size checks and leaves both buffers to the caller. The encoders write
// no terminating zero, so callers must go by the lengths.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The three marks lie above 63, so one test, v < 64, tells a Base64 digit from everything else.
constexpr unsigned char kSkip = 254;
constexpr unsigned char kPad = 253;
constexpr unsigned char kInvalid = 255;

// Nine decode tables: three of the standard alphabet, three of the URL alphabet,
// three hexadecimal. Built once, on first use of the decoder.
struct DecodeTables {
  unsigned char t[9][256];
  DecodeTables() {
    for (int k = 0; k < 9; ++k) {
      // Everything starts as invalid, and the digits, padding and blanks are then entered over it.
      std::memset(t[k], kInvalid, 256);
      if (k < 6) {
        const char* alphabet = k < 3 ? kStd : kUrl;
        for (int v = 0; v < 64; ++v) t[k][(unsigned char)alphabet[v]] = (unsigned char)v;
        t[k]['='] = kPad;
      } else {
        for (int v = 0; v < 10; ++v) t[k]['0' + v] = (unsigned char)v;
        for (int v = 0; v < 6; ++v) {
          t[k]['A' + v] = (unsigned char)(10 + v);
          t[k]['a' + v] = (unsigned char)(10 + v);
        }
      }
      t[k][' '] = t[k]['\t'] = t[k]['\r'] = t[k]['\n'] = kSkip;
    }
  }
};

const DecodeTables& tables() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together.
  static const DecodeTables built;
  return built;
}

// Digit values computed at compile time, with -1 for a character that is no hexadecimal digit. int
// is used because the -1 has to stay distinct from the values 0 to 15.
struct HexTable {
  int v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = i;
    for (int i = 0; i < 6; ++i) v['A' + i] = v['a' + i] = 10 + i;
  }
};
constexpr HexTable kHex;

}  // namespace

// Copies kHex into a plain array, 16 entries for each H16. The values are compile-time constants,
// so the table is ready before any dynamic initialisation runs.
const int haHexDigitValue[256] = {
#define H16(b)                                                                                                        \
  kHex.v[b], kHex.v[b + 1], kHex.v[b + 2], kHex.v[b + 3], kHex.v[b + 4], kHex.v[b + 5], kHex.v[b + 6], kHex.v[b + 7], \
      kHex.v[b + 8], kHex.v[b + 9], kHex.v[b + 10], kHex.v[b + 11], kHex.v[b + 12], kHex.v[b + 13], kHex.v[b + 14],   \
      kHex.v[b + 15]
    H16(0),   H16(16),  H16(32),  H16(48),  H16(64),  H16(80),  H16(96), H16(112), H16(128),
    H16(144), H16(160), H16(176), H16(192), H16(208), H16(224), H16(240)
#undef H16
};

const char haHexDigitsLower[17] = "0123456789abcdef";

// Writes exactly 2 * length characters, high digit first: the byte 0x4D becomes "4d".
void haHexEncode(const void* bytes, size_t length, char* out) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = haHexDigitsLower[p[i] >> 4];
    out[2 * i + 1] = haHexDigitsLower[p[i] & 15];
  }
}

// length counts output bytes, so 2 * length characters are read. A bad digit counts as 0 and
// decoding goes on: "4G" stores 0x40 and the result is false. out is therefore filled completely
// even on failure.
bool haHexDecode(const char* text, size_t length, unsigned char* out) {
  bool ok = true;
  for (size_t i = 0; i < length; ++i) {
    int hi = haHexDigitValue[(unsigned char)text[2 * i]];
    int lo = haHexDigitValue[(unsigned char)text[2 * i + 1]];
    if (hi < 0 || lo < 0) {
      ok = false;
      if (hi < 0) hi = 0;
      if (lo < 0) lo = 0;
    }
    out[i] = (unsigned char)(hi * 16 + lo);
  }
  return ok;
}

size_t haEncBase64Size(size_t inputLength, int lineBreak) {
  size_t chars = 4 * ((inputLength + 2) / 3);
  // One line end for each started line of 64 characters. 48 bytes give 64 characters and 1 line
  // end, 65 in all; 49 bytes give 68 and 2, which is 70.
  if (lineBreak) chars += (chars + 63) / 64;
  return chars;
}

int haEncBase64UC(const void* input, size_t inputLength, char* output, size_t outputSize, size_t* outputLength,
                  int lineBreak) {
  const size_t need = haEncBase64Size(inputLength, lineBreak);
  if (outputLength) *outputLength = 0;
  // Checked once for the whole output, so the writes below need no checks. Null pointers are
  // accepted where there is nothing to read or write.
  if (need > outputSize || (need > 0 && output == nullptr) || (inputLength > 0 && input == nullptr)) return -3;
  const unsigned char* in = static_cast<const unsigned char*>(input);
  char* o = output;
  size_t lineChars = 0;
  // Adds the line end right after the 64th character of a line. The padding goes through here too,
  // so that it counts towards the line length.
  auto put = [&](char c) {
    *o++ = c;
    if (lineBreak && ++lineChars == 64) {
      *o++ = '\n';
      lineChars = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= inputLength; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    put(kStd[v >> 18]);
    put(kStd[(v >> 12) & 63]);
    put(kStd[(v >> 6) & 63]);
    put(kStd[v & 63]);
  }
  const size_t rest = inputLength - i;
  if (rest == 1) {
    uint32_t v = (uint32_t)in[i] << 16;
    put(kStd[v >> 18]);
    put(kStd[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (rest == 2) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
    put(kStd[v >> 18]);
    put(kStd[(v >> 12) & 63]);
    put(kStd[(v >> 6) & 63]);
    put('=');
  }
  // Closes a last line that is not full; a full one already got its line end from put. This keeps
  // the output at the size computed above.
  if (lineBreak && lineChars > 0) *o++ = '\n';
  if (outputLength) *outputLength = (size_t)(o - output);
  return 0;
}

// Returns 0, -3 when the output has no room or is null, or -5 for an incomplete group.
// outputLength is set only on success, although bytes may have been written before a failure. The
// two unnamed parameters are ignored.
int haDecBase64(const char* input, size_t inputLength, const void*, const void*, char* output, size_t outputSize,
                size_t* outputLength) {
  if (outputLength) *outputLength = 0;
  const unsigned char* tab = tables().t[2];
  size_t written = 0;
  unsigned values[4];
  int collected = 0;
  if (input == nullptr) inputLength = 0;
  for (size_t i = 0; i < inputLength; ++i) {
    const unsigned char v = tab[(unsigned char)input[i]];
    if (v < 64) {
      values[collected++] = v;
      if (collected == 4) {
        if (outputSize - written < 3 || output == nullptr) return -3;
        output[written++] = (char)(values[0] << 2 | values[1] >> 4);
        output[written++] = (char)((values[1] & 15) << 4 | values[2] >> 2);
        output[written++] = (char)((values[2] & 3) << 6 | values[3]);
        collected = 0;
      }
      continue;
    }
    if (v != kPad) continue;  // blanks, line ends and stray bytes are skipped
    // Three digits carry two bytes: "TWE=" has the values 19, 22 and 4 and gives 77 and 97, "Ma".
    // The two spare low bits of the third digit are dropped.
    if (collected == 3) {
      if (outputSize - written < 2 || output == nullptr) return -3;
      output[written++] = (char)(values[0] << 2 | values[1] >> 4);
      output[written++] = (char)((values[1] & 15) << 4 | values[2] >> 2);
    } else if (collected == 2) {
      if (outputSize - written < 1 || output == nullptr) return -3;
      output[written++] = (char)(values[0] << 2 | values[1] >> 4);
      // After two digits the second '=' must be the very next character; not even a line end may
      // stand between them.
      if (i + 1 >= inputLength || tab[(unsigned char)input[i + 1]] != kPad) return -5;
    }
    // Padding ends the decoding, and whatever follows it is not read.
    if (outputLength) *outputLength = written;
    return 0;
  }
  // Input that stops inside a group without padding is refused: "TWE" returns -5.
  if (collected != 0) return -5;
  if (outputLength) *outputLength = written;
  return 0;
}
