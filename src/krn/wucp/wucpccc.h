// Layout of the converter cache block. The block is offset-addressed:
// tables are named by byte offsets from the block start, so every field
// here has a fixed width and a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wucpint.h"

// Gives typed views onto one flat memory block that starts at wucpmp: a header, then the code page
// rows, with the conversion tables addressed by number or byte offset. The engine walks input
// bytes through T1 tables until an entry yields a character, then goes through a T2 entry and,
// where that entry names one, a T3 table to the output bytes. The accessors check neither wucpmp
// nor the index, so callers must make sure that the block is there first. Converters keep table
// places of their own, which are good only while their generation equals the header's
// reorg_version. Statistics gather in a process record before they reach the header.
constexpr int32_t WUCP_CCC_MARK = 77;
constexpr int32_t WUCP_VERSION_HALF = 11509141;
constexpr int32_t WUCP_VERSION_3Q = 21509141;
constexpr int32_t WUCP_VERSION = 201509141;
constexpr int32_t WUCP_CCC_LENGTH = 6000000;
constexpr int32_t WUCP_CCC_T7 = 600000;
constexpr int32_t WUCP_MAX_QOV_CODE = 2442;
// Lies above U+10FFFF (1114111) and above the last pseudo-character (0x110100 + 3843 = 1118211),
// so both fit below it, while the engine's "no equivalent" value 0xFFFFFF stays outside. Divided
// by 128 it gives T2 index 9375.
constexpr int32_t WUCP_MAX_ENHANCED_UCHAR = 1200000;
// 258 entries of four bytes: one for each byte value, then two more. The engine reads entry 256
// when the input ends inside a code and input_mode is 1.
constexpr int32_t WUCP_T1_SIZE = 1032;
// 129 entries of four bytes, of which the low seven bits of a character select the first 128. Two
// T3 tables fill exactly one T1 place, so T1 number n covers the T3 numbers 2n and 2n + 1.
constexpr int32_t WUCP_T3_SIZE = 516;
constexpr int32_t WUCP_ROWS_OFFSET = 6384;
constexpr int32_t WUCP_ROW_SIZE = 176;

// One loaded variant of a code page side.
struct WucpCpSlot {
  // The unit depends on the side: input root 7 means byte 7 * 1032 = 7224, whereas an output root
  // is already a byte offset. Passing one to the other's accessor reads unrelated memory.
  int32_t root;  // T1 number (input) or T2 offset (output)
  int32_t entries;
  int32_t added;    // tables added by the load
  int32_t longest;  // longest code in bytes, 127 after a rule
};
static_assert(sizeof(WucpCpSlot) == 16);

// One catalogued code page (176 bytes).
struct WucpCpRow {
  // Four characters fill the field and leave no room for a terminating zero, so compare and print
  // it with an explicit length.
  char id[4];
  // Slot i begins at row offset 4 + 16 * i; the first output slot, 4, is at 68.
  WucpCpSlot slot[8];  // 0-3 input, 4-7 output
  uint16_t width;      // 132
  uint16_t nls_kind;   // 134
  uint16_t minor;      // 136
  uint8_t byte_class;       // 138
  uint8_t flag6;            // 139
  char source;              // 140
  uint8_t long_chars;       // 141
  uint16_t shortcuts_from;  // 142: T1 shortcuts starting at the page
  uint8_t space[4];         // 144
  uint8_t space_len;        // 148
  // Three bytes reach 16777215, enough for an offset in a block of WUCP_CCC_LENGTH bytes: 6000000
  // is 0x5B8D80, stored as 80 8D 5B.
  uint8_t to_head[3];       // 149: offset of the newest T1 shortcut ending at the page (24 bits, little-endian)
  char two;                 // 152
  char segment[5];          // 153
  uint16_t shortcuts_to;    // 158: T1 shortcuts ending at the page
  uint32_t flags;           // 160
  uint8_t reserved164[12];  // shift sequences per input slot, then the newest shortcut starting at the page
};
// Rows are reached by pointer arithmetic, so a changed size would shift every row after the first.
static_assert(sizeof(WucpCpRow) == WUCP_ROW_SIZE);
static_assert(offsetof(WucpCpRow, slot) == 4);
static_assert(offsetof(WucpCpRow, width) == 132);
static_assert(offsetof(WucpCpRow, nls_kind) == 134);
static_assert(offsetof(WucpCpRow, minor) == 136);
static_assert(offsetof(WucpCpRow, byte_class) == 138);
static_assert(offsetof(WucpCpRow, source) == 140);
static_assert(offsetof(WucpCpRow, long_chars) == 141);
static_assert(offsetof(WucpCpRow, space) == 144);
static_assert(offsetof(WucpCpRow, space_len) == 148);
static_assert(offsetof(WucpCpRow, two) == 152);
static_assert(offsetof(WucpCpRow, segment) == 153);
static_assert(offsetof(WucpCpRow, flags) == 160);

