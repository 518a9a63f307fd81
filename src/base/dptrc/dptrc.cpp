// Developer trace.
//
// Entries are built in a line buffer and written in one piece. The buffers
// and the error location are per thread: entries from several threads may
// interleave in the file, but never mix their text or name another thread's
// source line.
#include "dptrc.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "loct.h"
#include "qovplat.h"
#include "qovstr.h"

// DpTrcV and DpTrcErrV do not test this level, so an entry sent to a plain file handle is written
// whatever its value. Here it only decides on the start banner, the text in it and the blank line
// before a time stamp. Components carry a level of their own.
std::atomic<int> trc_level{0};
CTrcHandle trc_file = nullptr;
std::atomic<int> trc_in_trace{0};
// Threshold for ordinary entries of a component: DpTrcV drops the entry when the component's level
// is below it. Errors and warnings use the fixed threshold 1 instead.
int trc_entry_level = 2;
// Fixed layout: the base file name padded or cut to 12 characters, then the line number in
// decimal. Readers take the number from offset 12, so the width must stay the same in
// DpTrcSetLocation, the error suffixes and the system log calls.
thread_local char trc_location[32] = "";

// While set, this hook receives the output in place of the file, and flushing is skipped.
DpTrcOutputHook trc_output_hook = nullptr;
void* trc_output_hook_user = nullptr;
CTrcHandle trc_output_hook_handle = nullptr;
DpTrcPatternRow* trc_pattern_list = nullptr;
DpTrcSysLogFieldHook trc_syslog_field_hook = nullptr;
DpTrcSysLogWriteHook trc_syslog_write_hook = nullptr;
DpTrcContextInfoHook trc_contextinfo_hook = nullptr;
// A component handle is the address of an element of this array passed off as a file handle. A tag
// of 0 marks the element as not in use.
CTrcComp ctrcadm[CTRC_MAX_COMPONENTS];

