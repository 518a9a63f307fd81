// Error information record: the last error of the base library as one
// process-wide text record of 21 NUL-terminated fields between "*ERR*"
// markers, and the system error-text table.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ERR_INFO_MAX = 500;       // size of the record area
constexpr int ERR_INFO_AUX_SIZE = 683;  // second area (copies of the record)
constexpr int ERR_INFO_FIELDS = 21;

// Field numbers (those of ErrReplace).
enum ErrInfoField {
  ERR_FLD_EYECATCHER = 0,
  ERR_FLD_VERSION = 1,
  ERR_FLD_TEXT = 2,
  ERR_FLD_RC = 3,
  ERR_FLD_COMPONENT = 4,
  ERR_FLD_RELEASE = 5,
  ERR_FLD_COMPVERSION = 6,
  ERR_FLD_MODULE = 7,
  ERR_FLD_LINE = 8,
  ERR_FLD_DETAIL = 9,
  ERR_FLD_TIME = 10,
  ERR_FLD_SYSCALL = 11,
  ERR_FLD_ERRNO = 12,
  ERR_FLD_ERRNOTEXT = 13,
  ERR_FLD_COUNTER = 14,
  ERR_FLD_LOCATION = 15,
  ERR_FLD_DESCR_MSGNO = 16,
  ERR_FLD_DESCR_VARGS = 17,
  ERR_FLD_DETAIL_MSGNO = 18,
  ERR_FLD_DETAIL_VARGS = 19,
  ERR_FLD_EYECATCHER2 = 20,
};

// Process-wide state.
extern int err_info_len;          // length of the current record, 0 = none
extern int err_counter;           // sequence number of the last record
extern const char* err_location;  // null in this system
extern int err_msgno_len;         // 0 in this system

// Builds the record from one argument list: the text format's conversions
// take the first arguments, the detail format's the following ones.
int ErrSetText(const char* component, int version, const char* module, int line, const char* text_fmt, int rc,
               const char* detail_fmt, ...);
int ErrSetSysText(const char* component, int version, const char* module, int line, int log_flag, const char* text_fmt,
                  int rc, const char* detail_fmt, const char* syscall, int errnum, ...);
// 0, -1 too large, -5 no memory.
int ErrISetSys(const char* component, int version, const char* module, int line, int log_flag, const char* text, int rc,
               const char* detail, const char* syscall, int errnum, const char* descr_msgno, const char* descr_vargs,
               const char* detail_msgno, const char* detail_vargs);

// The RC field of the current record; "" when there is none.
const char* ErrIGet();
// Field n of the current record (0..20); "" when there is none. Not part of
// the record's interface on the wire; for callers that show a field.
const char* ErrGetFld(int field);
// 0, -1 too long, -5 no memory, -6 bad eyecatcher or incomplete, -8 internal.
int ErrCpNetToInt(const unsigned char* data, int len);
// Field 2, 9, 15, 16, 18: (format, arguments...); 3, 12, 14: (int);
// others: (const char*). 0, -1 too large, -2 no record, -3 bad field.
int ErrReplace(int field, ...);
int ErrClear();
// The current record as a whole: 0, -5 no area, -2 no record.
int ErrGetAttr(char** area, int* len);
// The second (683-byte) area; null until the record area exists.
char* ErrGetAuxArea();
// Makes a saved record current again: 0, -1 too large, -6 bad eyecatcher.
int ErrCpTo(const char* record, int len);
// Copies the table text of number into buf (cut, terminated); "" for 0 and
// unknown numbers. Returns buf.
char* ErrGetErrnoText(int number, char* buf, int size);
// Reduces a format to its conversion specifications joined by ";;;;".
void ErrFmtToVargsFmt(char* out, size_t out_size, const char* fmt);
// Hex dump of a rejected record to the trace; always 0.
int ErrDumpBadInfo(const unsigned char* data, unsigned size);

// Test support: frees nothing, clears the record and the counter.
void ErrResetForTest();

// System error texts: "SYMBOL: message", sorted by number.
struct SysErrTextRow {
  uint32_t number;
  const char* text;
};
extern const SysErrTextRow SysErrTextTable[];
extern const size_t SysErrTextTableRows;  // rows without the end row
// The table text of number, or null.
const char* SysErrTextLookup(uint32_t number);

// EBCDIC (code page 500) to ISO 8859-1, control codes as blanks.
extern const unsigned char ErrEbcdicToAscii[256];
