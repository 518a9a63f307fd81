// Error information record.
//
// The record is one area of 21 NUL-terminated text fields; its length counts
// every field with its terminator and never exceeds 500 bytes.
#include "errinfo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "dptrc.h"
#include "loct.h"
#include "qovstr.h"

// Bytes used in g_area, terminators included. 0 means that there is no record, and the readers
// test this before they look at the area.
int err_info_len = 0;
// Raised by ErrISetSys and ErrCpTo and stored in the record's counter field. It also advances when
// ErrISetSys then finds the record too large.
int err_counter = 0;
// Copied into the location field of each record that ErrISetSys builds; null gives an empty field.
const char* err_location = nullptr;
int err_msgno_len = 0;

namespace {

constexpr const char* kEyecatcher = "*ERR*";
constexpr const char* kFormatVersion = "1";
constexpr const char* kRelease = "754";
// Four characters, which is why the code that splits at it continues at sep + 4. The first
// occurrence in the formatted output is the split point.
constexpr const char* kSeparator = "::::";
constexpr size_t kJoinSize = 2000;

// The one current record. Pointers returned by ErrIGet, ErrGetFld and ErrGetAttr lead straight
// into this area, so its next change also changes what they show.
char* g_area = nullptr;
char* g_aux = nullptr;

// Allocates both areas or neither: after a failure the globals stay null, the caller returns -5
// and a later call tries again. Once both exist, the call costs only the test.
bool EnsureAreas() {
  if (g_area != nullptr && g_aux != nullptr) return true;
  char* a = new (std::nothrow) char[ERR_INFO_MAX];
  char* b = new (std::nothrow) char[ERR_INFO_AUX_SIZE];
  if (a == nullptr || b == nullptr) {
    delete[] a;
    delete[] b;
    return false;
  }
  std::memset(a, 0, ERR_INFO_MAX);
  std::memset(b, 0, ERR_INFO_AUX_SIZE);
  g_area = a;
  g_aux = b;
  return true;
}

// Each field ends in one NUL, so this is the number of complete fields. Callers require 21 before
// they walk the area with strlen, which keeps the walk inside the record.
int CountNuls(const char* p, int len) {
  int n = 0;
  for (int i = 0; i < len; ++i)
    if (p[i] == 0) ++n;
  return n;
}

std::string Decimal(int v, bool empty_when_zero) {
  if (v == 0 && empty_when_zero) return std::string();
  return std::to_string(v);
}

void TraceErr(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Does its own level check and raises trc_in_trace itself, so callers need neither. The line comes
// from the caller's __LINE__.
void TraceErr(int line, const char* fmt, ...) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation("err.c", line);
  va_list ap;
  va_start(ap, fmt);
  // Flags 3 is DPTRC_F_TIMESTAMP (1) plus DPTRC_F_LINESTART (2).
  DpTrcErrV(trc_file, DPTRC_FMT_STANDARD, 3, fmt, ap);
  va_end(ap);
  --trc_in_trace;
}

// Takes a message number "(" + err_msgno_len characters + ")" off the front.
const char* TakeMsgNo(const char* fmt, std::string* msgno) {
  msgno->clear();
  const size_t n = static_cast<size_t>(err_msgno_len);
  // With err_msgno_len 5, "(AB123)Text" needs at least 7 characters and a ')' at index 6; the
  // number is then "AB123" and the format continues at "Text". Without a match the format is
  // returned whole and the number stays empty.
  if (fmt[0] == '(' && std::strlen(fmt) >= n + 2 && fmt[n + 1] == ')') {
    msgno->assign(fmt + 1, n);
    return fmt + n + 2;
  }
  return fmt;
}

std::string TimeText() {
  const time_t now = time(nullptr);
  struct tm tm;
  if (localtime_cont_r(&now, &tm) == nullptr) return "error in localtime";
  static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return "error in localtime";
  char buf[100];
  // The names come from the tables above, so the text does not depend on the locale. %3d pads the
  // day, giving "Mar  5" and "Mar 15" the same width.
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", wd[tm.tm_wday], mo[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
  return buf;
}

// Formats "text::::detail" with one argument list and splits the result.
void FormatSplit(const char* text_fmt, const char* detail_fmt, size_t part_max, size_t join_size, va_list ap,
                 std::string* text, std::string* detail, std::string* text_msgno, std::string* detail_msgno,
                 std::string* text_vargs, std::string* detail_vargs) {
  // These copies must live to the end of the function, because t and d point into them.
  std::string tf(text_fmt != nullptr ? text_fmt : "", 0, part_max);
  std::string df(detail_fmt != nullptr ? detail_fmt : "", 0, part_max);
  const char* t = TakeMsgNo(tf.c_str(), text_msgno);
  const char* d = TakeMsgNo(df.c_str(), detail_msgno);

  text_vargs->clear();
  detail_vargs->clear();
  // The variable parts are stored only together with a message number, so this extra formatting
  // pass is skipped when neither format has one.
  if (!text_msgno->empty() || !detail_msgno->empty()) {
    char tv[kJoinSize], dv[kJoinSize];
    // Both formats are reduced to their conversions, so the same arguments yield just the values.
    // "File %s" and "rc=%d" become "%s::::%d"; with "a.txt" and 5 the output "a.txt::::5" splits
    // into "a.txt" and "5".
    ErrFmtToVargsFmt(tv, sizeof tv, t);
    ErrFmtToVargsFmt(dv, sizeof dv, d);
    std::string vf = std::string(tv) + kSeparator + dv;
    char out[kJoinSize];
    va_list aq;
    // Formatting uses up a va_list, and the arguments are needed again for the full text below, so
    // this pass works on a copy.
    va_copy(aq, ap);
    std::vsnprintf(out, sizeof out, vf.c_str(), aq);
    va_end(aq);
    const char* sep = std::strstr(out, kSeparator);
    std::string tvs = sep ? std::string(out, static_cast<size_t>(sep - out)) : std::string(out);
    std::string dvs = sep ? std::string(sep + 4) : std::string();
    if (!text_msgno->empty()) *text_vargs = tvs;
    if (!detail_msgno->empty()) *detail_vargs = dvs;
  }

  char joined[kJoinSize + 1];
  joined[0] = 0;
  // Text and detail are formatted in one call because the detail's arguments follow the text's in
  // the same list; two separate calls could not portably find where the second set begins.
  if (strcpy_s_port(joined, join_size, t) != 0 || strcat_s_port(joined, join_size, kSeparator) != 0 ||
      strcat_s_port(joined, join_size, d) != 0) {
    // The formats do not fit together: keep what fits of the text format.
    strncpy_s_port(joined, join_size, t, join_size - 1);
  }
  char out[kJoinSize];
  va_list aq;
  va_copy(aq, ap);
  // The limit covers text, separator and detail together: a join_size of 501 gives a buffer limit
  // of 500, thus at most 499 characters. Longer output is cut.
  int r = std::vsnprintf(out, join_size - 1 < sizeof out ? join_size - 1 : sizeof out, joined, aq);
  va_end(aq);
  if (r < 0) out[0] = 0;
  const char* sep = std::strstr(out, kSeparator);
  if (sep != nullptr) {
    text->assign(out, static_cast<size_t>(sep - out));
    detail->assign(sep + 4);
  } else {
    // The separator is missing when the formats did not fit together or the output was cut before
    // it. Everything then counts as text and the detail is empty.
    text->assign(out);
    detail->clear();
  }
}

// The 21 fields of the current record.
bool ReadFields(std::string fields[ERR_INFO_FIELDS]) {
  if (g_area == nullptr || err_info_len <= 0 || CountNuls(g_area, err_info_len) < ERR_INFO_FIELDS) return false;
  const char* p = g_area;
  for (int i = 0; i < ERR_INFO_FIELDS; ++i) {
    fields[i] = p;
    p += fields[i].size() + 1;
  }
  return true;
}

// Terminators count too, so a record with all fields empty would still take 21 bytes.
size_t RecordSize(const std::string fields[ERR_INFO_FIELDS]) {
  size_t size = 0;
  for (int i = 0; i < ERR_INFO_FIELDS; ++i) size += fields[i].size() + 1;
  return size;
}

// Does no bounds check: callers must first compare RecordSize with ERR_INFO_MAX and make sure that
// g_area exists.
void WriteFields(const std::string fields[ERR_INFO_FIELDS]) {
  char* p = g_area;
  for (int i = 0; i < ERR_INFO_FIELDS; ++i) {
    std::memcpy(p, fields[i].c_str(), fields[i].size() + 1);
    p += fields[i].size() + 1;
  }
  err_info_len = static_cast<int>(p - g_area);
}

// Gives an empty text both for error number 0 and for a number that the table does not hold.
std::string ErrnoTableText(int errnum, size_t max) {
  if (errnum == 0) return std::string();
  const char* t = SysErrTextLookup(static_cast<uint32_t>(errnum));
  return t != nullptr ? std::string(t, 0, max) : std::string();
}

}  // namespace

