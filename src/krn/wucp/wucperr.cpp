// Error reporting of the code page converter: the error hook, the
// error-info stack, the error box and the system-log records.
#include "wucpint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// These strings are parsed at run time: wucpe__module_name takes the part between the last slash
// and the dot, here "wucpmc", as the module name in error entries.
const char wucpmc_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpmc.c#7 $ converter cache, NOT thread safe";
const char wucpml_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpml.c#5 $ table builder, NOT thread safe";
const char wucpll_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpll.c#2 $ code page list, NOT thread safe";
const char wucpdl_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpdl.c#6 $ code page data";
const char wucpc_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpc.c#9 $ converter objects";
const char wucpu82r_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu82r.c#1 $";
const char wucpu82w_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu82w.c#1 $";
const char wucpu84r_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu84r.c#1 $";
const char wucpu84w_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu84w.c#1 $";
const char wucpu86r_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu86r.c#1 $";
const char wucpu86w_id[] = "@(#) $Id: //qov/src/krn/wucp/wucpu86w.c#1 $";

#define WUCP_ROW(code, text, num, log) \
  { code, text, num, log }

// The codes are single bits, so that wucpe__error can test them against a mask. The first 13
// characters of a text are the symbolic name, which line_box prints alone. The row with code 0
// must stay last: it ends the search and serves as the blank answer for unknown codes.
const WucpResultRow WucpResultTable[] = {
    WUCP_ROW(1, "WUCPEINTERN  Some other internal error             ", "001", 1),
    WUCP_ROW(8, "WUCPEIO      Some I/O error.                       ", "004", 1),
    WUCP_ROW(16, "WUCPEINVAL   Invalid arguments                     ", "005", 1),
    WUCP_ROW(32, "WUCPETOOLONG The data was longer than the buffer.  ", "006", 0),
    WUCP_ROW(64, "WUCPECALL    Illegal mixture of procedure calls.   ", "007", 1),
    WUCP_ROW(128, "WUCPENOOBJ   No such object                        ", "008", 0),
    WUCP_ROW(256, "WUCPEBUSY    Object is busy or locked              ", "009", 0),
    WUCP_ROW(512, "WUCPEUNIQ    Selects more than one object          ", "010", 0),
    WUCP_ROW(2048, "WUCPENOCONV  Wanted conversion not available.      ", "012", 0),
    WUCP_ROW(4096, "WUCPEBADO    A handle is invalid or corrupted.     ", "013", 1),
    WUCP_ROW(8192, "WUCPEODATA   There is no more data.                ", "014", 0),
    WUCP_ROW(16384, "WUCPEROLLBACK  There happened a data base roll back", "015", 1),
    WUCP_ROW(0, "                                                   ", "   ", 0),
};

// Until another hook is set, an error is just its return code: the default hook records and prints
// nothing. wucpe__error takes the same parameters and does the full reporting.
WucpErrorHookFn WucpErrorHook = wucp_error_hook_default;
WucpErrInfoRecord WucpErrInfo;
// wucpe_reset_for_tests repeats these initial values; change both together.
WucpErrSettings wucpe_settings = {0, 0, 1, false, true, 0, 0};
// Null stands for stderr in wucpe__write_to_stream.
FILE* wucpe_stream = nullptr;