// STRT/BACK pair of an ISO-2022 shift sequence.
struct WucpStrtBack {
  // The lengths are needed because the byte arrays carry no terminator of their own; neither may
  // exceed 10.
  uint16_t strt_len;
  uint16_t back_len;
  char strt[10];
  char back[10];
};
static_assert(sizeof(WucpStrtBack) == 24);

// Linear byte-range mapping of a range rule.
struct WucpRangeRecord {
  // Plain bytes need no alignment, so the records follow each other every 108 bytes without gaps.
  uint8_t data[108];
};
static_assert(sizeof(WucpRangeRecord) == 108);

// Loaded F1 filter table.
struct WucpF1Loaded {
  uint32_t hash;
  int32_t offset;
  uint8_t reserved[8];
};
static_assert(sizeof(WucpF1Loaded) == 16);

// The number behind a field is its byte offset. Gaps are spelled out as pad fields so that the
// compiler inserts none: reorg_reason ends at 92, pad93 fills 93 to 95, and the next 32-bit field
// starts at 96.
struct WucpCccHeader {
  int32_t mark;            // 0
  int32_t version;         // 4
  char eyecatcher[12];     // 8
  char createdate[16];     // 20
  char lastreorgdate[16];  // 36
  // A converter whose generation differs from this value must not use its table numbers. The
  // engine then calls the reorganisation and prepares the converter again before it reads any
  // table.
  int32_t reorg_version;   // 52
  uint8_t reorg_done;      // 56
  char reorg_reason[36];   // 57
  uint8_t pad93[3];
  int32_t noof_reorgs;       // 96
  int32_t dd_reorg_version;  // 100
  uint8_t dd_reorg_done;     // 104
  uint8_t pad105[3];
  int32_t noof_dd_reorgs;      // 108
  int32_t overflow;            // 112
  int32_t length;              // 116
  int32_t cache07;             // 120
  int32_t first_t1;            // 124
  int32_t end_t1;              // 128
  int32_t first_t2;            // 132
  int32_t end_t2;              // 136
  int32_t first_t7;            // 140
  int32_t end_t7;              // 144
  int32_t frag_t3;             // 148
  int32_t free_t3;             // 152
  uint16_t noof_cp;            // 156
  uint16_t noof_t1;            // 158
  uint16_t noof_t2;            // 160
  uint16_t noof_t3;            // 162
  int32_t attaches;            // 164
  // Has the same 20 places as the process record's conv array; places 9 and 10 belong to the
  // one-shot UTF-8 converters.
  int32_t conv_stats[20];      // 168: lookups, created objects, clones and conversions by kind
  int64_t bytes_in;            // 248
  int64_t bytes_out;           // 256
  int32_t fill_space_out;      // 264
  int32_t fill_bytes_out;      // 268
  int32_t trunc_bytes_in;      // 272
  int32_t max_qov_code;        // 276
  // The engine's inline path takes this as an inclusive limit and leaves higher characters to the
  // full table walk. It protects the T2 lookup, which is indexed by the character without a
  // further check.
  int32_t max_enhanced_uchar;  // 280
  int32_t free_tcp00;          // 284
  // Two groups of 15 counters, the second one starting at 348. The column is a WucpReadStat value.
  int32_t read_stats[2][15];   // 288
  int32_t pad408[2];           // 408
  uint8_t option1;             // 416
  uint8_t pad417[3];
  int32_t mbc_copy;            // 420
  int32_t verbose;             // 424
  int32_t err_trace;           // 428
  int32_t option16;            // 432
  int32_t option17;            // 436
  char field440[4];            // 440
  int32_t proc_lang_state;     // 444
  int32_t proc_lang_offset;    // 448
  int32_t proc_lang_length;    // 452
  uint8_t lang456[12];         // 456: default country and language
  int32_t logon_lang_state;    // 468
  int32_t logon_lang_offset;   // 472
  uint16_t logon_lang_length;  // 476 (two bytes: the list count follows at 478)
  uint16_t TCPDB_count;        // 478
  uint16_t db_cp_count;        // 480
  char tcpdb_list[200];        // 482
  uint8_t pad682[2];
  int32_t tcp01_offset;  // 684
  uint16_t tcp01_count;  // 688
  uint8_t pad690[2];
  uint8_t rfc_list[14];        // 692
  uint16_t noof_iso2022;       // 706
  WucpStrtBack strt_back[10];  // 708
  // Moves the 64-bit values below from 948, which is not divisible by 8, to 952, which is.
  uint8_t pad948[4];
  uint64_t seen_at[5];          // 952: block addresses seen by the users
  int32_t utf8gui;              // 992
  int32_t rtlinltr;             // 996
  int32_t print_indic_digits;   // 1000
  int32_t bidi_ctrl_filter;     // 1004
  int32_t normalize_input;      // 1008
  int32_t cfont_cache_version;  // 1012
  int32_t option20;             // 1016
  uint8_t reserved1020[768];    // 1020
  int32_t mb_cp_count;          // 1788
  int32_t loaded_f1_count;      // 1792
  uint8_t lang_nls_1796[124];   // 1796: language and NLS settings
  // 70 entries of 16 bytes end at 3040, exactly where range_count begins, so the array cannot grow
  // in place.
  WucpF1Loaded loaded_f1[70];   // 1920
  int32_t range_count;          // 3040
  // A T1 rule entry has six bits for the record number, 0 to 63, but there are only 30 places, so
  // a number has to be checked before it is used as an index.
  WucpRangeRecord ranges[30];   // 3044
  uint8_t pad6284[4];
  uint8_t keep6288[8];  // 6288
  char legacy_cp[4];    // 6296
  uint8_t reserved6300[48];
  int32_t created_by;         // 6348
  int32_t created_by_parent;  // 6352
  int32_t reorg_by;           // 6356
  int32_t reorg_by_parent;    // 6360
  int32_t inval_by;           // 6364
  int32_t inval_by_parent;    // 6368
  char kind_of_memory[12];    // 6372
};
// Ties the header to the fixed start of the rows. A new field has to take its bytes from a
// reserved area, otherwise the build stops here.
static_assert(sizeof(WucpCccHeader) == WUCP_ROWS_OFFSET);
// The size check alone would not notice two fields of equal width changing places; these offset
// checks do.
static_assert(offsetof(WucpCccHeader, version) == 4);
static_assert(offsetof(WucpCccHeader, eyecatcher) == 8);
static_assert(offsetof(WucpCccHeader, createdate) == 20);
static_assert(offsetof(WucpCccHeader, lastreorgdate) == 36);
static_assert(offsetof(WucpCccHeader, reorg_version) == 52);
static_assert(offsetof(WucpCccHeader, reorg_done) == 56);
static_assert(offsetof(WucpCccHeader, reorg_reason) == 57);
static_assert(offsetof(WucpCccHeader, noof_reorgs) == 96);
static_assert(offsetof(WucpCccHeader, dd_reorg_version) == 100);
static_assert(offsetof(WucpCccHeader, dd_reorg_done) == 104);
static_assert(offsetof(WucpCccHeader, noof_dd_reorgs) == 108);
static_assert(offsetof(WucpCccHeader, overflow) == 112);
static_assert(offsetof(WucpCccHeader, length) == 116);
static_assert(offsetof(WucpCccHeader, cache07) == 120);
static_assert(offsetof(WucpCccHeader, first_t1) == 124);
static_assert(offsetof(WucpCccHeader, end_t1) == 128);
static_assert(offsetof(WucpCccHeader, first_t2) == 132);
static_assert(offsetof(WucpCccHeader, end_t2) == 136);
static_assert(offsetof(WucpCccHeader, first_t7) == 140);
static_assert(offsetof(WucpCccHeader, end_t7) == 144);
static_assert(offsetof(WucpCccHeader, frag_t3) == 148);
static_assert(offsetof(WucpCccHeader, free_t3) == 152);
static_assert(offsetof(WucpCccHeader, noof_cp) == 156);
static_assert(offsetof(WucpCccHeader, noof_t1) == 158);
static_assert(offsetof(WucpCccHeader, noof_t2) == 160);
static_assert(offsetof(WucpCccHeader, noof_t3) == 162);
static_assert(offsetof(WucpCccHeader, attaches) == 164);
static_assert(offsetof(WucpCccHeader, conv_stats) == 168);
static_assert(offsetof(WucpCccHeader, bytes_in) == 248);
static_assert(offsetof(WucpCccHeader, bytes_out) == 256);
static_assert(offsetof(WucpCccHeader, fill_space_out) == 264);
static_assert(offsetof(WucpCccHeader, max_qov_code) == 276);
static_assert(offsetof(WucpCccHeader, max_enhanced_uchar) == 280);
static_assert(offsetof(WucpCccHeader, free_tcp00) == 284);
static_assert(offsetof(WucpCccHeader, read_stats) == 288);
static_assert(offsetof(WucpCccHeader, option1) == 416);
static_assert(offsetof(WucpCccHeader, mbc_copy) == 420);
static_assert(offsetof(WucpCccHeader, verbose) == 424);
static_assert(offsetof(WucpCccHeader, err_trace) == 428);
static_assert(offsetof(WucpCccHeader, option16) == 432);
static_assert(offsetof(WucpCccHeader, option17) == 436);
static_assert(offsetof(WucpCccHeader, field440) == 440);
static_assert(offsetof(WucpCccHeader, proc_lang_state) == 444);
static_assert(offsetof(WucpCccHeader, logon_lang_state) == 468);
static_assert(offsetof(WucpCccHeader, logon_lang_length) == 476);
static_assert(offsetof(WucpCccHeader, TCPDB_count) == 478);
static_assert(offsetof(WucpCccHeader, db_cp_count) == 480);
static_assert(offsetof(WucpCccHeader, tcpdb_list) == 482);
static_assert(offsetof(WucpCccHeader, tcp01_offset) == 684);
static_assert(offsetof(WucpCccHeader, tcp01_count) == 688);
static_assert(offsetof(WucpCccHeader, rfc_list) == 692);
static_assert(offsetof(WucpCccHeader, noof_iso2022) == 706);
static_assert(offsetof(WucpCccHeader, strt_back) == 708);
static_assert(offsetof(WucpCccHeader, seen_at) == 952);
static_assert(offsetof(WucpCccHeader, utf8gui) == 992);
static_assert(offsetof(WucpCccHeader, normalize_input) == 1008);
static_assert(offsetof(WucpCccHeader, cfont_cache_version) == 1012);
static_assert(offsetof(WucpCccHeader, option20) == 1016);
static_assert(offsetof(WucpCccHeader, mb_cp_count) == 1788);
static_assert(offsetof(WucpCccHeader, loaded_f1) == 1920);
static_assert(offsetof(WucpCccHeader, range_count) == 3040);
static_assert(offsetof(WucpCccHeader, ranges) == 3044);
static_assert(offsetof(WucpCccHeader, keep6288) == 6288);
static_assert(offsetof(WucpCccHeader, legacy_cp) == 6296);
static_assert(offsetof(WucpCccHeader, created_by) == 6348);
static_assert(offsetof(WucpCccHeader, inval_by_parent) == 6368);
static_assert(offsetof(WucpCccHeader, kind_of_memory) == 6372);