// Binary search over the half-open range lo to hi, so SysErrTextTable must be sorted ascending by
// number. Returns the table's own text, or null for 0 and for unknown numbers.
const char* SysErrTextLookup(uint32_t number) {
  if (number == 0) return nullptr;
  size_t lo = 0, hi = SysErrTextTableRows;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compareUInt(&SysErrTextTable[mid].number, &number);
    if (c == 0) return SysErrTextTable[mid].text;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Builds all fields as local strings and writes the area only at the end, so arguments may point
// into the current record, for example at a result of ErrGetFld. Returns 0, -5 without memory, or
// -1 when the record would be too large.
int ErrISetSys(const char* component, int version, const char* module, int line, int log_flag, const char* text, int rc,
               const char* detail, const char* syscall, int errnum, const char* descr_msgno, const char* descr_vargs,
               const char* detail_msgno, const char* detail_vargs) {
  if (!EnsureAreas()) return -5;
  ++err_counter;
  auto s = [](const char* v) { return std::string(v != nullptr ? v : ""); };
  std::string f[ERR_INFO_FIELDS];
  f[ERR_FLD_EYECATCHER] = s(kEyecatcher);
  f[ERR_FLD_VERSION] = s(kFormatVersion);
  f[ERR_FLD_TEXT] = s(text);
  // A zero return code, version, line or error number is stored as an empty field, not as "0".
  f[ERR_FLD_RC] = Decimal(rc, true);
  f[ERR_FLD_COMPONENT] = s(component);
  f[ERR_FLD_RELEASE] = kRelease;
  f[ERR_FLD_COMPVERSION] = Decimal(version, true);
  f[ERR_FLD_MODULE] = s(module);
  f[ERR_FLD_LINE] = Decimal(line, true);
  f[ERR_FLD_DETAIL] = s(detail);
  f[ERR_FLD_TIME] = TimeText();
  f[ERR_FLD_SYSCALL] = s(syscall);
  f[ERR_FLD_ERRNO] = Decimal(errnum, true);
  f[ERR_FLD_ERRNOTEXT] = ErrnoTableText(errnum, 127);
  f[ERR_FLD_COUNTER] = std::to_string(err_counter);
  f[ERR_FLD_LOCATION] = s(err_location);
  f[ERR_FLD_DESCR_MSGNO] = s(descr_msgno);
  f[ERR_FLD_DESCR_VARGS] = s(descr_vargs);
  f[ERR_FLD_DETAIL_MSGNO] = s(detail_msgno);
  f[ERR_FLD_DETAIL_VARGS] = s(detail_vargs);
  f[ERR_FLD_EYECATCHER2] = s(kEyecatcher);

  // A record that does not fit is not shortened. Its fields are listed in the trace instead, so
  // that the details are still available there.
  if (RecordSize(f) > static_cast<size_t>(ERR_INFO_MAX)) {
    if (trc_level >= 1) {
      TraceErr(__LINE__, "ErrISetSys: error info too large");
      ++trc_in_trace;
      DpTrc(trc_file, "%s\n", f[ERR_FLD_TIME].c_str());
      static const struct {
        const char* label;
        int field;
      } listing[] = {{"LOCATION", ERR_FLD_LOCATION},
                     {"ERROR", ERR_FLD_TEXT},
                     {"TIME", ERR_FLD_TIME},
                     {"RELEASE", ERR_FLD_RELEASE},
                     {"COMPONENT", ERR_FLD_COMPONENT},
                     {"VERSION", ERR_FLD_COMPVERSION},
                     {"RC", ERR_FLD_RC},
                     {"MODULE", ERR_FLD_MODULE},
                     {"LINE", ERR_FLD_LINE},
                     {"DETAIL", ERR_FLD_DETAIL},
                     {"SYSTEM CALL", ERR_FLD_SYSCALL},
                     {"ERRNO", ERR_FLD_ERRNO},
                     {"ERRNO TEXT", ERR_FLD_ERRNOTEXT},
                     {"DESCR MSG NO", ERR_FLD_DESCR_MSGNO},
                     {"DESCR VARGS", ERR_FLD_DESCR_VARGS},
                     {"DETAIL MSG NO", ERR_FLD_DETAIL_MSGNO},
                     {"DETAIL VARGS", ERR_FLD_DETAIL_VARGS},
                     {"COUNTER", ERR_FLD_COUNTER}};
      for (const auto& row : listing) DpTrc(trc_file, "%-12.12s%s\n", row.label, f[row.field].c_str());
      --trc_in_trace;
    }
    // The previous record is given up as well, so readers find no record rather than an outdated
    // one.
    err_info_len = 0;
    return -1;
  }

  if (log_flag != 0) {
    if (trc_level >= 1) {
      ++trc_in_trace;
      // The entry is written in pieces: DpTrc begins it, DpTrcCont adds the error number if there
      // is one, and the last piece brings the line end.
      DpTrc(trc_file, "***LOG Q0I=> %s: %s ", f[ERR_FLD_DETAIL].c_str(), f[ERR_FLD_SYSCALL].c_str());
      if (errnum != 0) DpTrcCont(trc_file, "(%d: %s) ", errnum, f[ERR_FLD_ERRNOTEXT].c_str());
      DpTrcCont(trc_file, "[%s %d]\n", f[ERR_FLD_MODULE].c_str(), line);
      --trc_in_trace;
    }
    DpTrcSetLocation(f[ERR_FLD_MODULE].c_str(), line);
    // The system call is cut or padded to 14 characters and the error number follows: "connect"
    // with 111 gives seven blanks and then "connect111".
    DpTrcSysLogErr("Q0I", f[ERR_FLD_DETAIL].c_str(), f[ERR_FLD_SYSCALL].c_str(), "%14.14s%3d",
                   f[ERR_FLD_SYSCALL].c_str(), errnum);
  }
  WriteFields(f);
  return 0;
}

// The variable arguments serve text_fmt first and detail_fmt after it: "host %s" and "rc %d" take
// "h1", 5 in that order. No system call or error number is recorded, and log_flag 0 means nothing
// goes to the system log.
int ErrSetText(const char* component, int version, const char* module, int line, const char* text_fmt, int rc,
               const char* detail_fmt, ...) {
  std::string text, detail, tmsg, dmsg, tv, dv;
  va_list ap;
  va_start(ap, detail_fmt);
  FormatSplit(text_fmt, detail_fmt, 500, kJoinSize, ap, &text, &detail, &tmsg, &dmsg, &tv, &dv);
  va_end(ap);
  return ErrISetSys(component, version, module, line, 0, text.c_str(), rc, detail.c_str(), nullptr, 0, tmsg.c_str(),
                    tv.c_str(), dmsg.c_str(), dv.c_str());
}

int ErrSetSysText(const char* component, int version, const char* module, int line, int log_flag, const char* text_fmt,
                  int rc, const char* detail_fmt, const char* syscall, int errnum, ...) {
  std::string text, detail, tmsg, dmsg, tv, dv;
  va_list ap;
  va_start(ap, errnum);
  // Joins within 501 bytes where ErrSetText allows 2000, so long texts are cut here before
  // ErrISetSys checks the record size.
  FormatSplit(text_fmt, detail_fmt, 500, 501, ap, &text, &detail, &tmsg, &dmsg, &tv, &dv);
  va_end(ap);
  return ErrISetSys(component, version, module, line, log_flag, text.c_str(), rc, detail.c_str(), syscall, errnum,
                    tmsg.c_str(), tv.c_str(), dmsg.c_str(), dv.c_str());
}

// Returns the text of the return code field, not the whole record. The result is "" when there is
// no complete record, and also when the stored code was zero.
const char* ErrIGet() {
  if (g_area == nullptr || err_info_len <= 0) {
    if (trc_level >= 2) {
      ++trc_in_trace;
      DpTrc(trc_file, "ErrGetFld: no error info available\n");
      --trc_in_trace;
    }
    return "";
  }
  const int nuls = CountNuls(g_area, err_info_len);
  if (nuls <= 20) {
    TraceErr(__LINE__, "ErrIGet: error info incomplete (%d fields only)", nuls);
    return "";
  }
  const char* p = g_area;
  for (int i = 0; i < ERR_FLD_RC; ++i) p += std::strlen(p) + 1;
  return p;
}

// Skips as many strings as the field number says. A field number out of range and a missing or
// incomplete record both give "", without a trace entry.
const char* ErrGetFld(int field) {
  if (field < 0 || field >= ERR_INFO_FIELDS || g_area == nullptr || err_info_len <= 0 ||
      CountNuls(g_area, err_info_len) < ERR_INFO_FIELDS)
    return "";
  const char* p = g_area;
  for (int i = 0; i < field; ++i) p += std::strlen(p) + 1;
  return p;
}

// Takes over a record received from a peer. The bytes go straight into g_area before they are
// checked, so after a -6 the previous record is lost too; -1, -5 and -8 return before the area is
// touched.
int ErrCpNetToInt(const unsigned char* data, int len) {
  if (!EnsureAreas()) return -5;
  if (len > ERR_INFO_MAX) {
    TraceErr(__LINE__, "ErrCpNetToInt2: internal area too small (%d<%d)", ERR_INFO_MAX, len);
    return -1;
  }
  if (len < 0 || (len > 0 && data == nullptr)) return -8;
  static const unsigned char kEbcdicEye[5] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};
  // The opening bytes decide the character set for the whole record, and each byte is converted
  // before the printable check below.
  const bool ebcdic = len > 4 && std::memcmp(data, kEbcdicEye, 5) == 0;
  for (int i = 0; i < len; ++i) {
    unsigned char b = ebcdic ? ErrEbcdicToAscii[data[i]] : data[i];
    // A peer's text reaches the trace and messages: no bytes outside
    // printable ASCII besides the field terminators.
    if (b >= 0x80 || (b != 0 && b < 0x20) || b == 0x7F) b = '#';
    g_area[i] = static_cast<char>(b);
  }
  // Set before the checks because ErrClear wipes the area only while the length is above 0.
  err_info_len = len;
  // The comparisons take 6 bytes to include the terminator. Two eyecatchers need 12 bytes, so the
  // length test comes first and keeps the second comparison inside the area.
  const bool good = len >= 12 && std::memcmp(g_area, "*ERR*", 6) == 0 && std::memcmp(g_area + len - 6, "*ERR*", 6) == 0;
  if (!good) {
    TraceErr(__LINE__, "ErrCpNetToInt: bad err info (eyecatcher destroyed)");
    ErrDumpBadInfo(reinterpret_cast<const unsigned char*>(g_area), static_cast<unsigned>(len));
    ErrClear();
    return -6;
  }
  const int nuls = CountNuls(g_area, len);
  if (nuls <= 20) {
    TraceErr(__LINE__, "ErrCpNetToInt: error info incomplete (%d fields only)", nuls);
    ErrClear();
    return -6;
  }
  return 0;
}