namespace {

struct AreaRow {
  char letter;
  const char* text;
};

// The count of ten is also written out in wucpe__area_text, whose eleventh text serves letters not
// found here.
const AreaRow kAreas[10] = {
    {'C', "Codepage handling (WUCP)"},     {'I', "Internationalization (I18n, NLS)"},
    {'E', "Temporary sequential files"},   {'P', "Spooler"},
    {'T', "Primary key table access"},     {'N', "DD name-table access (NTAB)"},
    {'S', "General table access"},         {'Q', "Database management (SQL)"},
    {'F', "Filesystem (FS or NFS) usage"}, {'O', "low level libraries (PORT)"},
};

const char kSeparator[] = "|----------------------------------------------------------------------|";

// Fills a fixed-width field: longer text is cut, shorter text padded with blanks, and no NUL is
// added. Readers of such fields therefore need a precision or an explicit length.
void copy_field(char* dst, int width, const char* src, int len) {
  if (!src || len <= 0) {
    std::memset(dst, ' ', static_cast<size_t>(width));
    return;
  }
  if (len > width) len = width;
  std::memcpy(dst, src, static_cast<size_t>(len));
  std::memset(dst + len, ' ', static_cast<size_t>(width - len));
}

// A length of -1 asks for strlen; any other negative length, like a null text, counts as empty.
int text_len(const char* text, int len) {
  if (!text) return 0;
  if (len == -1) return static_cast<int>(std::strlen(text));
  return len < 0 ? 0 : len;
}

void emit(WucpLineWriter writer, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void emit(WucpLineWriter writer, const char* fmt, ...) {
  char buf[100];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length it wanted to write, so a line of 100 or more characters is
  // brought back to the 99 that are in the buffer. A formatting error drops the line.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof buf)) n = static_cast<int>(sizeof buf) - 1;
  wucpe__call_writer(buf, n, writer);
}

const char* errno_text(int e) {
  // Without an error number the text is a blank, so no "success" message from strerror gets into
  // the box.
  return e > 0 ? std::strerror(e) : " ";
}

bool area_has_table_text(char a) {
  // For these areas the code is looked up in WucpResultTable; for the others the boxes show the
  // bare number.
  return a == 'C' || a == 'E' || a == 'P';
}

// Key line(s): the two details with their labels.
void key_lines(WucpLineWriter w, const WucpErrInfoEntry& e) {
  const char *lab1 = "p3:", *lab2 = "p4:";
  const char *t1 = e.detail1, *t2 = e.detail2;
  int l1 = e.detail1_len, l2 = e.detail2_len;
  // An empty detail loses its label but still takes one blank, so the widths computed below hold
  // for it too.
  if (l1 == 0) {
    lab1 = "   ";
    t1 = " ";
    l1 = 1;
  }
  if (l2 == 0) {
    lab2 = "   ";
    t2 = " ";
    l2 = 1;
  }
  static const char blanks[] = "                                                                ";
  // The text before the details and between them takes 24 columns, and details plus fill take 47,
  // so the bar lands in column 72. Details of 10 and 20 characters get a fill of 17; the limit of
  // 46 keeps at least one blank before the bar.
  if (l1 + l2 <= 46) {
    int fill = 47 - l1 - l2;
    emit(w, "| LOGID: %-3.3s  %-3s %-*.*s  %-3s %-*.*s%-*.*s|", e.key, lab1, l1, l1, t1, lab2, l2, l2, t2, fill, fill,
         blanks);
    return;
  }
  // On a line of its own a detail has 53 columns (18 + 53 + the bar = 72). Up to 64 characters are
  // stored, so the box can drop the last 11. The precision also stops printf at the end of a field
  // that has no NUL.
  if (l1 >= 53)
    emit(w, "| LOGID: %-3.3s  %-3s %.53s|", e.key, lab1, t1);
  else
    emit(w, "| LOGID: %-3.3s  %-3s %-*.*s%-*.*s|", e.key, lab1, l1, l1, t1, 53 - l1, 53 - l1, blanks);
  if (l2 >= 53)
    emit(w, "|             %-3s %.53s|", lab2, t2);
  else
    emit(w, "|             %-3s %-*.*s%-*.*s|", lab2, l2, l2, t2, 53 - l2, 53 - l2, blanks);
}

void framed_box(const WucpErrInfoRecord* info, WucpLineWriter w) {
  const WucpErrSettings& s = wucpe_settings;
  emit(w, ".------------------------------============----------------------------.");
  emit(w, "|                              WUCP - Error                            |");
  // The count can exceed the five slots. The newest entry is then in the last slot, since
  // next_slot keeps overwriting that one, so n - 1 is the newest in either case. This box runs
  // from the newest entry back to the oldest.
  int n = info->count < 5 ? info->count : 5;
  bool fs_printed = false;
  for (int i = n - 1; i >= 0; --i) {
    const WucpErrInfoEntry& e = info->entries[i];
    bool newest = i == n - 1;
    if (!newest) emit(w, "%s", kSeparator);
    // Area 'C' is the converter itself, and its origin line appears only when the setting asks for
    // it.
    bool origin = !(e.area == 'C' && !s.show_origin_c);
    const char* area = wucpe__area_text(e.area);
    if (origin) {
      // The number column is eight wide. From 100000000 on, the origin line leaves it blank and
      // the number gets a line of its own below.
      if (s.show_seqno && e.seqno <= 99999999) {
        if (newest)
          emit(w, "| Error from: %47.47s %8ld |", area, e.seqno);
        else
          emit(w, "| Error propagation from: %35.35s %8ld |", area, e.seqno);
      } else {
        if (newest)
          emit(w, "| Error from: %47.47s          |", area);
        else
          emit(w, "| Error propagation from: %35.35s          |", area);
      }
    }
    if (s.show_seqno && e.seqno > 99999999)
      emit(w, "|                                                 %20ld |", e.seqno);
    // A file system entry has only its area, number and log mark set; its text and errno are in
    // the record. The other fields may be left from an earlier use of the slot, so they must not
    // be printed.
    if (e.area == 'F') {
      fs_printed = true;
      emit(w, "| %-68.68s |", info->fs_text);
      emit(w, "| errno%6d  %-55.55s |", info->syserr, errno_text(info->syserr));
      continue;
    }
    const char* tt = " ";
    if (area_has_table_text(e.area)) tt = wucpe__result_row(e.code)->text;
    emit(w, "| code:%5d  %-51.51s      |", e.code, tt);
    emit(w, "| %-68.68s |", e.message);
    emit(w, "| module: %-8.8s no:%5d line:%6d                    MNUM: %-2.2s%-3.3s |", e.module, e.location, e.line,
         e.msg_class, e.msg_number);
    key_lines(w, e);
  }
  // This errno was merely picked up when an error was reported, with no file system entry to vouch
  // for it, hence the cautious wording.
  if (info->syserr != 0 && !fs_printed) {
    emit(w, "%s", kSeparator);
    emit(w, "| Some OS information, which may or may not belong to this error:      |");
    emit(w, "| errno%6d  %-55.55s |", info->syserr, errno_text(info->syserr));
  }
  // A blank first character means that no initiator was noted; wucpe__error fills the field while
  // wucpmc_explicit_init is false.
  if (info->initiator[0] != ' ') {
    emit(w, "%s", kSeparator);
    emit(w, "| Impromptu CCC initialization by %-30.30s       |", info->initiator);
  }
  emit(w, "`----------------------------------------------------------------------'");
}

// The plain style, chosen by box_style 2. Unlike framed_box it goes from the oldest entry to the
// newest and puts the initiator and the OS error first.
void line_box(const WucpErrInfoRecord* info, WucpLineWriter w) {
  const WucpErrSettings& s = wucpe_settings;
  const char* dash = "----------------------------------------";
  if (info->initiator[0] != ' ') {
    emit(w, "%s", dash);
    emit(w, "Impromptu CCC initialization by %-.30s", info->initiator);
  }
  int n = info->count < 5 ? info->count : 5;
  bool has_f = false;
  // The entries are searched beforehand because the OS lines come out ahead of them.
  for (int i = 0; i < n; ++i) has_f |= info->entries[i].area == 'F';
  if (info->syserr != 0 && !has_f) {
    emit(w, "%s", dash);
    emit(w, "from: OS: (maybe not related) errno: %d  %s", info->syserr, errno_text(info->syserr));
  }
  for (int i = 0; i < n; ++i) {
    const WucpErrInfoEntry& e = info->entries[i];
    if (s.show_seqno) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "------------------ %20ld-", e.seqno);
      // The number is padded with blanks to 20 places; turning them into dashes gives one unbroken
      // rule with the number near its end.
      for (char* p = buf; *p; ++p)
        if (*p == ' ') *p = '-';
      emit(w, "%s", buf);
    } else {
      emit(w, "%s", dash);
    }
    if (!(e.area == 'C' && !s.show_origin_c))
      emit(w, i == n - 1 ? "from: %s" : "propagated from: %s", wucpe__area_text(e.area));
    if (e.area == 'F') {
      emit(w, "%.72s", info->fs_text);
      emit(w, "errno: %d  %s", info->syserr, errno_text(info->syserr));
      continue;
    }
    if (area_has_table_text(e.area))
      emit(w, "code:%5d  %-13.13s", e.code, wucpe__result_row(e.code)->text);
    else
      emit(w, "code: %d", e.code);
    emit(w, "%.68s", e.message);
    emit(w, "module: %-8.8s location:%5d line:%6d", e.module, e.location, e.line);
    const char* lab1 = e.detail1_len ? "p3:" : "   ";
    const char* lab2 = e.detail2_len ? "p4:" : "   ";
    // An empty detail prints nothing, as its width and precision are 0. Two details of 64
    // characters would need 150 columns; emit cuts the line at 99, which leaves 13 characters of
    // the second.
    emit(w, "LOGID: %-3.3s  %-3s %-*.*s  %-3s %-*.*s", e.key, lab1, e.detail1_len, e.detail1_len, e.detail1, lab2,
         e.detail2_len, e.detail2_len, e.detail2);
  }
  emit(w, "---------------------------------------.");
}