namespace {

constexpr size_t kBufSize = 8192;
constexpr size_t kMaxErrFormat = 1024;
constexpr const char* kTraceSource = "src/base/dptrc/dptrace";

thread_local char t_line[kBufSize];    // one entry
// Kept apart from t_line so that a message of the trace itself, issued while an entry is half
// built, does not overwrite that entry or what the pattern check reads afterwards.
thread_local char t_print[kBufSize];   // header and the trace's own messages
thread_local char t_narrow[kBufSize];  // DpTrcVSprintf's buffer
thread_local size_t t_last_len = 0;    // length of the last entry in t_line

// The time-stamp state is shared by every thread that traces: g_stamp_lock
// guards it (and the components' last stamps). It is recursive because writing
// a stamp may come back here through an output hook on the same thread, which
// g_in_stamp then keeps from stamping twice.
std::recursive_mutex g_stamp_lock;
time_t g_last_stamp = 0;
int trc_stamp_counter = 0;
bool g_in_stamp = false;
// Whether the output last ended a line: every tracing thread reads and sets it.
std::atomic<bool> g_at_line_start{true};
FILE* g_opened = nullptr;  // the file CTrcOpen opened last

// Compares addresses only and never looks inside the handle, because h may be a real stream or a
// disguised array element. Code that needs a stream must go through FileOf, since using a
// component handle as a stream would corrupt memory.
bool IsComp(CTrcHandle h) {
  auto p = reinterpret_cast<const char*>(h);
  auto lo = reinterpret_cast<const char*>(&ctrcadm[0]);
  auto hi = reinterpret_cast<const char*>(&ctrcadm[CTRC_MAX_COMPONENTS]);
  return p >= lo && p < hi;
}

CTrcComp* Comp(CTrcHandle h) {
  return IsComp(h) ? reinterpret_cast<CTrcComp*>(h) : nullptr;
}

// Null both for plain file handles and for components without a tag. Callers then apply no level
// check and write no prefix.
CTrcComp* CompInUse(CTrcHandle h) {
  CTrcComp* c = Comp(h);
  return c != nullptr && c->tag != 0 ? c : nullptr;
}

// Falls back to stderr for a null handle and for a component without an open file, so the result
// is never null.
FILE* FileOf(CTrcHandle h) {
  if (CTrcComp* c = Comp(h)) return c->fileinfo != nullptr && c->fileinfo->file != nullptr ? c->fileinfo->file : stderr;
  return h != nullptr ? h : stderr;
}

void Out(CTrcHandle h, const char* text, size_t len) {
  if (len == 0) return;
  if (trc_output_hook != nullptr) {
    trc_output_hook(text, len, trc_output_hook_user);
    return;
  }
  std::fwrite(text, 1, len, FileOf(h));
}

void Flush(CTrcHandle h) {
  if (trc_output_hook == nullptr) std::fflush(FileOf(h));
}

// The trace's own messages ("*** ERROR => ... [file line]").
void OwnMessage(CTrcHandle h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void OwnMessage(CTrcHandle h, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(t_print, kBufSize, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so a cut message must be limited to
  // the 8191 characters really in the buffer.
  Out(h, t_print, static_cast<size_t>(n) < kBufSize ? static_cast<size_t>(n) : kBufSize - 1);
}

// Component prefix (tag, two blanks, indent) into buf; its length.
size_t CompPrefix(CTrcComp* c, char* buf, bool line_start) {
  // The result is at most 65 characters: 3 for the tag part and 2 for each of up to 31 indent
  // steps. The 80-byte buffer in DpTrcV and the space check before the context line in DpTrcErrV
  // rely on this. No terminating zero is written, and without line_start the indent is still
  // added.
  size_t n = 0;
  if (c == nullptr) return 0;
  if (line_start) {
    buf[n++] = c->tag;
    buf[n++] = ' ';
    buf[n++] = ' ';
  }
  int steps = c->indent < 0 ? 0 : (c->indent > 31 ? 31 : c->indent);
  for (int i = 0; i < steps; ++i) {
    buf[n++] = ' ';
    buf[n++] = ' ';
  }
  return n;
}

void CheckPatterns(CTrcHandle h) {
  if (trc_pattern_list == nullptr) return;
  // The list ends at the first row whose pattern is null or empty. The entry under test stays in
  // t_line while the match is reported, because OwnMessage writes through t_print.
  for (DpTrcPatternRow* row = trc_pattern_list; row->pattern != nullptr && row->pattern[0] != 0; ++row) {
    if (DpTrcMatchPatterns(h, row->pattern)) {
      OwnMessage(h, "\nDpTrc: found match for pattern >%s< in output\n", row->pattern);
      if (row->callback != nullptr) row->callback(h, row->pattern);
    }
  }
}

// The runtime's asctime layout of a broken-down time, 24 characters.
void AscTime(const struct tm& tm, char out[32]) {
  static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* w = tm.tm_wday >= 0 && tm.tm_wday < 7 ? wd[tm.tm_wday] : "???";
  const char* m = tm.tm_mon >= 0 && tm.tm_mon < 12 ? mo[tm.tm_mon] : "???";
  // The day takes three columns, which supplies the blank after the month: 1 January 2025,
  // 09:05:03 becomes "Wed Jan  1 09:05:03 2025", exactly 24 characters.
  std::snprintf(out, 32, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", w, m, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                1900 + tm.tm_year);
}

// Cuts a format at max characters without leaving a conversion open.
size_t CutFormat(const char* fmt, size_t max) {
  size_t len = std::strlen(fmt);
  if (len <= max) return len;
  size_t cut = max;
  // Remembers where an unfinished conversion began, with SIZE_MAX meaning none. With max 10 and
  // "%5d" starting at index 8, the scan reaches the limit before the "d", so the result is 8 and
  // the whole conversion is dropped. Otherwise vsnprintf would be given a format ending in a lone
  // "%5".
  size_t i = 0, open = SIZE_MAX;
  while (i < cut) {
    if (fmt[i] == '%') {
      // A "%%" pair is stepped over as one unit. If the limit falls between the two signs, the
      // first counts as an open conversion and is left out too.
      if (i + 1 < cut && fmt[i + 1] == '%') {
        i += 2;
        continue;
      }
      open = i;
      ++i;
      while (i < cut && std::strchr("diouxXeEfFgGaAcspn%", fmt[i]) == nullptr) ++i;
      if (i < cut) {
        open = SIZE_MAX;
        ++i;
      }
      continue;
    }
    ++i;
  }
  return open != SIZE_MAX ? open : cut;
}

const char* ErrnoText(int e, char* buf, size_t size) {
  // strerrorname_np knows only real error numbers, so this filters out values for which strerror_r
  // would make up an "Unknown error" text.
  if (strerrorname_np(e) == nullptr) return "illegal errno";
  // This is the GNU form of strerror_r, which may return a constant string and leave buf
  // untouched, so only the returned pointer may be used.
  const char* text = strerror_r(e, buf, size);
  if (text == nullptr) return "illegal errno";
  // Keeps the text below 256 characters, which DpTrcErrnoV counts on when it reserves room behind
  // the message.
  if (std::strlen(text) >= 256) return "error text too long";
  return text;
}

}  // namespace

CTrcHandle CTrcCompHandle(int i) {
  if (i < 0 || i >= CTRC_MAX_COMPONENTS) return nullptr;
  return reinterpret_cast<CTrcHandle>(&ctrcadm[i]);
}

// Writes without prefix, time stamp or level check, and leaves t_line and the line-start state as
// they were.
void CTrcPrintRaw(CTrcHandle hdl, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(t_print, kBufSize, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < kBufSize ? static_cast<size_t>(n) : kBufSize - 1;
  if (trc_output_hook != nullptr)
    trc_output_hook(t_print, len, trc_output_hook_user);
  else
    std::fputs(t_print, FileOf(hdl));
}

CTrcHandle CTrcOpen(const char* name, const char* mode) {
  (void)name;  // the file name is fixed
  {
    std::lock_guard<std::recursive_mutex> lock(g_stamp_lock);
    // Forgetting the last stamp makes the next entry on a plain handle write a fresh time stamp.
    g_last_stamp = 0;
  }
  CTrcHandle h;
  if (trc_output_hook != nullptr) {
    h = trc_output_hook_handle;
  } else {
    FILE* f = PlatOpenLogStream(DPTRC_FILE_NAME, mode != nullptr && mode[0] == 'a');
    // When the file cannot be opened the trace goes on to stderr. g_opened is not set in that
    // case, so DpTrcReset will not close stderr.
    if (f == nullptr) {
      std::fprintf(stderr, "*** ERROR => CTrcOpen: fopen %s\n", DPTRC_FILE_NAME);
      f = stderr;
    } else {
      g_opened = f;
    }
    h = f;
  }
  // With an output hook the banner is written only from level 2 on; a file gets it at any level.
  if (!(trc_output_hook != nullptr && trc_level < 2)) {
    CTrcPrintRaw(h, "\n---------------------------------------------------\n");
    CTrcPrintRaw(h, "trc file: \"%s\", trc level: %d, release: \"%s\"\n", DPTRC_FILE_NAME, trc_level.load(), DPTRC_RELEASE);
    CTrcPrintRaw(h, "---------------------------------------------------\n");
    Flush(h);
  }
  return h;
}

CTrcHandle CTrcStart(int level) {
  // A second start while the trace file is open would truncate the live
  // file under its open handle; hand out the open one instead.
  if (trc_file != nullptr && trc_file == g_opened) return trc_file;
  // The level has to be set before CTrcOpen, which prints it in the banner. If a trace file is
  // already set, both its level and trc_file stay as they are and the caller merely gets the new
  // handle.
  if (trc_file == nullptr) trc_level = level;
  CTrcHandle h = CTrcOpen(DPTRC_FILE_NAME, "w");
  if (trc_file == nullptr) trc_file = h;
  return h;
}

// A handle that is not a component in use reports level 3.
int CTrcGetCompLevel(CTrcHandle hdl, const char* title, const void* data, size_t size) {
  (void)title;
  (void)data;
  (void)size;
  if (CTrcComp* c = CompInUse(hdl)) return c->level;
  return 3;
}

void CTrcTimeStamp(CTrcHandle hdl, int flags) {
  (void)flags;
  CTrcComp* c = CompInUse(hdl);
  if (c != nullptr && c->level <= 0) return;
  // Writing and flushing may change errno. It is put back on every path from here, so that tracing
  // does not disturb a caller who has yet to look at it.
  const int saved_errno = errno;
  std::lock_guard<std::recursive_mutex> lock(g_stamp_lock);
  ++trc_stamp_counter;
  const time_t now = time(nullptr);
  time_t* last = (c != nullptr && c->fileinfo != nullptr) ? &c->fileinfo->last_stamp : &g_last_stamp;
  // Within one second, 39 calls in a row pass without a stamp and the 40th writes one and resets
  // the counter. A new second writes one at once. The counter is shared by all handles, while the
  // last time is kept per component file where there is one.
  if (trc_stamp_counter < 40 && now == *last) {
    errno = saved_errno;
    return;
  }
  *last = now;
  // The lock is recursive, so it does not stop the same thread from entering again through the
  // output hook; this flag does. The time was stored before this point, so a nested call in the
  // same second normally returns early.
  if (!g_in_stamp) {
    g_in_stamp = true;
    struct tm tm;
    char text[32] = "";
    if (localtime_cont_r(&now, &tm) != nullptr) AscTime(tm, text);
    char line[64];
    size_t n = 0;
    if (trc_level == 1) line[n++] = '\n';
    if (c != nullptr) {
      line[n++] = c->tag;
      line[n++] = ' ';
    }
    int k = std::snprintf(line + n, sizeof line - n, "%.24s\n", text);
    if (k > 0) n += static_cast<size_t>(k);
    Out(hdl, line, n);
    g_in_stamp = false;
  }
  Flush(hdl);
  trc_stamp_counter = 0;
  errno = saved_errno;
}

int DpTrcSetLocation(const char* file, int line) {
  const char* base = file != nullptr ? file : "";
  for (const char* p = base; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return snprintf_or_fail(trc_location, sizeof trc_location, "%-12.12s%d", base, line);
}

// Returns 0 when the text fits, -2 when it was cut to size - 1 characters and -1 when it could not
// be formatted. A cut text is still terminated and *len is its real length, so callers can go on
// with it. With size 0 or a null buffer the result is also -2, but nothing is written.
int DpTrcVSprintfU(char* buf, size_t size, const char* fmt, va_list ap, int* len) {
  if (len != nullptr) *len = 0;
  if (size == 0 || buf == nullptr) return -2;
  if (size > INT32_MAX) return -1;
  size_t n;
  if (std::strchr(fmt, '%') == nullptr) {
    n = std::strlen(fmt);
    if (n >= size) {
      std::memcpy(buf, fmt, size - 1);
      buf[size - 1] = 0;
      if (len != nullptr) *len = static_cast<int>(size - 1);
      return -2;
    }
    std::memcpy(buf, fmt, n + 1);
  } else if (std::strcmp(fmt, "%s") == 0 || std::strcmp(fmt, "%s\n") == 0) {
    va_list aq;
    // Reading from a copy leaves the caller's argument list where it was.
    va_copy(aq, ap);
    const char* s = va_arg(aq, const char*);
    va_end(aq);
    if (s == nullptr) s = "(null)";
    const size_t sl = std::strlen(s);
    const bool nl = fmt[2] == '\n';
    n = sl + (nl ? 1 : 0);
    // With size 4, "%s\n" and "abc", n is 4 and does not leave room for the terminator: "abc" is
    // kept, the newline is lost, *len is 3 and the result is -2.
    if (n >= size) {
      size_t take = size - 1;
      std::memcpy(buf, s, take < sl ? take : sl);
      if (take > sl) buf[sl] = '\n';
      buf[take] = 0;
      if (len != nullptr) *len = static_cast<int>(take);
      return -2;
    }
    std::memcpy(buf, s, sl);
    if (nl) buf[sl] = '\n';
    buf[n] = 0;
  } else {
    va_list aq;
    va_copy(aq, ap);
    int r = std::vsnprintf(buf, size, fmt, aq);
    va_end(aq);
    if (r < 0) {
      buf[0] = 0;
      return -1;
    }
    if (static_cast<size_t>(r) >= size) {
      buf[size - 1] = 0;
      if (len != nullptr) *len = static_cast<int>(size - 1);
      return -2;
    }
    n = static_cast<size_t>(r);
  }
  if (len != nullptr) *len = static_cast<int>(n);
  return 0;
}

int DpTrcVSprintf(size_t size, const char* fmt, va_list ap, int* len) {
  // A larger size would let the formatter write past t_narrow. The text remains valid only until
  // the next call on the same thread.
  if (size > kBufSize) {
    if (len != nullptr) *len = 0;
    return -1;
  }
  return DpTrcVSprintfU(t_narrow, size, fmt, ap, len);
}

const char* DpTrcVSprintfBuffer() {
  return t_narrow;
}

namespace {
// Formats the text of a line into t_line behind its prefix of pre characters, using
// at most room characters; -1 (already reported) when the text could not be formatted.
int FormatText(CTrcHandle hdl, int formatter, size_t pre, size_t room, const char* fmt, va_list ap, int* len) {
  int rc;
  if (formatter == DPTRC_FMT_NARROW) {
    rc = DpTrcVSprintf(room, fmt, ap, len);
    // The extra byte copies the terminating zero. After -1 there is no usable text, so nothing is
    // copied; after -2 the shortened text is.
    if (rc != -1) std::memcpy(t_line + pre, t_narrow, static_cast<size_t>(*len) + 1);
  } else if (formatter == DPTRC_FMT_STANDARD) {
    rc = DpTrcVSprintfU(t_line + pre, room, fmt, ap, len);
  } else {
    OwnMessage(hdl, DPTRC_ERROR_PREFIX "Illegal encoding(%d) for Trace [%s %d]\n", formatter, kTraceSource, __LINE__);
    return -1;
  }
  if (rc == -1)
    OwnMessage(hdl, DPTRC_ERROR_PREFIX "%s err, errno=%d [%s %d]\n",
               formatter == DPTRC_FMT_NARROW ? "DpTrcVSprintf" : "DpTrcVSprintfU", errno, kTraceSource, __LINE__);
  return rc;
}

// What follows a written line: the note on a cut text, the flush and the pattern check.
void EndLine(CTrcHandle hdl, int rc) {
  // Needs t_line and t_last_len to be final, because the pattern check reads them. The note on a
  // cut text is written separately and is not itself searched.
  if (rc == -2) OwnMessage(hdl, "\n%sdata was truncated\n", DPTRC_WARNING_PREFIX);
  Flush(hdl);
  CheckPatterns(hdl);
}

}  // namespace

void DpTrcV(CTrcHandle hdl, int formatter, int flags, const char* fmt, va_list ap) {
  CTrcComp* c = CompInUse(hdl);
  // Only components are filtered here. With a plain handle the decision whether to trace must have
  // been made before the call.
  if (c != nullptr && c->level < trc_entry_level) return;
  const int saved_errno = errno;
  if (flags & DPTRC_F_TIMESTAMP) CTrcTimeStamp(hdl, flags);
  const bool linestart = (flags & DPTRC_F_LINESTART) != 0;
  // The tag is added only if the previous output ended a line, so text that continues a line gets
  // just the indent.
  size_t pre = CompPrefix(c, t_line, linestart && g_at_line_start);
  int len = 0;
  const int rc = FormatText(hdl, formatter, pre, kBufSize - pre, fmt, ap, &len);
  if (rc == -1) {
    errno = saved_errno;
    return;
  }
  size_t total = pre + static_cast<size_t>(len);
  if (c != nullptr && linestart) {
    // Every newline inside the text starts a new prefixed line.
    const char* text = t_line;
    size_t start = 0;
    for (size_t i = 0; i < total; ++i) {
      // For tag X, no indent and the text "a\nb\n", the output is "X  a\n" and then "X  b\n". The
      // newline that ends the text is left out by the second condition, otherwise an empty prefix
      // would trail the entry.
      if (text[i] == '\n' && i + 1 < total) {
        Out(hdl, text + start, i + 1 - start);
        char p[80];
        size_t pl = CompPrefix(c, p, true);
        Out(hdl, p, pl);
        start = i + 1;
      }
    }
    Out(hdl, text + start, total - start);
  } else {
    Out(hdl, t_line, total);
  }
  if (total > 0) g_at_line_start = t_line[total - 1] == '\n';
  // Counts the prefix too, so patterns are matched against the prefix and the text together.
  t_last_len = total;
  EndLine(hdl, rc);
  errno = saved_errno;
}

// Makes the variadic front ends, which differ only in the function they call, the formatter and
// the flags.
#define DPTRC_VARIANT(name, body, formatter, flags) \
  void name(CTrcHandle hdl, const char* fmt, ...) { \
    va_list ap;                                     \
    va_start(ap, fmt);                              \
    body(hdl, formatter, flags, fmt, ap);           \
    va_end(ap);                                     \
  }
// DpTrcCont lacks the line-start flag, so it continues a line: no tag, and newlines inside its
// text get no new prefix.
DPTRC_VARIANT(DpTrc, DpTrcV, DPTRC_FMT_STANDARD, DPTRC_F_TIMESTAMP | DPTRC_F_LINESTART)
DPTRC_VARIANT(DpTrcCont, DpTrcV, DPTRC_FMT_STANDARD, DPTRC_F_TIMESTAMP)
DPTRC_VARIANT(DpTrcA, DpTrcV, DPTRC_FMT_NARROW, DPTRC_F_TIMESTAMP | DPTRC_F_LINESTART)
DPTRC_VARIANT(DpTrcNoTime, DpTrcV, DPTRC_FMT_STANDARD, DPTRC_F_LINESTART)

void DpTrcErrV(CTrcHandle hdl, int formatter, int flags, const char* fmt, va_list ap) {
  CTrcComp* c = CompInUse(hdl);
  if (c != nullptr && c->level < 1) return;
  const int saved_errno = errno;
  char context[512] = "";
  bool have_context = false;
  // The hook runs before anything is put into t_line, because a hook that traces on this thread
  // would overwrite a half-built entry. It is skipped while trc_in_trace is above 1.
  if (trc_contextinfo_hook != nullptr && trc_in_trace.load() <= 1) {
    int r = trc_contextinfo_hook(1, context, sizeof context, fmt);
    if (r != 0)
      OwnMessage(hdl, "\n%s contextinfo_hook_func failed %d\n", DPTRC_WARNING_PREFIX, r);
    else
      have_context = context[0] != 0;
  }
  if (flags & DPTRC_F_TIMESTAMP) CTrcTimeStamp(hdl, flags);
  // The prefix includes the tag even when the previous output did not end its line.
  size_t pre = CompPrefix(c, t_line, true);
  const char* prefix = (flags & DPTRC_F_WARNING) ? DPTRC_WARNING_PREFIX : DPTRC_ERROR_PREFIX;
  const size_t pl = std::strlen(prefix);
  std::memcpy(t_line + pre, prefix, pl);
  pre += pl;

  // The format is used up to 1024 characters, without its final newline.
  char format[kMaxErrFormat + 1];
  size_t flen = std::strlen(fmt);
  if (flen > kMaxErrFormat) {
    OwnMessage(hdl, DPTRC_ERROR_PREFIX "Dptrc fmt string truncated\n");
    // Cutting at a plain 1024 characters could split a conversion, so the shortened length comes
    // from CutFormat.
    flen = CutFormat(fmt, kMaxErrFormat);
  }
  std::memcpy(format, fmt, flen);
  format[flen] = 0;
  // The location follows the text on the same line and brings its own newline.
  if (flen > 0 && format[flen - 1] == '\n') format[flen - 1] = 0;

  // Room for the location and the context behind the text.
  constexpr size_t kTail = 64;
  int len = 0;
  const int rc = FormatText(hdl, formatter, pre, kBufSize - pre - kTail, format, ap, &len);
  if (rc == -1) {
    errno = saved_errno;
    return;
  }
  size_t total = pre + static_cast<size_t>(len);
  // Takes at most 22 characters: 12 for the file name, 5 for the line number and 5 for brackets,
  // blanks and newline. That stays within the 64 set aside, so even a cut text keeps its location.
  int k = std::snprintf(t_line + total, kBufSize - total, " [%-12.12s %.5s]\n", trc_location,
                        std::strlen(trc_location) > 12 ? trc_location + 12 : "");
  if (k > 0) total += static_cast<size_t>(k) < kBufSize - total ? static_cast<size_t>(k) : kBufSize - total - 1;
  // The context gets a line of its own with a full prefix, and is dropped when a long text has
  // left too little room.
  if (have_context && kBufSize - total > 80) {
    size_t cp = CompPrefix(c, t_line + total, true);
    total += cp;
    k = std::snprintf(t_line + total, kBufSize - total, "%s\n", context);
    if (k > 0) total += static_cast<size_t>(k) < kBufSize - total ? static_cast<size_t>(k) : kBufSize - total - 1;
  }
  Out(hdl, t_line, total);
  g_at_line_start = true;
  t_last_len = total;
  EndLine(hdl, rc);
  errno = saved_errno;
}

DPTRC_VARIANT(DpTrcErr, DpTrcErrV, DPTRC_FMT_STANDARD, 3)
DPTRC_VARIANT(DpTrcErrA, DpTrcErrV, DPTRC_FMT_NARROW, 3)
DPTRC_VARIANT(DpTrcWarning, DpTrcErrV, DPTRC_FMT_STANDARD, 7)
#undef DPTRC_VARIANT

void DpTrcErrnoV(CTrcHandle hdl, const char* fmt, va_list ap) {
  // Taken before anything else, since this value is also printed and the time stamp alone could
  // change it.
  const int saved_errno = errno;
  CTrcComp* c = CompInUse(hdl);
  if (c != nullptr && c->level < 1) return;
  CTrcTimeStamp(hdl, DPTRC_F_TIMESTAMP);
  size_t pre = CompPrefix(c, t_line, true);
  const size_t pl = std::strlen(DPTRC_ERROR_PREFIX);
  std::memcpy(t_line + pre, DPTRC_ERROR_PREFIX, pl);
  pre += pl;
  constexpr size_t kTail = 400;  // errno text (< 256) and location
  int len = 0;
  int rc = DpTrcVSprintfU(t_line + pre, kBufSize - pre - kTail, fmt, ap, &len);
  if (rc == -1) {
    OwnMessage(hdl, DPTRC_ERROR_PREFIX "DpTrcVSprintfU err, errno=%d [%s %d]\n", errno, kTraceSource, __LINE__);
    errno = saved_errno;
    return;
  }
  size_t total = pre + static_cast<size_t>(len);
  char ebuf[512];
  const char* etext = ErrnoText(saved_errno, ebuf, sizeof ebuf);
  // Number, error text and location together stay below the 400 characters reserved, given the
  // limit in ErrnoText.
  int k = std::snprintf(t_line + total, kBufSize - total, " (%d: %s) [%-12.12s %.5s]\n", saved_errno, etext,
                        trc_location, std::strlen(trc_location) > 12 ? trc_location + 12 : "");
  if (k > 0) total += static_cast<size_t>(k) < kBufSize - total ? static_cast<size_t>(k) : kBufSize - total - 1;
  Out(hdl, t_line, total);
  g_at_line_start = true;
  t_last_len = total;
  if (rc == -2) OwnMessage(hdl, "\n%sdata was truncated\n", DPTRC_WARNING_PREFIX);
  Flush(hdl);
  errno = saved_errno;
}

void DpTrcErrno(CTrcHandle hdl, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrnoV(hdl, fmt, ap);
  va_end(ap);
}

// Matches a prefix: it succeeds once the pattern is used up, even if text remains, so "a*c"
// matches "abcd". A backslash takes the next character literally.
bool DpTrcWildcardMatch(const char* text, const char* pattern) {
  const char* t = text;
  const char* p = pattern;
  while (*p != 0) {
    if (*p == '*') {
      ++p;
      // Tries the rest of the pattern at every remaining position, including the empty end of the
      // text, so a star may stand for nothing.
      for (const char* s = t;; ++s) {
        if (DpTrcWildcardMatch(s, p)) return true;
        if (*s == 0) return false;
      }
    }
    if (*p == '?') {
      if (*t == 0) return false;
      ++t;
      ++p;
      continue;
    }
    if (*p == '\\' && p[1] != 0) ++p;
    if (*t != *p) return false;
    ++t;
    ++p;
  }
  return true;
}

// Looks at the calling thread's last entry, whatever handle it was written to.
bool DpTrcMatchPatterns(CTrcHandle hdl, const char* pattern) {
  (void)hdl;
  if (pattern == nullptr) return false;
  std::string_view entry(t_line, t_last_len);
  std::string text(entry);
  // A pattern that starts with a wildcard is tried from the start of the entry only. A leading
  // star covers the later positions by itself; a leading question mark ties the match to the first
  // character.
  if (pattern[0] == '*' || pattern[0] == '?') return DpTrcWildcardMatch(text.c_str(), pattern);
  // The fewest characters a match can take, with stars counting nothing and an escaped character
  // counting one. "ab*c" needs 3, so in a 5-character entry only starts 0 to 2 are tried.
  size_t need = 0;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '*') continue;
    if (*p == '\\' && p[1] != 0) ++p;
    ++need;
  }
  for (size_t i = 0; i + need <= text.size(); ++i)
    if (DpTrcWildcardMatch(text.c_str() + i, pattern)) return true;
  return false;
}

namespace {

struct MaskRow {
  const char* keyword;
  const char* end1;
  const char* end2;
};
// Keywords whose values a hex dump hides, each with the two texts that end
// the value.
constexpr MaskRow DpTrcMaskTable[14] = {
    {"password", "&", "\n"},      {"PASSWORD", "&", "\n"},     {"authorization", "&", "\n"},
    {"Authorization", "&", "\n"}, {"sessionid=", ";", "\n"},   {"SESSIONID=", ";", "\n"},
    {"logincookie=", ";", "\n"},  {"LOGINCOOKIE=", ";", "\n"}, {"ssotoken=", ";", "\n"},
    {"SSOTOKEN=", ";", "\n"},     {"signon_pwd=", "&", " "},   {"SIGNON_PWD=", "&", " "},
    {"logon_ticket=", "&", " "},  {"LOGON_TICKET=", "&", " "},
};

bool At(const unsigned char* data, long len, long i, const char* word) {
  // The length test comes first, so a keyword cut off by the end of the data is neither matched
  // nor read past.
  const long wl = static_cast<long>(std::strlen(word));
  return i + wl <= len && std::memcmp(data + i, word, static_cast<size_t>(wl)) == 0;
}

}  // namespace

int DpTrcByteIdentity(int byte) {
  return byte;
}

int DpTrcHexDumpLine(char* out, const void* line_addr, int start_index, int line_no, int offset,
                     const unsigned char* data, int data_len, int line_count, int last_index, DpTrcByteFilter filter,
                     bool first_line, DpTrcMaskState* mask) {
  (void)line_no;
  (void)line_count;
  (void)last_index;
  (void)first_line;  // the keyword lengths are known at compile time
  DpTrcMaskState local;
  // Hiding a value that runs over several lines works only if the caller passes the same state for
  // each line in order. Without one, every line starts unmasked.
  if (mask == nullptr) mask = &local;
  if (filter == nullptr) filter = DpTrcByteIdentity;
  // The caller must provide the room in out: behind this heading come 55 more characters and a
  // terminating zero.
  int n = std::sprintf(out, "%p  %6.6d  ", line_addr, offset);
  char chars[17];
  for (int k = 0; k < 16; ++k) {
    const long i = static_cast<long>(start_index) + k;
    if (i >= data_len) {
      // Blanks stand in for missing bytes, so the text column of a short last line stays aligned.
      n += std::sprintf(out + n, "  ");
      chars[k] = ' ';
    } else {
      if (mask->masking && mask->end >= 0 && i >= mask->end) mask->masking = false;
      if (!mask->masking) {
        for (int r = 0; r < 14; ++r) {
          // The search covers the whole data and not just these 16 bytes, so a keyword broken
          // across two lines is still found.
          if (At(data, data_len, i, DpTrcMaskTable[r].keyword)) {
            mask->masking = true;
            mask->row = r;
            mask->keyword_end = i + static_cast<long>(std::strlen(DpTrcMaskTable[r].keyword));
            mask->end = -1;
            break;
          }
        }
      }
      // For "password=ab&x" the keyword ends at 8, so "=ab" is hidden. At index 11 the "&" sets
      // the end to 12, which hides the "&" as well, and "x" is shown again. If no end text
      // follows, everything up to the end of the data stays hidden.
      if (mask->masking && mask->end < 0 && i >= mask->keyword_end) {
        const MaskRow& row = DpTrcMaskTable[mask->row];
        if (At(data, data_len, i, row.end1))
          mask->end = i + static_cast<long>(std::strlen(row.end1));
        else if (At(data, data_len, i, row.end2))
          mask->end = i + static_cast<long>(std::strlen(row.end2));
      }
      const bool masked = mask->masking && i >= mask->keyword_end && (mask->end < 0 || i < mask->end);
      if (masked) {
        n += std::sprintf(out + n, "xx");
        chars[k] = '.';
      } else {
        n += std::sprintf(out + n, "%.2x", data[i]);
        // The filter affects only the text column; the hex column shows the byte itself.
        int f = filter(data[i]);
        chars[k] = (f >= 32 && f <= 126) ? static_cast<char>(f) : '.';
      }
      if (mask->masking && mask->end >= 0 && i + 1 >= mask->end) mask->masking = false;
    }
    if (k % 4 == 3) out[n++] = ' ';
  }
  chars[16] = 0;
  n += std::sprintf(out + n, "|%s|\n", chars);
  return n;
}

void DpTrcSysLog(const char* msgid, const char* fmt, ...) {
  if (trc_syslog_field_hook == nullptr || trc_syslog_write_hook == nullptr) return;
  char text[100];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const size_t len = std::strlen(text);
  char record[65];
  // Up to 52 characters go out as a 52-character field of kind "l"; longer texts use a
  // 64-character field of kind " " and are cut there. Both are padded with blanks.
  if (len < 53) {
    std::snprintf(record, sizeof record, "%-52.52s", text);
    trc_syslog_field_hook("l", record, 52);
  } else {
    std::snprintf(record, sizeof record, "%-64.64s", text);
    trc_syslog_field_hook(" ", record, 64);
  }
  // The line number starts at offset 12 of the location; with no location set, 0 is passed.
  trc_syslog_write_hook(msgid, std::atoi(std::strlen(trc_location) > 12 ? trc_location + 12 : "0"));
}

void DpTrcSysLogErr(const char* msgid, const char* field1, const char* field2, const char* fmt, ...) {
  if (trc_syslog_field_hook == nullptr || trc_syslog_write_hook == nullptr) return;
  char text[100];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The short record has 38 columns for the text and 7 for each extra field, 52 in all. A text of
  // 39 characters or more is sent through DpTrcSysLog without the fields, and as an argument of
  // "%s" so that percent signs in it are not formatted again.
  if (std::strlen(text) >= 39) {
    DpTrcSysLog(msgid, "%s", text);
    return;
  }
  char record[53];
  std::snprintf(record, sizeof record, "%-38.38s%-7.7s%-7.7s", text, field1 ? field1 : "", field2 ? field2 : "");
  trc_syslog_field_hook("m", record, 52);
  trc_syslog_write_hook(msgid, std::atoi(std::strlen(trc_location) > 12 ? trc_location + 12 : "0"));
}

// Must run while no other thread traces, because the file is closed and plain globals are cleared
// without a lock. The per-thread location and entry length are reset for the calling thread only.
void DpTrcReset() {
  if (g_opened != nullptr) {
    std::fclose(g_opened);
    g_opened = nullptr;
  }
  trc_level = 0;
  trc_file = nullptr;
  trc_in_trace = 0;
  trc_entry_level = 2;
  trc_location[0] = 0;
  trc_output_hook = nullptr;
  trc_output_hook_user = nullptr;
  trc_output_hook_handle = nullptr;
  trc_pattern_list = nullptr;
  trc_syslog_field_hook = nullptr;
  trc_syslog_write_hook = nullptr;
  trc_contextinfo_hook = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(g_stamp_lock);
    g_last_stamp = 0;
    trc_stamp_counter = 0;
    g_in_stamp = false;
  }
  g_at_line_start = true;
  t_last_len = 0;
  // Clears the tags too, so component handles given out earlier count as not in use until they are
  // set up again.
  std::memset(ctrcadm, 0, sizeof ctrcadm);
}