// The type of the variable argument depends on the field: an int for return code, counter and
// error number, a format with its arguments for text, detail, location and message numbers, and a
// plain string for the rest. Returns -2 without a complete record and -3 for a field that may not
// be changed.
int ErrReplace(int field, ...) {
  std::string f[ERR_INFO_FIELDS];
  if (!ReadFields(f)) {
    if (trc_level >= 2) {
      ++trc_in_trace;
      DpTrc(trc_file, "ErrReplace: no error info available\n");
      --trc_in_trace;
    }
    return -2;
  }
  // Fields 0, 1 and 20 and the time stay as they were set when the record was made.
  if (field < 2 || field > 19 || field == ERR_FLD_TIME) return -3;
  va_list ap;
  va_start(ap, field);
  std::string value, msgno, vargs;
  switch (field) {
    case ERR_FLD_TEXT:
    case ERR_FLD_DETAIL: {
      const char* fmt = va_arg(ap, const char*);
      std::string cut(fmt != nullptr ? fmt : "", 0, 500);
      const char* f2 = TakeMsgNo(cut.c_str(), &msgno);
      char buf[500];
      va_list aq;
      // The first pass runs on a copy, so ap still stands at the first argument when the variable
      // parts are formatted below.
      va_copy(aq, ap);
      if (std::vsnprintf(buf, sizeof buf, f2, aq) < 0) buf[0] = 0;
      va_end(aq);
      value = buf;
      if (!msgno.empty()) {
        char vf[kJoinSize];
        ErrFmtToVargsFmt(vf, sizeof vf, f2);
        char vb[kJoinSize];
        if (std::vsnprintf(vb, sizeof vb, vf, ap) < 0) vb[0] = 0;
        vargs = vb;
      }
      break;
    }
    case ERR_FLD_RC:
    case ERR_FLD_COUNTER:
      value = Decimal(va_arg(ap, int), true);
      break;
    case ERR_FLD_ERRNO:
      // Unlike the return code, a zero error number is kept as "0" here.
      value = Decimal(va_arg(ap, int), false);
      break;
    case ERR_FLD_LOCATION:
    case ERR_FLD_DESCR_MSGNO:
    case ERR_FLD_DETAIL_MSGNO: {
      const char* fmt = va_arg(ap, const char*);
      char buf[500];
      if (std::vsnprintf(buf, sizeof buf, fmt != nullptr ? fmt : "", ap) < 0) buf[0] = 0;
      value = buf;
      break;
    }
    default: {
      const char* v = va_arg(ap, const char*);
      // The string is stored as it is, so a percent sign in it has no special meaning.
      value = v != nullptr ? v : "";
      break;
    }
  }
  va_end(ap);
  f[field] = value;
  // Dependent fields follow their main field. A new text without a message number empties the old
  // number and variable parts, and a new error number brings its own table text.
  if (field == ERR_FLD_TEXT) {
    f[ERR_FLD_DESCR_MSGNO] = msgno;
    f[ERR_FLD_DESCR_VARGS] = vargs;
  } else if (field == ERR_FLD_DETAIL) {
    f[ERR_FLD_DETAIL_MSGNO] = msgno;
    f[ERR_FLD_DETAIL_VARGS] = vargs;
  } else if (field == ERR_FLD_ERRNO) {
    f[ERR_FLD_ERRNOTEXT] = ErrnoTableText(std::atoi(value.c_str()), 127);
  }
  // Checked before anything is written, so on -1 the current record stays intact, whereas
  // ErrISetSys drops it.
  if (RecordSize(f) > static_cast<size_t>(ERR_INFO_MAX)) {
    TraceErr(__LINE__, "ErrReplace: error info too large");
    return -1;
  }
  WriteFields(f);
  return 0;
}

