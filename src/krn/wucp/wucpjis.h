// Byte arithmetic between the forms of the Japanese character set JIS X 0208
// (Shift_JIS, its level-1 form, JIS 7-bit pairs between shift sequences and
// EUC-JP) and the language variants of the blended code pages.
//
// The byte conversions share one shape: (output start, output capacity in /
// bytes written out, input start, input length) and answer 0, WUCPETOOLONG
// (32: the output cannot take the next character or sequence) or, for
// wucp_sjis1_to_euc, WUCPENOCONV (2048). A sequence or pair is never written
// in part. None of them reports through the error hook; the caller does.
#pragma once

#include <cstdint>

namespace wucpjis {
// Pair arithmetic (modulo 256).
void sjis_pair_to_jis(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2);
void jis_pair_to_sjis(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2);
void jis_pair_to_sjis1(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2);
bool is_sjis_double(unsigned char lead, unsigned char trail);
bool is_sjis1_double(unsigned char lead, unsigned char trail);
}  // namespace wucpjis

// Runs of double-byte Shift_JIS characters to a JIS output form; target is
// the four digits of the output code page ("8200", "8210", "8211" or another).
// *in_len becomes the length of the run that was converted.
int wucp_sjis_run_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, const char* target);
int wucp_sjis1_run_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, const char* target);

int wucp_sjis_to_8200(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis_to_8210(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis_to_8211(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis1_to_8200(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis1_to_8210(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis1_to_8211(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);

int wucp_sjis_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_sjis1_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_euc_to_sjis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_euc_to_jis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);

// JIS readers: ESC $ B enters double-byte mode, ESC ( B and ESC ( J leave it.
// On return *in_len holds the bytes consumed (less than given when the output
// filled up or the input ends inside a pair), so a caller can go on from there.
int wucp_jis_to_sjis(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_jis_to_sjis1(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);
int wucp_jis_to_euc(unsigned char* out, int* out_len, const unsigned char* in, int* in_len);

// The same readers starting in the mode *double_mode gives (true: inside the
// double-byte set) and leaving the mode at the end in it, so that a text can
// be read in pieces; target 0 Shift_JIS, 1 its level-1 form, 2 EUC. With
// keep_cut_escape an escape sequence cut by the end is left unconsumed.
int wucp_jis_read(unsigned char* out, int* out_len, const unsigned char* in, int* in_len, int target, bool* double_mode,
                  bool keep_cut_escape);

// One EUC pair in place into a level-1 Shift_JIS pair.
void wucp_euc_pair_to_sjis1(unsigned char* first, unsigned char* second);
// Length of the EUC character at text: 0 (nothing, or only a lead byte
// available), 1 or 2.
int wucp_euc_char_length(const unsigned char* text, int available);

// Language variants of the blended code pages 61xx, 62xx, 65xx. Return the
// code page to use (4 characters, not terminated when it is the argument
// itself); other code pages come back unchanged with the flag untouched.
const char* wucpc__cp_variant_for_language(const char* cp, char key, int* flag);
const char* wucpc__cp_read_all_for_language(const char* cp, char key, int* flag);

// A character under shift sequence rule - 58 (two bytes, high byte first;
// rules 58 to 67) or rule - 73 (one byte; rules 73 to 82) of the STRT/BACK
// table. Neighbouring characters of one shifted set share one shift-out and
// one shift-in: when the output just before the cursor ends with the shift-in
// of the sequence written last, the cursor backs up over it. Answers 0, 32
// (nothing written) or 1 (no such sequence).
struct WucpConverter;
int wucpc__put_shifted_2byte(WucpConverter* cv, char* out_start, char** out, char* out_end, int rule, uint32_t c);
int wucpc__put_shifted_1byte(WucpConverter* cv, char* out_start, char** out, char* out_end, int rule, uint32_t c);
