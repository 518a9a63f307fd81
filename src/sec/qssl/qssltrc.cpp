// Trace and diagnostic helpers of the TLS layer: the exit line of public calls, the session's error
// detail, session descriptions, addresses, hexadecimal dumps, times and the names of roles and types.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qsslcred.h"

namespace {

// Builds the text the TLS layer writes to its trace, into the provider's own trace file if there
// is one, else the general one. Small formatters turn codes, addresses, times and bytes into text,
// and QovISSLTraceReturn combines several of them into the exit report of a public call. That
// function also records the result and an error detail in the session, whatever the trace level.
// The detail text is heap memory owned by the session and is replaced through
// QovISSLSetErrorDetail.
CTrcHandle Out() {
  return qssl_trace_file ? qssl_trace_file : trc_file;
}

bool In(int rc, std::initializer_list<int> set) {
  for (int v : set)
    if (v == rc) return true;
  return false;
}

}  // namespace

// Unlike a fixed helper location, file and line come from the caller, so the trace points at the
// place that reports the error.
void QovISSLErrLine(const char* file, int line, const char* fmt, ...) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(file, line);
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrV(Out(), DPTRC_FMT_STANDARD, 3, fmt, ap);
  va_end(ap);
  --trc_in_trace;
}

// The order matters: null and misaligned pointers are rejected before magic is read through the
// pointer. An address ending in 4, for instance, fails the 8-byte alignment test.
bool QovISSLValidHdl(QSSL_HDL hdl) {
  return hdl != nullptr && (reinterpret_cast<uintptr_t>(hdl) & 7u) == 0 && hdl->magic == QSSL_HDL_MAGIC;
}

// The position in the table is the auth value, so entries must keep their order, and the bound
// must grow with the table.
const char* QovISSLAuthTypeName(int auth) {
  static const char* const names[] = {"NO_CLIENT_CERT",  "ASK_CLIENT_CERT",        "REQUIRE_CLIENT_CERT",
                                      "USE_CLIENT_CERT", "ANON_SRVCERT_NO_VERIFY", "SRVCERT_NO_VERIFY"};
  return (auth >= 0 && auth <= 5) ? names[auth] : "???";
}

const char* QovISSLRoleName(int role) {
  switch (role) {
    case ROLE_CLIENT:
      return "CLIENT";
    case ROLE_SERVER:
      return "SERVER";
    case ROLE_ANON_CLIENT:
      return "ANONYMOUS-CLIENT";
    default:
      return "???";
  }
}

const char* QovISSLRoleShortName(int role) {
  switch (role) {
    case ROLE_CLIENT:
      return "cli";
    case ROLE_SERVER:
      return "srv";
    case ROLE_ANON_CLIENT:
      return "acli";
    default:
      return "???";
  }
}

const char* QovISSLProtocolVersionName(uint16_t version) {
  switch (version) {
    case 0x0300:
      return "SSLv3";
    case 0x0301:
      return "TLSv1.0";
    case 0x0302:
      return "TLSv1.1";
    case 0x0303:
      return "TLSv1.2";
    case 0x0304:
      return "TLSv1.3";
    case 0x0305:
      return "TLSv1.4";
    case 0x0306:
      return "TLSv1.5";
    case 0x0307:
      return "TLSv1.6";
    default:
      return "v?.?";
  }
}

const char* QovISSLIOStateName(int s) {
  switch (s) {
    case 0:
      return "idle";
    case 1:
      return "R";
    case 2:
      return "W";
    case 3:
      return "R+W";
    case 0x100:
      return "(HS)??";
    case 0x101:
      return "(HS)R";
    case 0x102:
      return "(HS)W";
    case 0x103:
      return "(HS)R+W";
    case 0x200:
      return "(RE)??";
    case 0x201:
      return "(RE)R";
    case 0x202:
      return "(RE)W";
    case 0x203:
      return "(RE)R+W";
    default:
      return "??";
  }
}

// Stops at a NUL common to both strings, so n may exceed their length. The cast to unsigned char
// is required because tolower is undefined for negative values other than EOF.
int QovISSLStrnCaseCmp(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

// A length of 0 means "use strlen", so src must then be NUL-terminated. The copy always gets a
// terminator and belongs to the caller, who releases it with free.
char* QovISSLMemDup(const char* src, size_t n) {
  if (src == nullptr) return nullptr;
  if (n == 0) n = std::strlen(src);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, src, n);
  p[n] = '\0';
  return p;
}

