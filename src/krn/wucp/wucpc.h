// Converter objects, the conversion engine and single-character output.
#pragma once

#include <cstdint>

#include "wucpccc.h"

constexpr uint32_t WUCP_PSEUDO_FIRST = 0x110100;
constexpr uint32_t WUCP_PSEUDO_LAST = 0x110100 + 3843;

uint32_t wucpc__pseudo_char_number(char c1, char c2);
// The two name characters of a pseudo-character ("00" outside the range).
void wucpc__pseudo_char_chars(uint32_t number, char* c1, char* c2);
// Text form of a pseudo-character for rules 53 to 57; returns its length.
int wucpc__pseudo_form(int rule, char c1, char c2, unsigned char* out);
int wucpc__put_pseudo_char(uint32_t number, int rule, char** out, char* out_end);

// The text form of a pseudo-character: the introducer and the two name
// characters as three 16-bit values, high byte first.
struct WucpPseudoName {
  unsigned char text[6];
  int length;  // 6
};
// One process-wide record, overwritten by the next call; numbers outside the
// range give the name "00".
const WucpPseudoName* wucpc__pseudo_char_name(uint32_t number);

// Iteration over the 3844 pseudo-character names in name order: the second
// character runs 0-9, A-Z, a-z, then the first one advances the same way.
// Start with a zero-initialised iterator; each call hands out the current
// number and name and advances; after "zz" the next call answers false.
struct WucpPseudoIter {
  int first, second;
  bool done;
};
bool wucpc__next_pseudo_char(WucpPseudoIter* it, uint32_t* number, char name[2]);
// The same, also giving the three UTF-8 bytes of the introducer.
bool wucpc__next_pseudo_char_utf8(WucpPseudoIter* it, uint32_t* number, char name[2], unsigned char intro[3]);

// A value and two hexadecimal texts read as bytes (two digits per byte,
// upper or lower case, any other character skipped; a last lone digit is
// dropped).
struct WucpHexRule {
  uint16_t value;
  char zeros[2];  // "00"
  int strt_count, back_count;
  unsigned char strt[32], back[32];
};
void wucpc__parse_hex_rule(WucpHexRule* rule, uint16_t value, const char* strt, int strt_len, const char* back,
                           int back_len);
int wucpc__range_encode(int record, uint32_t c, unsigned char* out, int room, int* length);
int wucpc__range_decode(int record, const unsigned char* in, int length, uint32_t* c);
void wucpc__hex_dump(char* text, int size, const unsigned char* bytes, int length);

// Memory of prepared converters (tests).
void wucpc_reset_for_tests(void);
int wucpc_memory_count(void);
// The table method's shortcuts (runs of ASCII, common characters) on or off;
// off the method walks the tables for every character (tests).
void wucpc_set_quick_paths(bool on);

struct WucpConverter;
// Substitution of a character that has no equivalent in the target: 0 done,
// 1 failed, 2 output full, 3 neither substitution nor copying is allowed
// (*result holds the code of a failure).
int wucpc__substitute_char(WucpConverter* cv, char** out, char* out_end, const char* in_start, const char* in_end,
                           int* result);

// One 16-bit internal character number, mapped to Unicode through the
// cache's internal character map and written in the target code page:
// 0, 32 (no room), 2048 (no mapping) or another code.
int wucpCConvertQovChar(WucpConverter* cv, char** out, char* out_end, uint32_t number);

// Rule-driven conversion of the input bytes in..in_end through the
// converter's input and output tables, character by character. Status: 0 all
// done, 1 output full, 2 the input ends inside a character, 3 a failure was
// reported (*code holds it), 4 a character cannot be converted (neither
// substitution nor copying allowed). The cursors end after what was done.
int wucpc__rule_convert(WucpConverter* cv, const char** in, const char* in_end, char** out, char* out_end, int* code);