// Keeps the allocated areas and err_counter, so numbering continues with the next record.
int ErrClear() {
  if (g_area != nullptr && err_info_len > 0) std::memset(g_area, 0, ERR_INFO_MAX);
  err_info_len = 0;
  return 0;
}

// Hands out the area itself, not a copy. Either output pointer may be null if the caller does not
// need that value.
int ErrGetAttr(char** area, int* len) {
  if (!EnsureAreas()) return -5;
  if (err_info_len <= 0) return -2;
  if (area != nullptr) *area = g_area;
  if (len != nullptr) *len = err_info_len;
  return 0;
}

// Null until a call that needs the areas has allocated them.
char* ErrGetAuxArea() {
  return g_aux;
}

// Checks the foreign record before it touches the area, so a refused record leaves the current one
// in place.
int ErrCpTo(const char* record, int len) {
  if (!EnsureAreas()) return -5;
  if (len > ERR_INFO_MAX) {
    TraceErr(__LINE__, "ErrCpTo: error info too large (%d bytes)", len);
    return -1;
  }
  if (record == nullptr || len < 12 || std::memcmp(record, "*ERR*", 6) != 0 ||
      std::memcmp(record + len - 6, "*ERR*", 6) != 0) {
    TraceErr(__LINE__, "ErrCpTo: bad err info (eyecatcher destroyed)");
    if (record != nullptr && len > 0)
      ErrDumpBadInfo(reinterpret_cast<const unsigned char*>(record), static_cast<unsigned>(len));
    return -6;
  }
  // memmove, because the source may overlap the area, as when the caller passes the pointer it got
  // from ErrGetAttr.
  std::memmove(g_area, record, static_cast<size_t>(len));
  err_info_len = len;
  ++err_counter;
  // The copied record gets this process's own count. ErrReplace can still fail here: -2 with fewer
  // than 21 fields, or -1 when the number no longer fits, as when "9" becomes "10" in a record
  // that is already full. The copied record then stays as it came.
  return ErrReplace(ERR_FLD_COUNTER, err_counter);
}