void QovISSLAddrToStr(const unsigned char a[16], char out[64]) {
  static const unsigned char zero[12] = {};
  if (std::memcmp(a, zero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF) {
    std::snprintf(out, 64, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  if (std::memcmp(a, zero, 12) == 0) {
    std::snprintf(out, 64, "::%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  size_t pos = 0;
  out[pos++] = '[';
  int first = 0;
  while (first < 7 && groups[first] == 0) ++first;  // leading zero groups, up to the seventh
  // Only a leading run of zero groups is shortened; later zero groups print as "0". The colon here
  // and the one before the first printed group form the "::", so 0,0,1,2,3,4,5,6 becomes
  // "[::1:2:3:4:5:6]".
  if (first > 0) out[pos++] = ':';
  for (int i = first; i < 8; ++i) {
    pos += static_cast<size_t>(std::snprintf(out + pos, 64 - pos, i == first && first == 0 ? "%x" : ":%x", groups[i]));
  }
  out[pos++] = ']';
  out[pos] = '\0';
}

// The offset changes only the printed position, not where reading starts, so data must already
// point at the first byte to show.
void QovISSLHexDumpLines(int level, const unsigned char* data, size_t offset, size_t count) {
  if (trc_level < level) return;
  for (size_t line = 0; line < count; line += 16) {
    char text[128];
    size_t n =
        static_cast<size_t>(std::snprintf(text, sizeof(text), "   %05lx: ", static_cast<unsigned long>(offset + line)));
    for (size_t i = 0; i < 16; ++i) {
      // Missing bytes of a short last line are filled with blanks of the same width, which keeps
      // the text column aligned.
      if (line + i < count)
        n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "%02x ", data[line + i]));
      else
        n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "   "));
      if (i == 7 || i == 15) text[n++] = ' ';
    }
    text[n++] = ' ';
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < count) {
        const unsigned char c = data[line + i];
        text[n++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
      } else {
        text[n++] = ' ';
      }
      if (i == 7) text[n++] = ' ';
    }
    while (n > 0 && text[n - 1] == ' ') --n;
    text[n] = '\0';
    QSSL_TRC(level, "%.100s\n", text);
  }
}

void QovISSLHexDump(int level, const char* title, const unsigned char* buf, size_t len) {
  if (trc_level < level) return;
  // Pointer and length are both printed, so the trace tells a null buffer from an empty one.
  if (buf == nullptr || len == 0) {
    QSSL_TRC(level, "  %.128s contains no data { &buf= %p, buf_len= %lu }\n", title ? title : "",
             static_cast<const void*>(buf), static_cast<unsigned long>(len));
    return;
  }
  QSSL_TRC(level, "  HexDump of %.128s { &buf= %p, buf_len= %lu }\n", title ? title : "", static_cast<const void*>(buf),
           static_cast<unsigned long>(len));
  QovISSLHexDumpLines(level, buf, 0, len);
}

// Zero stands for the current time, so the epoch itself cannot be shown. The text is in local
// time.
void QovISSLTimeText(char out[64], int64_t seconds) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = seconds == 0 ? std::time(nullptr) : static_cast<time_t>(seconds);
  struct tm tmv {};
  // A failed conversion leaves the fields unspecified; clearing them gives a fixed result, "Sun
  // Jan  0 00:00:00 1900".
  if (localtime_r(&t, &tmv) == nullptr) std::memset(&tmv, 0, sizeof(tmv));
  unsigned year = static_cast<unsigned>(tmv.tm_year);
  // tm_year counts from 1900, so 124 becomes 2024.
  if (year <= 1900) year += 1900;
  const char* wd = (tmv.tm_wday >= 0 && tmv.tm_wday < 7) ? days[tmv.tm_wday] : "???";
  const char* mo = (tmv.tm_mon >= 0 && tmv.tm_mon < 12) ? months[tmv.tm_mon] : "???";
  std::snprintf(out, 64, "%3.3s %3.3s %2u %02u:%02u:%02u %04u", wd, mo, static_cast<unsigned>(tmv.tm_mday),
                static_cast<unsigned>(tmv.tm_hour), static_cast<unsigned>(tmv.tm_min),
                static_cast<unsigned>(tmv.tm_sec), year);
}