// Only a cast, so wucpmp must not be null. Fetch the pointer anew after a call that may replace
// the block rather than keeping it.
inline WucpCccHeader* wucp_ccc() {
  return reinterpret_cast<WucpCccHeader*>(wucpmp);
}
// Row i lies at 6384 + 176 * i, for example row 2 at 6736.
inline WucpCpRow* wucp_rows() {
  return reinterpret_cast<WucpCpRow*>(wucpmp + WUCP_ROWS_OFFSET);
}

// Table access by number.
inline uint32_t* wucp_t1(int32_t number) {
  // The top three bits of an entry give its kind: 1 a character, 2 the next table, 3 a rule, 4 and
  // 5 one or two finished output bytes. For a two-byte code, the first byte may find kind 2 with
  // 12 in the low 24 bits; the second byte is then looked up in table 12, at byte 12384.
  return reinterpret_cast<uint32_t*>(wucpmp + static_cast<size_t>(number) * WUCP_T1_SIZE);
}
// Indexed by the character's low seven bits. For up to three output bytes, the top byte of a plain
// entry is their count and the bytes follow from the high end: 0x02814000 writes 81 40. An entry
// with the rule bit computes its bytes instead.
inline uint32_t* wucp_t3(int32_t number) {
  return reinterpret_cast<uint32_t*>(wucpmp + static_cast<size_t>(number) * WUCP_T3_SIZE);
}
// Takes a byte offset, not a table number, and it must be even for 16-bit access. Each entry
// covers 128 characters: U+20AC uses entry 65, and place 44 in the T3 table named there.
inline uint16_t* wucp_t2(int32_t offset) {
  return reinterpret_cast<uint16_t*>(wucpmp + offset);
}

