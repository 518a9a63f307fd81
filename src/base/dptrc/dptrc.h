// Developer trace: one plain-text trace file with entries, time-stamp lines,
// error and warning lines carrying their source location, and hex dumps that
// hide the values of sensitive fields.
//
// Calling convention of a traced component:
//   if (trc_level >= 1) {
//     ++trc_in_trace;
//     DpTrcSetLocation(__FILE__, __LINE__);
//     DpTrcErr(trc_file, "%.32s: failed (rc=%d)\n", "MyFunc", rc);
//     --trc_in_trace;
//   }
// The DPTRC_* macros below wrap exactly that.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

// The trace destination: a stdio file (normally the trace file) or the
// address of a component record of ctrcadm; null means standard error.
typedef FILE* CTrcHandle;

#define DPTRC_RELEASE "754"
#define DPTRC_FILE_NAME "dev_qovmanifest.trc"
#define DPTRC_ERROR_PREFIX "*** ERROR => "
#define DPTRC_WARNING_PREFIX "*** WARNING => "

// Process-wide trace state.
// The level is read by every thread before each trace call and may be changed
// while other threads run (a test, a component switching the trace on), so it is
// atomic; the location is per thread; the rest of this state is set up before
// threads start.
extern std::atomic<int> trc_level;     // 0 off, 1 errors, 2 information, 3 full detail
extern CTrcHandle trc_file;            // the handle every component passes
extern std::atomic<int> trc_in_trace;  // raised around every trace call
extern int trc_entry_level;            // level of the entry being written (2 normally)
// "%-12.12s%d": base name and line of the next error entry. Per thread: a thread sets it right
// before its own error entry, so another thread's entry in between must not change it.
extern thread_local char trc_location[32];

// Output hook: when set, takes all output instead of the file.
typedef void (*DpTrcOutputHook)(const char* text, size_t len, void* user);
extern DpTrcOutputHook trc_output_hook;
extern void* trc_output_hook_user;
extern CTrcHandle trc_output_hook_handle;

// Patterns checked against every entry; the list ends with a row whose
// pattern is null. Empty in this system.
typedef void (*DpTrcPatternCallback)(CTrcHandle hdl, const char* pattern);
struct DpTrcPatternRow {
  const char* pattern;
  DpTrcPatternCallback callback;
};
extern DpTrcPatternRow* trc_pattern_list;

// System-log hooks and context-information hook (never set in this system).
typedef void (*DpTrcSysLogFieldHook)(const char* kind, const char* record, size_t len);
typedef void (*DpTrcSysLogWriteHook)(const char* msgid, int line);
typedef int (*DpTrcContextInfoHook)(int what, char* buf, size_t size, const char* fmt);
extern DpTrcSysLogFieldHook trc_syslog_field_hook;
extern DpTrcSysLogWriteHook trc_syslog_write_hook;
extern DpTrcContextInfoHook trc_contextinfo_hook;

// Component records (2000 of 32 bytes); no code of this system creates one.
struct CTrcCompFile {
  FILE* file;
  time_t last_stamp;
};
struct CTrcComp {
  char tag;  // not 0 while the record is in use
  char pad_[3];
  int level;
  int indent;
  int pad2_;
  CTrcCompFile* fileinfo;
  char pad3_[8];
};
static_assert(sizeof(CTrcComp) == 32);
constexpr int CTRC_MAX_COMPONENTS = 2000;
extern CTrcComp ctrcadm[CTRC_MAX_COMPONENTS];
// The handle of component record i (for tests and for a future registry).
CTrcHandle CTrcCompHandle(int i);

// Registration of the extension points. Nothing in this program registers
// anything; a program that embeds the trace uses these instead of writing the
// globals above.
//
// A component: the first free record of ctrcadm gets the tag (not 0), the
// level, indent 0 and its own output file (null: standard error) with its own
// time-stamp second. Returns the component's handle, or null when the tag is
// 0 or every record is in use.
CTrcHandle CTrcCompCreate(char tag, int level, FILE* file);
// Level and indent (0..31 steps of two blanks) of a component in use; false
// for a handle that is not one.
bool CTrcCompSetLevel(CTrcHandle comp, int level);
bool CTrcCompSetIndent(CTrcHandle comp, int indent);
// Gives the record back (its file stays open; it belongs to the caller).
bool CTrcCompFree(CTrcHandle comp);
// Output hook (null removes it); handle is what CTrcOpen hands out meanwhile.
void DpTrcSetOutputHook(DpTrcOutputHook hook, void* user, CTrcHandle handle);
// Pattern list, ended by a row whose pattern is null or empty (null: none).
// The rows are used in place and must outlive the registration.
void DpTrcSetPatterns(DpTrcPatternRow* rows);
// System-log hooks: both must be set for DpTrcSysLog/DpTrcSysLogErr to write.
void DpTrcSetSysLogHooks(DpTrcSysLogFieldHook field, DpTrcSysLogWriteHook write);
void DpTrcSetContextInfoHook(DpTrcContextInfoHook hook);

