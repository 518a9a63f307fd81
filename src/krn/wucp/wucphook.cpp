// Default hooks of the code page converter: the services a program without
// its own gets. Every call of the converter goes through wucp_hooks.
#include "wucpint.h"

#include "loct.h"
#include "qovstr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const char wucphook_id[] = "@(#) $Id: //qov/src/krn/wucp/wucphook.c#4 $ default hooks, NOT thread safe";

// The initializers go by position, so they must stay in the member order of WucpHooks.
const WucpHooks wucp_default_hooks = {
    wucphook_cache_alloc, wucphook_timestamp,    wucphook_syslog,
    wucphook_syslog_fs,   wucphook_syslog_lines, wucphook_wait_before_clearing,
    wucphook_sleep,       wucphook_profile_read, wucphook_abort,
    wucphook_default_cp,  wucphook_language_cp,  wucphook_logon_language,
};

// A separate, writable copy: replacing a member here leaves wucp_default_hooks intact to restore
// from.
WucpHooks wucp_hooks = wucp_default_hooks;

// The block is plain process memory, so attached and reuse are 0. A size of zero or less takes the
// same error path as a failed malloc, with *block left null.
int wucphook_cache_alloc(void** block, int* attached, int* reuse, char kind[12], long size, int location) {
  *block = nullptr;
  *attached = 0;
  *reuse = 0;
  wucp_pad_copy(kind, "malloc", 12);
  void* p = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  if (!p)
    return wucp_report_stop(WUCPEINTERN, 'C', wucphook_id, location, __LINE__,
                            "cannot malloc for char code convert cache", "F33");
  *block = p;
  return 0;
}

// Fills all 16 bytes and adds no terminator: 14 digits of local time, then "00". 5 March 2024,
// 07:08:09 gives 2024030507080900.
void wucphook_timestamp(char out[16]) {
  time_t now = time(nullptr);
  struct tm tmv;
  // A zeroed tm still prints as 16 digits, 1900010000000000, so the copy below has a full field to
  // read.
  if (!localtime_cont_r(&now, &tmv)) std::memset(&tmv, 0, sizeof tmv);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d00", (tmv.tm_year + 1900) % 10000, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  std::memcpy(out, buf, 16);
}

// Message ids that begin with CPS, CPT, E10 or E12 are dropped without output. A non-null id must
// have three readable bytes, as they are copied without looking for a NUL.
void wucphook_syslog(char severity, const char* id, const char* text64) {
  if (!id) id = "   ";
  if (!std::strncmp(id, "CPS", 3) || !std::strncmp(id, "CPT", 3) || !std::strncmp(id, "E10", 3) ||
      !std::strncmp(id, "E12", 3))
    return;
  char line[81];
  std::memcpy(line, "Syslog: ", 8);
  line[8] = severity;
  line[9] = ' ';
  std::memcpy(line + 10, id, 3);
  std::memcpy(line + 13, " : ", 3);
  wucp_pad_copy(line + 16, nullptr, 64);
  if (text64) {
    // The text may fill all 64 characters without a terminator; a shorter one keeps the blanks set
    // above.
    size_t n = strnlen(text64, 64);
    std::memcpy(line + 16, text64, n);
  }
  line[80] = 0;
  std::fprintf(stderr, "%s\n", line);
}

void wucphook_syslog_fs(const char* text, int length) {
  if (!text) return;
  // A negative length means that the text ends with a NUL.
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (length > 192) length = 192;
  std::fprintf(stderr, "Syslog: %.*s\n", length, text);
}

void wucphook_syslog_lines(int count, const WucpSyslogLine* lines) {
  for (int i = 0; i < count; ++i) {
    int n = lines[i].length;
    if (n > 188) n = 188;
    if (n < 0) n = 0;
    std::fprintf(stderr, "Syslog: p%d: %.*s\n", i + 1, n, lines[i].text ? lines[i].text : "");
  }
}

int wucphook_wait_before_clearing(int seconds) {
  char ts[17];
  // Time and sleep go through wucp_hooks, so a replaced sleep also shortens this wait. The hook
  // fills 16 bytes, hence the terminator in a 17th.
  wucp_hooks.timestamp(ts);
  ts[16] = 0;
  std::fprintf(stderr, "%s WaitBeforeClearing...\n", ts);
  std::fflush(stderr);
  int rc = wucp_hooks.sleep(seconds);
  wucp_hooks.timestamp(ts);
  std::fprintf(stderr, "%s ...Clearing CCCC now.\n", ts);
  return rc;
}

int wucphook_sleep(int seconds) {
  return SleepSeconds(seconds);
}

// Sets each requested value to null, which stands for a profile without entries; null slots in
// outs are skipped.
void wucphook_profile_read(const char*, void** outs[12]) {
  if (!outs) return;
  for (int i = 0; i < 12; ++i)
    if (outs[i]) *outs[i] = nullptr;
}

void wucphook_abort(int, const char*, int, int, int, const char*, int, const char*, int) {
  std::fflush(stderr);
  std::abort();
}

int wucphook_default_cp(char out[4]) {
  std::memcpy(out, "1100", 4);
  return 128;
}

int wucphook_language_cp(char out[4]) {
  std::memcpy(out, "0000", 4);
  return 128;
}

int wucphook_logon_language(char* out) {
  *out = 'E';
  return 128;
}

void* wucphook_malloc(void*, void*, void*, long size, int fill) {
  if (size <= 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(size));
  // A low byte of 0xDE leaves the memory uninitialized; another value, 0 included, is written to
  // every byte.
  if (p && (fill & 0xFF) != 0xDE) std::memset(p, fill & 0xFF, static_cast<size_t>(size));
  return p;
}

int wucphook_free(void*, void* block, int tag) {
  // With a tag other than 254 the block stays allocated and the caller still owns it.
  if (tag != 254) return -1;
  std::free(block);
  return 0;
}

int wucphook_lock_info(void*, void*, int (*writer)(const char*, int, void*), void* user, int level, int* out) {
  if (level > 2 && writer) writer("Neither semaphores nor mutexes are used.", 40, user);
  if (out) *out = 0;
  return 0;
}

// Cuts a longer text at width and adds no terminator; a null src gives all blanks. "malloc" in
// width 12 becomes six letters and six blanks.
void wucp_pad_copy(char* dest, const char* src, int width) {
  if (!dest || width <= 0) return;
  int n = 0;
  if (src)
    while (n < width && src[n]) ++n;
  if (n) std::memcpy(dest, src, static_cast<size_t>(n));
  std::memset(dest + n, ' ', static_cast<size_t>(width - n));
}