// Picks the slot for a new error. With the chain open, the error is added behind the entries
// already there and the chain closes; otherwise it starts a new list in slot 0. So a file system
// entry in slot 0 is followed by its error in slot 1, and the next unrelated error begins again at
// slot 0.
WucpErrInfoEntry& next_slot() {
  WucpErrInfoRecord& r = WucpErrInfo;
  if (r.chain_open) {
    r.chain_open = 0;
    // Once the slots are full, slot 4 is reused: the four oldest entries and the newest one
    // survive.
    int slot = r.count < 4 ? r.count : 4;
    if (r.count < 32767) ++r.count;
    return r.entries[slot];
  }
  r.count = 1;
  return r.entries[0];
}

}  // namespace

// The result is never null; an unknown code gives the closing row, with blank text, a blank number
// and no logging.
const WucpResultRow* wucpe__result_row(int code) {
  const WucpResultRow* row = WucpResultTable;
  while (row->code != 0 && row->code != code) ++row;
  return row;
}

const char* wucpe__area_text(char area) {
  static char texts[11][36];
  static bool ready = false;
  // The texts are padded to 35 characters once, on the first call, and the returned pointer refers
  // to this static storage. The equal width keeps the right-aligned columns of framed_box in line.
  if (!ready) {
    for (int i = 0; i < 10; ++i) {
      wucp_pad_copy(texts[i], kAreas[i].text, 35);
      texts[i][35] = 0;
    }
    wucp_pad_copy(texts[10], "stranger", 35);
    texts[10][35] = 0;
    ready = true;
  }
  for (int i = 0; i < 10; ++i)
    if (kAreas[i].letter == area) return texts[i];
  return texts[10];
}