// An empty result means there is nothing to describe, and QovISSLTraceSessionDescr relies on that.
// The NI handle takes precedence over the socket for the label, and a local path replaces the
// address pair.
void QovISSLGetSessionDescr(QSSL_HDL hdl, char buf[256]) {
  buf[0] = '\0';
  if (hdl == nullptr) return;
  char label[32];
  if (hdl->ni_hdl != NI_INVALID_HDL)
    std::snprintf(label, sizeof(label), "NI-hdl %ld", static_cast<long>(hdl->ni_hdl));
  else if (hdl->sock != nullptr)
    std::snprintf(label, sizeof(label), "SI-sock");
  else
    return;
  char text[512];
  if (hdl->local_path != nullptr) {
    std::snprintf(text, sizeof(text), "  SSL %.20s: unix domain socket=\"%.128s\"", label, hdl->local_path);
  } else {
    // Addresses are stored by role, not by side: a server's own address is in server_addr, while
    // every other role uses client_addr as its own.
    const bool server = hdl->role == ROLE_SERVER;
    char own[64], peer[64];
    QovISSLAddrToStr(server ? hdl->server_addr : hdl->client_addr, own);
    QovISSLAddrToStr(server ? hdl->client_addr : hdl->server_addr, peer);
    const unsigned own_port = server ? hdl->server_port : hdl->client_port;
    const unsigned peer_port = server ? hdl->client_port : hdl->server_port;
    std::snprintf(text, sizeof(text), "  SSL %.20s: local=%.64s:%u  peer=%.64s:%u", label, own, own_port, peer,
                  peer_port);
  }
  const size_t n = std::strlen(text) < 254 ? std::strlen(text) : 254;  // cut to 254 characters
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

void QovISSLTraceSessionDescr(int level, QSSL_HDL hdl) {
  if (trc_level < level) return;
  char d[256];
  QovISSLGetSessionDescr(hdl, d);
  if (d[0] != '\0') QSSL_TRC(level, "%.256s\n", d);
}

// The old detail is freed before the copy, so text must not point into it. A null text just clears
// the detail, and a failed allocation also leaves it empty. room reserves spare bytes behind the
// text for NoteNameLine.
void QovISSLSetErrorDetail(QSSL_HDL hdl, const char* text, size_t len, uint32_t room) {
  std::free(hdl->err_detail);
  hdl->err_detail = nullptr;
  hdl->err_detail_len = 0;
  hdl->err_detail_room = 0;
  if (text == nullptr) return;
  char* p = static_cast<char*>(std::malloc(len + room + 1));
  if (p == nullptr) return;
  std::memcpy(p, text, len);
  p[len] = '\0';
  hdl->err_detail = p;
  hdl->err_detail_len = static_cast<uint32_t>(len);
  hdl->err_detail_room = room;
}

namespace {

// Puts the failing call's name line into the session's error detail.
void NoteNameLine(QSSL_HDL hdl, const char* name, int rc) {
  // The line needs at most 40 + 4 + 64 + 1 = 109 characters, so it is not truncated and n is the
  // length really stored.
  char line[128];
  const int n = std::snprintf(line, sizeof(line), "%.40s()==%.64s\n", name, QovISSLGetErrorName(rc));
  const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  // If the detail has room, the name line goes in front of it: 30 bytes of text with room 64 and a
  // 25-byte line become 55 bytes. Room then drops to 0, so the next failing call replaces the
  // whole detail with its own line.
  if (hdl->err_detail != nullptr && hdl->err_detail_len > 0 && hdl->err_detail_room > len) {
    // The regions overlap, hence memmove; the extra byte moves the terminator along.
    std::memmove(hdl->err_detail + len, hdl->err_detail, hdl->err_detail_len + 1);
    std::memcpy(hdl->err_detail, line, len);
    hdl->err_detail_len += static_cast<uint32_t>(len);
    hdl->err_detail_room = 0;
    return;
  }
  QovISSLSetErrorDetail(hdl, line, len, 0);
}

}  // namespace

// Returns rc unchanged, so a public call can end by returning this function's result.
int QovISSLTraceReturn(QSSL_HDL hdl, const char* name, int rc, int descriptors, ...) {
  const bool valid = QovISSLValidHdl(hdl);
  if (valid && name != nullptr) {
    hdl->last_rc = rc;
    // A would-block result is no failure and leaves an earlier error detail in place.
    if (rc != 0 && rc != QSSLRC_EWOULDBLOCK) NoteNameLine(hdl, name, rc);
  }
  // Tested only after the session was updated, so the last result and detail are kept with tracing
  // off.
  if (trc_level <= 0) return rc;

  const char* marker;
  if (trc_level == 1) {
    // At level 1 these codes end without a line. Among them, -20, -25, -26 and -27 show up as
    // warnings from level 2 on.
    if (In(rc, {0, -10, -20, -25, -26, -27, -43, -71, -78, -95, -400, -401, -402})) return rc;
    marker = rc == -75 ? "<<- WARNING:" : "<<- ERROR:";
  } else if (In(rc, {0, -10, -43, -71, -78, -95, -400, -401, -402})) {
    marker = "<<-";
  } else if (In(rc, {-20, -25, -26, -27, -75})) {
    marker = "<<- WARNING:";
  } else {
    marker = "<<- ERROR:";
  }
  const bool quiet_rc = In(rc, {0, -10, -71, -78, -400, -401, -402});
  const int level = quiet_rc ? 2 : (trc_level == 1 ? 1 : 2);
  if (trc_level < level) return rc;
  // The session's fields are read only if the handle passed validation; the exit line below prints
  // just the pointer value.
  if (!quiet_rc && QovISSLProvider() != nullptr && valid) {
    if (hdl->target_host != nullptr) QSSL_TRC(level, "  Target Hostname=\"%.192s\"\n", hdl->target_host);
    QovISSLTraceSessionDescr(level, hdl);
  }

  va_list ap;
  va_start(ap, descriptors);
  char numeric[64] = "";
  // In the numeric form the variable arguments are one label and one unsigned long, printed inside
  // the parentheses of the exit line.
  if (descriptors == QSSL_ARG_NUMERIC) {
    const char* label = va_arg(ap, const char*);
    const unsigned long value = va_arg(ap, unsigned long);
    std::snprintf(numeric, sizeof(numeric), "%.8s%.34s=%lu", hdl != nullptr ? ", " : "", label ? label : "", value);
  }
  if (name == nullptr) {
    marker = " ";
    name = "QovSSLISessionStartFin";
  }
  if (hdl != nullptr)
    QSSL_TRC(level, "%.64s %.64s(qssl_hdl=%p%.64s)==%.64s\n", marker, name, static_cast<void*>(hdl), numeric,
             QovISSLGetErrorName(rc));
  else
    QSSL_TRC(level, "%.64s %.64s(%.64s)==%.64s\n", marker, name, numeric, QovISSLGetErrorName(rc));

  if (descriptors != QSSL_ARG_NUMERIC) {
    for (int i = 0; i < 5; ++i) {
      // Up to five descriptors are packed at six bits each: the first in bits 0 to 5, the second
      // in bits 6 to 11. A zero descriptor has no arguments, so skipping it keeps the list in
      // step.
      const int d = (descriptors >> (6 * i)) & 0x3F;
      if (d == 0) continue;
      const char* label = va_arg(ap, const char*);
      const bool input = (d & QSSL_ARG_IN) != 0;
      const bool output = (d & QSSL_ARG_OUT) != 0;
      const char* dir = (input && !output) ? "    in:" : (output && !input) ? "   out:" : "in/out:";
      // Pure outputs are shown only on success, as a failed call may not have set them. Their
      // arguments are still fetched in every branch, or later ones would be read from the wrong
      // position.
      const bool show = input || rc == 0;
      if (d & QSSL_ARG_PTR) {
        const void* v = va_arg(ap, const void*);
        (void)va_arg(ap, long);
        if (show) QSSL_TRC(level, " %.16s %.64s = %p\n", dir, label, v);
      } else if (d & (QSSL_ARG_UNSIGNED | QSSL_ARG_SIGNED)) {
        char num[160];
        if (d & QSSL_ARG_UNSIGNED) {
          const unsigned long v = va_arg(ap, unsigned long);
          const char* fmt = va_arg(ap, const char*);
          // A caller's format must consume exactly one unsigned long; the signed branch needs one
          // for a long.
          std::snprintf(num, sizeof(num), fmt ? fmt : "%lu", v);
        } else {
          const long v = va_arg(ap, long);
          const char* fmt = va_arg(ap, const char*);
          std::snprintf(num, sizeof(num), fmt ? fmt : "%ld", v);
        }
        if (show) QSSL_TRC(level, " %.16s %.64s = %.128s\n", dir, label, num);
      } else if (d & QSSL_ARG_TEXT) {
        const char* v = va_arg(ap, const char*);
        long n = va_arg(ap, long);
        if (show && v != nullptr) {
          // A length of 0 or less means NUL-terminated text. With a positive length no terminator
          // is needed, since the precision bounds the read, to 384 bytes at most.
          if (n <= 0) n = static_cast<long>(std::strlen(v));
          if (n > 384) n = 384;
          QSSL_TRC(level, " %.16s %.64s = \"%.*s\"\n", dir, label, static_cast<int>(n), v);
        }
      } else {
        // Descriptors with none of the kind bits tested above are dumped as bytes; a negative
        // length counts as 0.
        const unsigned char* v = va_arg(ap, const unsigned char*);
        const long n = va_arg(ap, long);
        if (show) QovISSLHexDump(level, label, v, n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
  }
  va_end(ap);
  return rc;
}