// Read-statistics rows of the built-in tables.
enum WucpReadStat {
  // The values are column numbers in the header's read_stats, so inserting a name in the middle
  // would give existing counters another meaning. Values 0 to 10 are taken and the arrays have
  // room up to 14.
  WUCP_RS_TCP00,
  WUCP_RS_TCP01,
  WUCP_RS_TCPDB,
  WUCP_RS_TCPSEG,
  WUCP_RS_TCPSBUILD,
  WUCP_RS_TCPSPTS,
  WUCP_RS_TCPSPTL,
  WUCP_RS_TCPSRULE,
  WUCP_RS_TCP0I,
  WUCP_RS_CODEPOINTS,
  WUCP_RS_RULES,
};
// Process counters waiting to be added to the header.
struct WucpProcStats {
  // The engine adds the bytes consumed and produced at the end of a conversion, also when the
  // output was full or a character failed, so partial work is counted.
  int64_t bytes_in, bytes_out;
  int32_t conv[20];
  int32_t read[2][15];
};
extern WucpProcStats wucpmc_proc_stats;
// Counters of the conversion statistics with a fixed use: calls of the two
// one-shot UTF-8 converters that found their converter prepared.
enum : int { WUCP_STAT_FAST_TO_UTF8 = 9, WUCP_STAT_FAST_FROM_UTF8 = 10 };
// Counts in the first group only; row must be below 15, as nothing checks it here.
inline void wucp_count_read(int row) {
  ++wucpmc_proc_stats.read[0][row];
}