// Fills the caller's buffer, cut to size - 1 characters; 0 and unknown numbers give an empty text.
char* ErrGetErrnoText(int number, char* buf, int size) {
  if (buf == nullptr || size <= 0) return buf;
  const char* t = number != 0 ? SysErrTextLookup(static_cast<uint32_t>(number)) : nullptr;
  strncpy_s_port(buf, static_cast<size_t>(size), t != nullptr ? t : "", static_cast<size_t>(size) - 1);
  return buf;
}

// Keeps only the conversions, with their flags and widths, and joins them with ";;;;". "Open %s
// failed, rc=%5d (100%%)" becomes "%s;;;;%5d". A conversion has to end in one of the letters
// searched for below, otherwise the text after it is taken along.
void ErrFmtToVargsFmt(char* out, size_t out_size, const char* fmt) {
  if (out == nullptr || out_size == 0) return;
  std::string r;
  bool first = true;
  for (const char* p = fmt != nullptr ? fmt : ""; *p != 0;) {
    if (p[0] == '%' && p[1] == '%') {
      p += 2;
      continue;
    }
    if (*p != '%') {
      ++p;
      continue;
    }
    const char* start = p++;
    while (*p != 0 && std::strchr("diouxXeEfgns", *p) == nullptr) ++p;
    if (*p != 0) ++p;
    if (!first) r += ";;;;";
    r.append(start, static_cast<size_t>(p - start));
    first = false;
  }
  strncpy_s_port(out, out_size, r.c_str(), out_size - 1);
}