// Formatter codes of DpTrcV / DpTrcErrV.
constexpr int DPTRC_FMT_NARROW = 1;
constexpr int DPTRC_FMT_STANDARD = 2;
// Flag bits.
constexpr int DPTRC_F_TIMESTAMP = 1;
constexpr int DPTRC_F_LINESTART = 2;
constexpr int DPTRC_F_WARNING = 4;

CTrcHandle CTrcStart(int level);
CTrcHandle CTrcOpen(const char* name, const char* mode);
void CTrcPrintRaw(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int CTrcGetCompLevel(CTrcHandle hdl, const char* title, const void* data, size_t size);
void CTrcTimeStamp(CTrcHandle hdl, int flags);

int DpTrcSetLocation(const char* file, int line);

void DpTrc(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcCont(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcA(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcNoTime(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcV(CTrcHandle hdl, int formatter, int flags, const char* fmt, va_list ap);

void DpTrcErr(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcErrA(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcWarning(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcErrV(CTrcHandle hdl, int formatter, int flags, const char* fmt, va_list ap);

void DpTrcErrno(CTrcHandle hdl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcErrnoV(CTrcHandle hdl, const char* fmt, va_list ap);

// Formatters: 0 done, -2 cut (the text is terminated at size - 1), -1 failed.
int DpTrcVSprintfU(char* buf, size_t size, const char* fmt, va_list ap, int* len);
int DpTrcVSprintf(size_t size, const char* fmt, va_list ap, int* len);
// The buffer DpTrcVSprintf formats into (8192 bytes, per thread).
const char* DpTrcVSprintfBuffer();

bool DpTrcMatchPatterns(CTrcHandle hdl, const char* pattern);
bool DpTrcWildcardMatch(const char* text, const char* pattern);

// Masking state of one hex dump (fresh per dump).
struct DpTrcMaskState {
  bool masking = false;
  int row = -1;           // row of DpTrcMaskTable that started the masking
  long end = -1;          // data index behind the last masked byte, -1 unknown
  long keyword_end = -1;  // data index behind the keyword itself
};
typedef int (*DpTrcByteFilter)(int byte);
int DpTrcByteIdentity(int byte);
// Builds one dump line into out (at least 128 bytes); returns its length.
int DpTrcHexDumpLine(char* out, const void* line_addr, int start_index, int line_no, int offset,
                     const unsigned char* data, int data_len, int line_count, int last_index, DpTrcByteFilter filter,
                     bool first_line, DpTrcMaskState* mask);

void DpTrcSysLog(const char* msgid, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DpTrcSysLogErr(const char* msgid, const char* field1, const char* field2, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Puts the trace back to its start state (level 0, no file, no hooks, time-stamp
// state cleared). For tests; closes a trace file that CTrcOpen opened.
void DpTrcReset();

// The calling convention in one line each.
#define DPTRC_ERR(...)                      \
  do {                                      \
    if (trc_level >= 1) {                   \
      ++trc_in_trace;                       \
      DpTrcSetLocation(__FILE__, __LINE__); \
      DpTrcErr(trc_file, __VA_ARGS__);      \
      --trc_in_trace;                       \
    }                                       \
  } while (0)
#define DPTRC_WARN(...)                     \
  do {                                      \
    if (trc_level >= 1) {                   \
      ++trc_in_trace;                       \
      DpTrcSetLocation(__FILE__, __LINE__); \
      DpTrcWarning(trc_file, __VA_ARGS__);  \
      --trc_in_trace;                       \
    }                                       \
  } while (0)
#define DPTRC_INFO(level, ...)      \
  do {                              \
    if (trc_level >= (level)) {     \
      ++trc_in_trace;               \
      DpTrc(trc_file, __VA_ARGS__); \
      --trc_in_trace;               \
    }                               \
  } while (0)