int wucp_error_hook_default(int code, int, int, const char*, int, int, const char*, const char*, const char*, int,
                            const char*, int) {
  return code;
}

// Returns a name of which the first eight characters count. A shorter one is padded in buf, so buf
// must live as long as the result. A name of eight or more is returned in place and runs on into
// the rest of the id: wucpu82r_id gives a pointer to "wucpu82r.c#1 $".
const char* wucpe__module_name(const char* id, char buf[9]) {
  const char* p = id;
  if (!std::strncmp(p, "@(#)", 4)) p += 4;
  if (*p == ' ') ++p;
  if (!std::strncmp(p, "$Id:", 4)) p += 4;
  if (*p == ' ') ++p;
  if (*p == '/') {
    const char *q = p, *after = p;
    // The scan ends at a blank, a tab or '#', so a slash in the description behind the path does
    // not count as a directory.
    while (*q && *q != '\t' && *q != ' ' && *q != '#') {
      if (*q == '/') after = q + 1;
      ++q;
    }
    p = after;
  }
  const char* e = p;
  while (*e && *e != '\t' && *e != ' ' && *e != '#' && *e != '.') ++e;
  size_t n = static_cast<size_t>(e - p);
  if (n < 8) {
    std::memcpy(buf, p, n);
    std::memset(buf + n, ' ', 8 - n);
    buf[8] = 0;
    return buf;
  }
  return p;
}

