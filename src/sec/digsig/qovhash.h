// qovhash.h: the hash library (MD5, SHA-1, SHA-256, SHA-384, SHA-512, CRC-32)
// behind one incremental interface, and the Base64 and hexadecimal codecs of
// the signed manifest.
//
// A digest context is a fixed-size caller-owned record so that it can live by
// value inside a per-file record; all cores are our own code.
#pragma once

#include <cstddef>
#include <cstdint>

// Algorithm ids (haAlgId values).
using haAlgId = int;
inline constexpr haAlgId HA_ALG_MD5 = 0xA501;
inline constexpr haAlgId HA_ALG_SHA1 = 0xA502;
inline constexpr haAlgId HA_ALG_SHA256 = 0xA503;
inline constexpr haAlgId HA_ALG_SHA512 = 0xA504;
inline constexpr haAlgId HA_ALG_SHA384 = 0xA505;
inline constexpr haAlgId HA_ALG_CRC32 = 0xC320;

// Result codes of haInit, haUpdate and haFinal.
inline constexpr int HA_OK = 0;
inline constexpr int HA_ENULL = 1;       // null argument, or the length counter overflowed
inline constexpr int HA_ECORRUPTED = 3;  // data added after the digest was finished
inline constexpr int HA_EALGID = 4;      // unknown algorithm id

inline constexpr int HA_MAX_DIGEST = 64;
inline constexpr int HA_MAX_BLOCK = 128;

// Digest context. Callers read only digestSize and digest (valid after haFinal).
struct haCtx {
  int blockSize;
  int digestSize;
  int algId;
  // working state
  union {
    uint32_t w32[8];  // MD5, SHA-1, SHA-256 chaining values; CRC-32 running value in w32[0]
    uint64_t w64[8];  // SHA-384, SHA-512 chaining values
  } state;
  uint64_t lengthLow;   // message length in bytes, low 64 bits
  uint64_t lengthHigh;  // and high 64 bits (overflow checks of the SHA family)
  unsigned char partial[HA_MAX_BLOCK];
  uint32_t partialLength;
  int computed;   // the digest has been finished
  int corrupted;  // sticky result code of the SHA family
  unsigned char digest[HA_MAX_DIGEST];
};

int haInit(haCtx* ctx, int id);
int haUpdate(haCtx* ctx, const void* data, unsigned length);
int haFinal(haCtx* ctx);

// Id of an algorithm name of exactly `length` characters ("SHA256", "sha-256"...), 0 when none.
int haAlgFromName(const char* name, size_t length);
// Canonical name of an id, null for other ids.
const char* haAlgName(int id);
// Digest size in bytes of an id, 0 for other ids.
int haAlgDigestSize(int id);

// Base64 encoding with the standard alphabet. With lineBreak non-zero a newline
// follows every 64 characters and ends a shorter last line. Returns 0, or -3 when
// the output is too small (nothing written). No terminator is written.
int haEncBase64UC(const void* input, size_t inputLength, char* output, size_t outputSize, size_t* outputLength,
                  int lineBreak);
// Room haEncBase64UC needs for inputLength bytes.
size_t haEncBase64Size(size_t inputLength, int lineBreak);

// Base64 decoding; skips blanks, line ends and every byte outside the alphabet.
// Returns 0, -3 (output too small) or -5 (bad length or padding). The output may
// overlap the input when it starts at or before it. The reserved arguments are not read.
int haDecBase64(const char* input, size_t inputLength, const void* reserved1, const void* reserved2, char* output,
                size_t outputSize, size_t* outputLength);

// Hexadecimal digit values: 0..15 for '0'-'9', 'A'-'F', 'a'-'f', -1 for every other byte.
extern const int haHexDigitValue[256];
// Lower-case hexadecimal digits used for digest text.
extern const char haHexDigitsLower[17];

// Writes 2*length lower-case hexadecimal characters (no terminator).
void haHexEncode(const void* bytes, size_t length, char* out);
// Reads 2*length hexadecimal characters (either case) into length bytes. Returns
// false when a character is not a hexadecimal digit (the bytes are still written,
// such a digit counting as 0).
bool haHexDecode(const char* text, size_t length, unsigned char* out);