// Process switches.
extern bool wucpmc_verbose, wucpmc_detailed_verbose;
extern int32_t wucpmc_normalize_input;
extern int32_t wucpmc_option20;
extern bool wucpmc_legacy_call;
extern unsigned char wucp_pseudo_hi, wucp_pseudo_lo, wucp_pseudo_u8[3], wucp_pseudo_u8_ok;
extern unsigned char wucp_pseudo2_hi, wucp_pseudo2_lo;

// Cache functions.
int wucpmc__build_ccc(long length, long t7_size, long max_qov_code, const char* kind_of_memory);
void wucpmc__set_state(int32_t state);
// Hands back the place in two forms. The offset is the one to store inside the block, since an
// address holds only while the block stays where it is.
int wucpmc__alloc_t7(const void* data, long length, int32_t* offset, unsigned char** address);
void wucpmc__flush_statistics(void);
void wucpmc__reinit_report(void);

// Catalogue and language handlers.
int wucpdl_load_TCP00_from_F5(void);
int wucpll_read_TCPDB(void);
void wucpll_add_TCPDB_entry(const char* id);
int wucpdl_legacy_code_page(void);
void wucpll_set_major(const char* image113);
int wucpll_enter_TCP01_row(const char* record41);
void wucpll_apply_TCP0I(const char* record287);

// Dump helpers.
void wucpmi_count_since_last(int row, int index, int32_t count);
void wucpmi_reset_counters(void);
// The 25 is not enforced, because an array parameter is a plain pointer in C++: the caller has to
// supply that much room.
void wucpmi__bar(char out[25], long start, long end, long total);
bool wucpqc__valid_timestamp(const char* ts16);

// Table builder.
int wucpml_check_row_space(void);
// Two hexadecimal digits can give all 256 values of the result type, so no value is left over to
// signal a bad digit.
unsigned char wucpml_hex_byte(const char* two);