// The buffer needs width + 1 bytes; an all-blank field gives an empty string.
void wucpe__trim_field(const char* field, int width, char* out) {
  int n = width;
  while (n > 0 && field[n - 1] == ' ') --n;
  std::memcpy(out, field, static_cast<size_t>(n));
  out[n] = 0;
}

int wucpe__call_writer(const char* text, int length, WucpLineWriter writer) {
  // A null writer is allowed and discards the line.
  return writer ? writer(text, length) : 0;
}

int wucpe__write_to_stream(const char* text, int length) {
  FILE* f = wucpe_stream ? wucpe_stream : stderr;
  return std::fprintf(f, "%*.*s\n", length, length, text);
}

int wucpe__write_to_stderr(const char* text, int length) {
  return std::fprintf(stderr, "%*.*s\n", length, length, text);
}

int wucpe__write_nothing(const char*, int) {
  return 0;
}

void wucpe__error_box(const WucpErrInfoRecord* info, void*, WucpLineWriter writer) {
  if (wucpe_settings.box_style == 2)
    line_box(info, writer);
  else
    framed_box(info, writer);
}

// Writes the entries not yet marked as logged. The mark lets wucpe__error call this twice for one
// error, on recording it and again before the process ends, without doubled records.
void wucpe__syslog_entries(WucpErrInfoRecord* info) {
  int n = info->count < 5 ? info->count : 5;
  for (int i = 0; i < n; ++i) {
    WucpErrInfoEntry& e = info->entries[i];
    if (e.logged) continue;
    switch (e.area) {
      case 'C':
      case 'E':
      case 'I':
      case 'O':
      case 'P': {
        // The record is 64 characters: 53 for the two details, 8 for the module and 3 for the
        // location. The second detail gets what the first leaves over, so after 30 characters
        // there is room for 23.
        char text[65];
        std::memset(text, ' ', 64);
        text[64] = 0;
        int l1 = e.detail1_len < 53 ? e.detail1_len : 53;
        std::memcpy(text, e.detail1, static_cast<size_t>(l1));
        int l2 = e.detail2_len < 53 - l1 ? e.detail2_len : 53 - l1;
        std::memcpy(text + l1, e.detail2, static_cast<size_t>(l2));
        std::memcpy(text + 53, e.module, 8);
        char loc[16];
        std::snprintf(loc, sizeof loc, "%3d", e.location);
        std::memcpy(text + 61, loc, 3);
        // The key field has no NUL, so the hook gets a terminated copy.
        char key[4];
        std::memcpy(key, e.key, 3);
        key[3] = 0;
        wucp_hooks.syslog('k', key, text);
        break;
      }
      case 'F':
        // The text belongs to the whole record; a blank first character means there is none to
        // write.
        if (info->fs_text[0] != ' ') {
          int len = 72;
          while (len > 0 && info->fs_text[len - 1] == ' ') --len;
          wucp_hooks.syslog_fs(info->fs_text, len);
        }
        break;
      default:
        break;
    }
    // Entries of areas that write no record are marked as well.
    e.logged = 1;
  }
}

