// Internals of the code page conversion shared between its modules.
#pragma once

#include "wucp.h"

#include <cstdint>
#include <cstdio>
#include <string>

// The first `length` bytes of `text` (up to a NUL) fit for a terminal: control bytes and
// bytes above 0x7E become \xNN (defined with the reader of "TCPDB.DAT").
std::string wucp_printable(const char* text, int length);

// ---------------------------------------------------------------- hooks
// The converter reaches memory, the system log, the clock, the profile and
// the process abort only through this table; tests replace single members
// (for instance the sleep, so that a reorganisation does not wait).
struct WucpSyslogLine {
  int length;
  const char* text;
};

struct WucpHooks {
  int (*cache_alloc)(void** block, int* attached, int* reuse, char kind[12], long size, int location);
  void (*timestamp)(char out[16]);
  void (*syslog)(char severity, const char* id, const char* text64);
  void (*syslog_fs)(const char* text, int length);
  void (*syslog_lines)(int count, const WucpSyslogLine* lines);
  int (*wait_before_clearing)(int seconds);
  int (*sleep)(int seconds);
  void (*profile_read)(const char* name, void** outs[12]);
  // Must not return (noreturn cannot be spelt on a pointer portably; the caller ends the
  // process should a hook return all the same).
  void (*abort)(int kind, const char* msg_class, int msg_number, int zero, int two, const char* d1, int l1,
                const char* d2, int l2);
  int (*default_cp)(char out[4]);
  int (*language_cp)(char out[4]);
  int (*logon_language)(char* out);
};

extern WucpHooks wucp_hooks;
extern const WucpHooks wucp_default_hooks;

int wucphook_cache_alloc(void** block, int* attached, int* reuse, char kind[12], long size, int location);
void wucphook_timestamp(char out[16]);
void wucphook_syslog(char severity, const char* id, const char* text64);
void wucphook_syslog_fs(const char* text, int length);
void wucphook_syslog_lines(int count, const WucpSyslogLine* lines);
int wucphook_wait_before_clearing(int seconds);
int wucphook_sleep(int seconds);
void wucphook_profile_read(const char* name, void** outs[12]);
[[noreturn]] void wucphook_abort(int kind, const char* msg_class, int msg_number, int zero, int two, const char* d1,
                                 int l1, const char* d2, int l2);
int wucphook_default_cp(char out[4]);
int wucphook_language_cp(char out[4]);
int wucphook_logon_language(char* out);
void* wucphook_malloc(void*, void*, void*, long size, int fill);
int wucphook_free(void*, void* block, int tag);
int wucphook_lock_info(void*, void*, int (*writer)(const char*, int, void*), void* user, int level, int* out);

// Copy a text into a fixed-width blank-padded field.
void wucp_pad_copy(char* dest, const char* src, int width);

// ------------------------------------------------------- error reporting
using WucpErrorHookFn = int (*)(int code, int area, int mask, const char* module_id, int location, int line,
                                const char* message, const char* key, const char* d1, int l1, const char* d2, int l2);
extern WucpErrorHookFn WucpErrorHook;

int wucp_error_hook_default(int code, int area, int mask, const char* module_id, int location, int line,
                            const char* message, const char* key, const char* d1, int l1, const char* d2, int l2);
int wucpe__error(int code, int area, int mask, const char* module_id, int location, int line, const char* message,
                 const char* key, const char* d1, int l1, const char* d2, int l2);

struct WucpResultRow {
  int code;
  char text[52];   // name padded to 13, then the message; 51 characters
  char number[4];  // 3 digits
  int syslog;
};
extern const WucpResultRow WucpResultTable[];
const WucpResultRow* wucpe__result_row(int code);

struct WucpErrInfoEntry {
  char area;
  int code;
  char module[8];
  int location;
  int line;
  char msg_class[20];
  char msg_number[3];
  char key[3];
  char detail1[64];
  unsigned char detail1_len;
  char detail2[64];
  unsigned char detail2_len;
  char message[68];
  unsigned char logged;
  long seqno;
};

struct WucpErrInfoRecord {
  int16_t count;
  WucpErrInfoEntry entries[5];
  int syserr;
  char fs_text[72];
  char initiator[30];
  unsigned char chain_open;
};
extern WucpErrInfoRecord WucpErrInfo;

const char* wucpe__module_name(const char* id, char buf[9]);
void wucpe__error_box(const WucpErrInfoRecord* info, void* unused, WucpLineWriter writer);
void wucpe__set_fs_error(int syserr, const char* text);
void wucpe__push_fs_entry(void);
void wucpe__reset_error_info(void);
void wucpe__syslog_entries(WucpErrInfoRecord* info);
int wucpe__write_to_stream(const char* text, int length);
int wucpe__write_to_stderr(const char* text, int length);
int wucpe__write_nothing(const char* text, int length);
int wucpe__call_writer(const char* text, int length, WucpLineWriter writer);
int wucpso__set_trace_level(int level);
int wucpso__set_error_output(int level);
const char* wucpe__area_text(char area);  // 35 characters, not terminated
void wucpe__trim_field(const char* field, int width, char* out);

// Process-wide switches of the error box and the trace.
struct WucpErrSettings {
  int error_output;  // 0..2
  int trace_level;   // 0..2
  int box_style;     // 1 framed, 2 lines
  bool show_seqno;
  bool show_origin_c;
  long seqno;
  long fatal_count;
};
extern WucpErrSettings wucpe_settings;
extern FILE* wucpe_stream;

// Report a failure or warning; returns the hook's answer (rollback rule
// applied).
int wucp_report(int code, char area, const char* module_id, int location, int line, const char* message,
                const char* key, const char* d1 = nullptr, int l1 = 0, const char* d2 = nullptr, int l2 = 0);
// Report a failure that stops an operation with work left undone: a hook
// that answers 0 cannot turn it into a success, the code stays.
int wucp_report_stop(int code, char area, const char* module_id, int location, int line, const char* message,
                     const char* key, const char* d1 = nullptr, int l1 = 0, const char* d2 = nullptr, int l2 = 0);

// Module identifications.
extern const char wucpmc_id[];
extern const char wucphook_id[];
extern const char wucpml_id[];
extern const char wucpll_id[];
extern const char wucpdl_id[];
extern const char wucpc_id[];
extern const char wucpu82r_id[];
extern const char wucpu82w_id[];
extern const char wucpu84r_id[];
extern const char wucpu84w_id[];
extern const char wucpu86r_id[];
extern const char wucpu86w_id[];

// Error settings and stack back to their start values (tests).
void wucpe_reset_for_tests(void);
