// ISO-2022 shift sequences: the texts of a shift rule segment and the
// STRT/BACK table of the cache header that numbers the distinct pairs.
#pragma once

#include <cstdint>

// The two sequences of one shift rule (up to 11 bytes are read so that an
// over-long sequence can be refused when it is registered).
struct WucpShiftSeqs {
  int out_len;
  int in_len;
  unsigned char out[11];  // shift-out: enter the shifted set
  unsigned char in[11];   // shift-in: back to the unshifted set
};

// Split STRT and BACK: segment name (blank-padded to 5), optional "unsj" /
// "uneuc" flags, shift-out and shift-in sequences in hexadecimal. Parse errors
// are reported and parsing goes on; returns 0 or the last report's answer.
int wucpdl_parse_shift_rule(const char name[5], const char* strt, int strt_len, const char* back, int back_len,
                            int* unsj, int* uneuc, WucpShiftSeqs* seqs, char segment[5]);
// Parse and give the number of the matching STRT/BACK record, registering the
// pair when it is new (*index -1 when it cannot be registered).
int wucpdl_find_shift_sequence(const char name[5], const char* strt, int strt_len, const char* back, int back_len,
                               int* unsj, int* uneuc, WucpShiftSeqs* seqs, char segment[5], int* index);
// Append one record to the STRT/BACK table.
int wucpmc__register_shift_sequence(int out_len, const unsigned char* out, int in_len, const unsigned char* in);