// Records the error, logs and prints it as the settings and the result table say, then returns the
// code if the mask accepts it. Otherwise the process ends here. A code of 0 has no bit in common
// with any mask, so it does not return either.
int wucpe__error(int code, int area, int mask, const char* module_id, int location, int line, const char* message,
                 const char* key, const char* d1, int l1, const char* d2, int l2) {
  WucpErrInfoRecord& r = WucpErrInfo;
  long seq = ++wucpe_settings.seqno;
  WucpErrInfoEntry& e = next_slot();
  char a = static_cast<char>(area & 0xFF);
  e.area = a;
  // The first errno is kept until a reset or wucpe__set_fs_error replaces it. It is read this
  // early because the output calls further down may change errno.
  if (r.syserr == 0) r.syserr = errno;
  if (!wucpmc_explicit_init) std::memcpy(r.initiator, wucpmc_initiator, 30);
  if (!module_id) {
    std::memcpy(e.module, "?modul? ", 8);
  } else {
    char buf[9];
    const char* name = wucpe__module_name(module_id, buf);
    // The name may run on past eight characters when it points into the id, so the length is
    // limited here.
    size_t n = strnlen(name, 8);
    if (n == 0)
      std::memset(e.module, ' ', 8);
    else
      copy_field(e.module, 8, name, static_cast<int>(n));
  }
  e.location = location;
  e.line = line;
  e.seqno = seq;
  e.code = code;
  int logflag = 0;
  // For area 'I' the class and number stay as the slot holds them, and the entry does not cause
  // logging by itself.
  if (a != 'I') {
    copy_field(e.msg_class, 20, "TS", 2);
    const WucpResultRow* row = wucpe__result_row(code);
    std::memcpy(e.msg_number, row->number, 3);
    logflag = row->syslog;
  }
  if (key)
    copy_field(e.key, 3, key, static_cast<int>(strnlen(key, 3)));
  else
    std::memset(e.key, ' ', 3);
  int n1 = text_len(d1, l1), n2 = text_len(d2, l2);
  // The stored length is cut to the field size, because the boxes and the log use it directly as a
  // count of characters to read.
  e.detail1_len = static_cast<unsigned char>(n1 > 64 ? 64 : n1);
  copy_field(e.detail1, 64, d1, n1);
  e.detail2_len = static_cast<unsigned char>(n2 > 64 ? 64 : n2);
  copy_field(e.detail2, 64, d2, n2);
  if (message)
    copy_field(e.message, 68, message, static_cast<int>(strnlen(message, 68)));
  else
    copy_field(e.message, 68, "?text?", 6);
  // Must come before the logging: a reused slot may still carry the mark of an earlier error, and
  // the entry would be skipped.
  e.logged = 0;
  // This logs the whole chain, including entries before this one that are still unmarked.
  if (logflag) wucpe__syslog_entries(&r);
  if (wucpe_settings.error_output >= 1) wucpe__error_box(&r, nullptr, wucpe__write_to_stderr);
  // wucp_report passes -1, which accepts every nonzero code.
  if (code & mask) return code;

  // The reporter cannot take this code: end the process.
  ++wucpe_settings.fatal_count;
  // Ordinary output is flushed first so that it does not turn up behind the error box.
  std::fflush(stdout);
  // The count was raised just above, so the box is printed for fatal errors 1 to 19; from the
  // twentieth on, only the log and the abort remain.
  if (wucpe_settings.fatal_count < 20) {
    wucpe_stream = stderr;
    wucpe__write_to_stream(" ", 1);
    wucpe__error_box(&r, nullptr, wucpe__write_to_stream);
    std::fflush(wucpe_stream);
  }
  // Codes whose table row has no log flag, such as 32, reach the system log here at the latest.
  wucpe__syslog_entries(&r);
  char cls[21];
  wucpe__trim_field(e.msg_class, 20, cls);
  // The number is read digit by digit, as the field has no NUL: "013" gives 13, and three blanks
  // give 0.
  int num = 0;
  for (int i = 0; i < 3; ++i)
    if (e.msg_number[i] >= '0' && e.msg_number[i] <= '9') num = num * 10 + (e.msg_number[i] - '0');
  wucp_hooks.abort(code == 256 ? 8 : 10, cls, num, 0, 2, e.detail1, e.detail1_len, e.detail2, e.detail2_len);
  // Keeps the function from going on should the hook return.
  std::abort();
}

