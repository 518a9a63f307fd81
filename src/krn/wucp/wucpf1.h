// Method and F1-use names, character lengths by NLS kind, and the F1
// filter for pairs of single-byte code pages.
#pragma once

#include <cstdint>

const char* wucpf1_method_name(int method);
const char* wucpf1_useF1_name(int use);
int wucpf1_char_length(const unsigned char* text, int available, int kind);

struct WucpF1Cell {
  int action;  // 0 no_op, 32 is_subset, 16 Multibytes, 8 sorry, 1 filter table
  const char* label;
  unsigned char* table;  // 256 bytes for a filter table, null when its data is not built in
};

struct WucpF1SpecialPair;

struct WucpF1CodePage {
  char cp[4];
  int group;
  int cls;
  int f1;
  WucpF1SpecialPair* special;
};

struct WucpF1SpecialPair {
  char target[4];
  WucpF1CodePage* target_row;
  WucpF1Cell cell;
  WucpF1SpecialPair* next;
};

void wucpf1_init(void);
int wucpf1_lookup_code_page(const char cp[4], WucpF1CodePage** row);
int wucpf1_check_pair(const char source[4], const char target[4], unsigned char** table, const char** label,
                      int allow_indirect);
// Back to the state before the first use (tests).
void wucpf1_reset_for_tests(void);

// The filter table of a pair of single-byte code pages, composed from the
// two pages' tables in the converter cache: each byte goes to the byte of
// the same character in the target, or to the target's '#' where the target
// lacks it. False when the cache is not initialized, either page is not a
// single-byte page with data, or a byte would not stay one byte.
bool wucpf1_compose_table(const char source[4], const char target[4], unsigned char table[256]);
// Whether copying the bytes of source unchanged gives the same text in
// target: every byte that is a character (not a control code) of the source
// is the same character in the target, or a control code there. 1 yes, 0 no,
// -1 when it cannot be told (no cache, or a page without single-byte data).
int wucpf1_pages_agree(const char source[4], const char target[4]);
// The hash of a filter table's label, by which the cache lists the tables
// it holds.
uint32_t wucpf1_label_hash(const char* label);
