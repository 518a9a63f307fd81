// Converter table builder: T1 input tables, T2/T3 output tables and the
// T7 bytes inside the cache block, copy on write between variants, and the
// undo of a failed load.
#pragma once

#include <cstdint>

// T1 entries.
constexpr uint32_t WUCP_T1_KIND = 0xE0000000u;
constexpr uint32_t WUCP_T1_CHAR = 0x20000000u;
constexpr uint32_t WUCP_T1_NEXT = 0x40000000u;
constexpr uint32_t WUCP_T1_RULE = 0x60000000u;
constexpr uint32_t WUCP_T1_LEN_MASK = 0x1F000000u;
constexpr int WUCP_T1_ENTRIES = 258;

inline uint32_t wucp_t1_kind(uint32_t e) {
  return e & WUCP_T1_KIND;
}
inline int wucp_t1_len(uint32_t e) {
  return static_cast<int>((e & WUCP_T1_LEN_MASK) >> 24);
}
inline uint32_t wucp_t1_char(uint32_t c, int len) {
  return WUCP_T1_CHAR | (c & 0xFFFFFFu) | (static_cast<uint32_t>(len & 0x1F) << 24);
}
inline uint32_t wucp_t1_rule(int rule, int attr, int len) {
  return WUCP_T1_RULE | (static_cast<uint32_t>(len & 0x1F) << 24) | (static_cast<uint32_t>(attr & 0x3F) << 13) |
         static_cast<uint32_t>(rule & 0x1FFF);
}

// T2 entries.
constexpr uint16_t WUCP_T2_T3 = 0x8000;
constexpr uint16_t WUCP_T2_RULE = 0x4000;
// T3 entries.
constexpr uint32_t WUCP_T3_RULE = 0x80000000u;

// Bytes reserved for one T2 table.
int32_t wucpml_t2_size(void);

// Load bookkeeping: boundaries and counts saved before a load.
void wucpml_begin_load(void);
int wucpml_alloc(long size);  // copy-on-write map, 0 when made
void wucpml_free_map(void);
void wucpml_mark(long number);  // a table made during this load
bool wucpml_marked(long number);
void wucpml_undo_load(void);

int wucpml_alloc_t1(uint32_t** address, int32_t* number);
int32_t wucpml_alloc_t3(void);
int wucpml_alloc_t2(uint16_t** address, int32_t* offset);
int32_t wucpml_copy_t1(int32_t table);
int32_t wucpml_split_t1_entry(uint32_t* entry, int length);

int32_t wucpn1__next_t1(uint32_t* entry, int mode, int length);
int32_t wucpn3__next_t3(uint16_t* t2_entry, int copy_on_write);

int wucpeic__enter_in_char(int32_t root, const char* name, uint32_t character, int mode, int length,
                           const unsigned char* bytes, int replace, int state);
int wucpeir__enter_in_rule(int32_t root, const char* name, int mode, int rule, int attribute, int length,
                           const unsigned char* bytes, int replace, int force, int state);
int wucpeo4__enter_out_4code(int32_t t2, const char* name, uint32_t character, int length, unsigned char b1,
                             unsigned char b2, unsigned char b3, unsigned char b4, int replace, int copy_on_write);
int wucpeol__enter_out_long(int32_t t2, const char* name, uint32_t character, int length, const unsigned char* bytes,
                            int replace, int copy_on_write);
int wucpeo3__enter_out_rule_char(int32_t t2, uint32_t character, int rule, int parameter, int unused,
                                 int copy_on_write);
int fillCharInAllEmptySlots(uint32_t* entry, uint32_t character, int length, int mode);