// Adds a file system entry. If no chain is open it starts a list and opens one, so that the next
// wucpe__error joins this entry instead of overwriting it. An open chain stays open, which lets
// several such entries gather before that error.
void wucpe__push_fs_entry(void) {
  WucpErrInfoRecord& r = WucpErrInfo;
  long seq = ++wucpe_settings.seqno;
  WucpErrInfoEntry* e;
  if (r.chain_open) {
    int slot = r.count < 4 ? r.count : 4;
    if (r.count < 32767) ++r.count;
    e = &r.entries[slot];
  } else {
    r.count = 1;
    r.chain_open = 1;
    e = &r.entries[0];
  }
  e->area = 'F';
  e->seqno = seq;
  e->logged = 0;
}

// There is one errno and one text for the whole record, so a second call replaces both, even for
// file system entries pushed earlier.
void wucpe__set_fs_error(int syserr, const char* text) {
  wucpe__push_fs_entry();
  WucpErrInfo.syserr = syserr;
  if (text)
    copy_field(WucpErrInfo.fs_text, 72, text, static_cast<int>(strnlen(text, 72)));
  else
    std::memset(WucpErrInfo.fs_text, ' ', 72);
}

void wucpe__reset_error_info(void) {
  WucpErrInfoRecord& r = WucpErrInfo;
  // Zeroing empties the list, closes the chain and clears the saved errno. The text fields then
  // need blanks, since the boxes and the log take a blank first character as "not set". The
  // settings are untouched, so sequence numbers run on.
  std::memset(&r, 0, sizeof r);
  for (WucpErrInfoEntry& e : r.entries) {
    e.area = ' ';
    std::memset(e.module, ' ', 8);
    std::memset(e.msg_class, ' ', 20);
    std::memset(e.msg_number, ' ', 3);
    std::memset(e.key, ' ', 3);
    std::memset(e.detail1, ' ', 64);
    std::memset(e.detail2, ' ', 64);
    std::memset(e.message, ' ', 68);
  }
  std::memset(r.fs_text, ' ', 72);
  std::memset(r.initiator, ' ', 30);
}

namespace {
int level_of(int value) {
  // Limits a level to 0, 1 or 2: -5 becomes 0 and 7 becomes 2.
  return value <= 0 ? 0 : (value == 1 ? 1 : 2);
}
}  // namespace

int wucpso__set_trace_level(int level) {
  // The old level is returned so that a caller can restore it later.
  int old = wucpe_settings.trace_level;
  wucpe_settings.trace_level = level_of(level);
  return old;
}

int wucpso__set_error_output(int level) {
  int old = wucpe_settings.error_output;
  wucpe_settings.error_output = level_of(level);
  return old;
}

int wucp_report(int code, char area, const char* module_id, int location, int line, const char* message,
                const char* key, const char* d1, int l1, const char* d2, int l2) {
  // The hook decides the result and may change the code. If it answers with a rollback, that is
  // reported as a second error, with the negated line as location, and the answer to this second
  // call is what the caller gets.
  int r = WucpErrorHook(code, area, -1, module_id, location, line, message, key, d1, l1, d2, l2);
  if (r == WUCPEROLLBACK)
    r = WucpErrorHook(WUCPEROLLBACK, area, -1, module_id, -line, line, "Tryed to ignore a rollback", "F26", nullptr, 0,
                      nullptr, 0);
  return r;
}

int wucp_report_stop(int code, char area, const char* module_id, int location, int line, const char* message,
                     const char* key, const char* d1, int l1, const char* d2, int l2) {
  int r = wucp_report(code, area, module_id, location, line, message, key, d1, l1, d2, l2);
  // A hook may answer 0, which wucp_report passes on. Here the original code is returned instead,
  // so with a nonzero code the caller always sees a failure.
  return r != 0 ? r : code;
}

void wucpe_reset_for_tests(void) {
  WucpErrorHook = wucp_error_hook_default;
  wucpe_settings = WucpErrSettings{0, 0, 1, false, true, 0, 0};
  wucpe_stream = nullptr;
  wucpe__reset_error_info();
}