int ErrDumpBadInfo(const unsigned char* data, unsigned size) {
  if (trc_level == 0) return 0;
  const int saved = trc_level;
  // The dump needs a level above 1, so it is raised for the duration and put back at the end. With
  // tracing on at level 1 the bad record therefore still appears, while at level 0 nothing is
  // written. The level is process-wide, so other threads see it meanwhile.
  trc_level = 2;
  ++trc_in_trace;
  DpTrc(trc_file, "\n");
  if (CTrcGetCompLevel(trc_file, "bad err info", data, size) > 1 && data != nullptr && size > 0) {
    static const char kDashes[] = "------------------------------------------------------------------------";
    static_assert(sizeof kDashes == 73);
    DpTrcNoTime(trc_file, "Address   Offset  %s\n", "bad err info");
    DpTrcNoTime(trc_file, "%s\n", kDashes);
    // One state for the whole dump, declared outside the loop so that masking begun on one line
    // can carry on into the next.
    DpTrcMaskState mask;
    // Rounds up to full lines of 16 bytes: 20 bytes give (20 + 15) / 16 = 2 lines, and the last
    // byte stands at index (20 - 1) % 16 = 3 of the second.
    const int lines = static_cast<int>((size + 15) / 16);
    for (int l = 0; l < lines; ++l) {
      char line[256];
      DpTrcHexDumpLine(line, data + l * 16, l * 16, l, l * 16, data, static_cast<int>(size), lines,
                       static_cast<int>((size - 1) % 16), DpTrcByteIdentity, l == 0, &mask);
      DpTrcNoTime(trc_file, "%s", line);
    }
    DpTrcNoTime(trc_file, "%s\n", kDashes);
  }
  DpTrc(trc_file, "\n");
  --trc_in_trace;
  trc_level = saved;
  return 0;
}

// Restarts the numbering, so the next record gets counter 1. err_location and err_msgno_len keep
// their values.
void ErrResetForTest() {
  ErrClear();
  err_counter = 0;
}
