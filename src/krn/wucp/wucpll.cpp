// Code page list and language data: the row builder of the catalogue,
// the TCP01 map, the TCP0I settings and the list of code pages in use.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wucpccc.h"

namespace {

// Builds the number digit by digit and skips anything that is not a digit, so "07" and " 7" both
// give 7 and two blanks give 0.
int two_digits(const char* p) {
  int v = 0;
  for (int i = 0; i < 2; ++i)
    if (p[i] >= '0' && p[i] <= '9') v = v * 10 + (p[i] - '0');
  return v;
}

bool same4(const char* a, const char* b) {
  return std::memcmp(a, b, 4) == 0;
}

// Length of a blank-padded field without its trailing blanks. Blanks inside the text stay, and an
// all-blank field gives 0.
int trimmed_len(const char* p, int width) {
  while (width > 0 && p[width - 1] == ' ') --width;
  return width;
}

}  // namespace

// Claims the next free row by raising noof_cp and fills it from a record with fixed columns. The
// last field read is the segment name at columns 108 to 112, so the image must hold at least 113
// characters.
void wucpll_set_major(const char* img) {
  WucpCccHeader* h = wucp_ccc();
  WucpCpRow& r = wucp_rows()[h->noof_cp];
  ++h->noof_cp;
  std::memcpy(r.id, img, 4);
  if (!std::memcmp(img + 7, "05", 2)) {
    r.width = 7;
    r.byte_class = 4;
    r.space[0] = 0x20;
    r.space_len = 1;
  } else if (!std::memcmp(img + 7, "04", 2)) {
    r.width = 8;
    r.byte_class = 4;
    r.space[0] = 0x20;
    r.space_len = 1;
  } else if (!std::memcmp(img + 7, "01", 2)) {
    r.width = 8;
    r.byte_class = 1;
    r.space[0] = 0x40;
    r.space_len = 1;
  } else {
    // Only when the pair at column 7 is none of the three known ones does the pair at column 9
    // choose the width. The space is not set here; the switch over kind below does that for the
    // kinds it lists.
    r.byte_class = 0;
    if (!std::memcmp(img + 9, "02", 2) || !std::memcmp(img + 9, "06", 2))
      r.width = 16;
    else if (!std::memcmp(img + 9, "05", 2))
      r.width = 32;
    else
      r.width = 8;
  }
  for (WucpCpSlot& s : r.slot) {
    s.entries = 0;
    s.longest = 0;
  }
  r.long_chars = (same4(r.id, "4000") || same4(r.id, "6100") || same4(r.id, "6200") || same4(r.id, "6500")) ? 1 : 0;
  int kind = two_digits(img + 81);
  // Stays -1 unless one of the two corrections applies, so that only a real change is logged. A
  // row "6200" with kind 34, for example, becomes kind 39 and writes one log record.
  int changed = -1;
  if (kind == 0 && same4(r.id, "4000"))
    changed = kind = 19;
  else if (kind == 34 && !std::memcmp(r.id, "620", 3))
    changed = kind = 39;
  if (changed >= 0) {
    char text[80];
    std::snprintf(text, sizeof text, "code page %4.4s&set major to %d&", r.id, kind);
    // The log record is 64 characters in fixed fields: text in 0 to 52, the source name in 53 to
    // 60, a number in 61 to 63, then the terminator.
    char rec[65];
    wucp_pad_copy(rec, text, 53);
    std::memcpy(rec + 53, "wucpll.c", 8);
    std::memcpy(rec + 61, "081", 3);
    rec[64] = 0;
    wucp_hooks.syslog(' ', "E16", rec);
  }
  r.nls_kind = static_cast<uint16_t>(kind);
  // Writes the space in the width and byte order of the kind: 10, 13 and 19 take two bytes with
  // the high one first, 14 and 16 two with the low one first, 11 and 15 the four-byte forms in
  // either order, and 12 a single byte.
  switch (kind) {
    case 10:
    case 13:
    case 19:
      r.space[0] = 0x00;
      r.space[1] = 0x20;
      r.space_len = 2;
      break;
    case 14:
    case 16:
      r.space[0] = 0x20;
      r.space[1] = 0x00;
      r.space_len = 2;
      break;
    case 11:
      r.space[0] = 0;
      r.space[1] = 0;
      r.space[2] = 0;
      r.space[3] = 0x20;
      r.space_len = 4;
      break;
    case 15:
      r.space[0] = 0x20;
      r.space[1] = 0;
      r.space[2] = 0;
      r.space[3] = 0;
      r.space_len = 4;
      break;
    case 12:
      r.space[0] = 0x20;
      r.space_len = 1;
      break;
    default:
      break;
  }
  r.minor = static_cast<uint16_t>(two_digits(img + 83));
  r.flag6 = (img[107] >= '0' && img[107] <= '9') ? static_cast<uint8_t>(img[107] - '0') : 0;
  r.source = img[85];
  r.two = '2';
  // This flag and the two below are either set or cleared, so no bit left over in the row
  // survives.
  if (img[102] == 'X')
    r.flags |= 0x400u;
  else
    r.flags &= ~0x400u;
  std::memcpy(r.segment, img + 108, 5);
  if (same4(r.id, "1160") || same4(r.id, "8341"))
    r.flags |= 0x800u;
  else
    r.flags &= ~0x800u;
  if (same4(r.id, "1101"))
    r.flags |= 0x1000u;
  else
    r.flags &= ~0x1000u;
}

// Only digits and capital letters count; any other character is taken as 0. "4F" gives 4 * 16 + 15
// = 79.
unsigned char wucpml_hex_byte(const char* two) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  return static_cast<unsigned char>(nib(two[0]) * 16 + nib(two[1]));
}

// Takes one record: the number in columns 0 to 4, text from column 5 and three hex pairs at 35, 37
// and 39. Returns the number, cut to 16 bits.
int wucpll_enter_TCP01_row(const char* rec) {
  WucpCccHeader* h = wucp_ccc();
  int n = trimmed_len(rec, 5);
  long num = 0;
  for (int i = 0; i < n; ++i)
    if (rec[i] >= '0' && rec[i] <= '9') num = num * 10 + (rec[i] - '0');
  // Five digits can exceed the 16-bit count field, so the number wraps: 70000 becomes 4464.
  num &= 0xFFFF;
  bool last = false;
  for (int i = 5; i + 6 <= 35; ++i)
    if (!std::memcmp(rec + i, "_last_", 6)) last = true;
  // The count only grows. A number above 5000 does not raise it when the text contains "_last_",
  // so such an end marker does not stretch the map.
  if (num > h->tcp01_count && (num <= 5000 || !last)) h->tcp01_count = static_cast<uint16_t>(num);
  // Must follow the raise of the count, which is the bound for this write. Each number owns three
  // bytes, so number 10 starts 30 bytes after tcp01_offset. A blank in the last hex column leaves
  // the bytes as they are.
  if (num <= h->tcp01_count && rec[40] != ' ') {
    unsigned char* m = wucpmp + h->tcp01_offset + 3 * num;
    m[0] = wucpml_hex_byte(rec + 35);
    m[1] = wucpml_hex_byte(rec + 37);
    m[2] = wucpml_hex_byte(rec + 39);
  }
  if (num > h->max_qov_code) h->max_qov_code = static_cast<int32_t>(num);
  return static_cast<int>(num);
}

namespace {

void report_tcp0i(const char* what, const char* key, int klen, const char* val, int vlen, const char* allowed) {
  char msg[64], detail[160];
  std::snprintf(msg, sizeof msg, "TCP0I(%s) not valid", what);
  std::snprintf(detail, sizeof detail, "TCP0I&%.*s&'%.*s'&not&%s&&", klen, key, vlen, val, allowed);
  detail[40] = 0;  // details are cut to 40 characters
  wucp_report(WUCPEINTERN, 'C', wucpll_id, 20, __LINE__, msg, "CP9", detail, -1, nullptr, 0);
}

// Takes room for a text from the top of the area downwards and moves first_t7 to its start,
// rounded down to a multiple of 4: with first_t7 at 1000, ten characters start at 988. An empty
// text succeeds without touching state or offset.
bool place_language_text(const char* val, int vlen, int32_t* state, int32_t* offset) {
  WucpCccHeader* h = wucp_ccc();
  if (vlen == 0) return true;
  int32_t start = (h->first_t7 - vlen) & ~3;
  // end_t2 is the lower limit. A text that would reach below it is reported and nothing is
  // changed.
  if (start < h->end_t2) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "cache07&%ld&?&", static_cast<long>(h->end_t7 - h->end_t2));
    wucp_report(WUCPETOOLONG, 'C', wucpll_id, 21, __LINE__, "QOVPARAM(wuts/ccc/cache07) small", "F1A", detail, -1,
                nullptr, 0);
    return false;
  }
  std::memcpy(wucpmp + start, val, static_cast<size_t>(vlen));
  h->first_t7 = start;
  *offset = start;
  *state = 2;
  return true;
}

}  // namespace

// Applies one setting: key in columns 0 to 19, an X in column 20 to make it count, the value in
// the 240 columns from 35. A key that matches no branch is passed over without a message.
void wucpll_apply_TCP0I(const char* rec) {
  if (rec[20] != 'X') return;
  WucpCccHeader* h = wucp_ccc();
  int klen = trimmed_len(rec, 20);
  const char* val = rec + 35;
  int vlen = trimmed_len(val, 240);
  auto key_is = [&](const char* k) { return klen == static_cast<int>(std::strlen(k)) && !std::memcmp(rec, k, klen); };
  // An empty value gives 0, which matches none of the letters tested below and so ends in a
  // report.
  char first = vlen ? static_cast<char>(val[0] & ~0x20) : 0;  // upper case
  // Only the first letter counts, in either case, so "enabled" and "E" do the same. Any other
  // value is reported and the field keeps what it had.
  auto enable = [&](const char* name, int32_t* field) {
    if (first == 'E')
      *field = 1;
    else if (first == 'D')
      *field = 0;
    else
      report_tcp0i(name, rec, klen, val, vlen, "d,e");
  };
  if (key_is("processed_languages")) {
    h->proc_lang_length = vlen;
    place_language_text(val, vlen, &h->proc_lang_state, &h->proc_lang_offset);
  } else if (key_is("logon_languages")) {
    h->logon_lang_length = static_cast<uint16_t>(vlen);
    place_language_text(val, vlen, &h->logon_lang_state, &h->logon_lang_offset);
  } else if (key_is("utf8gui")) {
    static const char letters[] = "YUNEA";
    // The setting is the position of the letter, so "n" gives 2. The test of first is needed
    // because strchr also finds the terminator when asked for 0.
    const char* p = first ? std::strchr(letters, first) : nullptr;
    if (p)
      h->utf8gui = static_cast<int32_t>(p - letters);
    else
      report_tcp0i("utf8gui", rec, klen, val, vlen, "y,u,n,e,a");
  } else if (key_is("rtlinltr")) {
    enable("rtlinltr", &h->rtlinltr);
  } else if (key_is("bidi_ctrl_filter")) {
    enable("bidi_ctrl_filter", &h->bidi_ctrl_filter);
  } else if (key_is("print_indic_digits")) {
    enable("print_indic_digits", &h->print_indic_digits);
  } else if (key_is("normalize_input")) {
    enable("normalize_input", &h->normalize_input);
  } else if (key_is("cfont_cache_version")) {
    char buf[241];
    // The value has no terminator in the record, and strtol needs one. At most 240 characters plus
    // the zero fill the buffer exactly.
    std::memcpy(buf, val, static_cast<size_t>(vlen));
    buf[vlen] = 0;
    h->cfont_cache_version = static_cast<int32_t>(std::strtol(buf, nullptr, 10));
    if (h->cfont_cache_version < 0) report_tcp0i("cfont_cache_version", rec, klen, val, vlen, "0..");
  } else if (key_is("legacy_cp")) {
    std::memcpy(h->legacy_cp, val, 4);
  } else if (klen >= 11 && !std::memcmp(rec, "rfcMDMPinc_", 11)) {
    if (wucpmc_legacy_call)
      std::fprintf(stderr, "TCP0I legacy caller. ignore RFC entry `%.*s' in non-Unicode system.\n", klen, rec);
  }
}

// TCPDB_count rises with every call while the list stops at 50 entries, which is how
// wucpll_read_TCPDB can tell that there were too many. A null id stores four blanks.
void wucpll_add_TCPDB_entry(const char* id) {
  WucpCccHeader* h = wucp_ccc();
  wucp_count_read(WUCP_RS_TCPDB);
  ++h->TCPDB_count;
  if (h->db_cp_count < 50) {
    if (id)
      std::memcpy(h->tcpdb_list + 4 * h->db_cp_count, id, 4);
    else
      std::memset(h->tcpdb_list + 4 * h->db_cp_count, ' ', 4);
    ++h->db_cp_count;
  }
  if (id && id[0] == '6') {
    bool ambiguous = same4(id, "6100") || same4(id, "6200") || same4(id, "6500");
    wucp_report(WUCPEINTERN, 'C', wucpll_id, 30, __LINE__,
                ambiguous ? "Still using ambiguous blended code page?" : "Still using unambiguous blended code page?",
                "CP6", "TCPDB&", -1, nullptr, 0);
  }
}

// Control bytes and bytes above 0x7E as \xNN, so that text read from a file
// cannot send escape sequences to a terminal.
std::string wucp_printable(const char* text, int length) {
  std::string s;
  for (int i = 0; i < length && text[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

int wucpll_read_TCPDB(void) {
  WucpCccHeader* h = wucp_ccc();
  h->TCPDB_count = 0;
  h->db_cp_count = 0;
  FILE* f = std::fopen("TCPDB.DAT", "r");
  if (!f) {
    if (wucpmc_verbose) std::perror("TCPDB.DAT");
  } else {
    char piece[8];
    int line = 0;
    while (std::fgets(piece, sizeof piece, f)) {
      ++line;
      size_t n = std::strlen(piece);
      if (n && piece[n - 1] == '\n') {
        // Line feed first, then a carriage return before it, so that files with either line ending
        // leave just the four characters of the id.
        piece[--n] = 0;
        if (n && piece[n - 1] == '\r') piece[--n] = 0;
      }
      if (line == 1 && !std::strncmp(piece, "TCPDB", 5)) continue;
      if (n == 4)
        wucpll_add_TCPDB_entry(piece);
      else
        std::fprintf(stderr, "%s line %d: format error: \"%s\".\n", "TCPDB.DAT", line,
                     wucp_printable(piece, 20).c_str());
    }
    std::fclose(f);
  }
  // With no entry read, be it for want of the file or of valid lines, the list gets the single
  // page 1100. TCPDB_count stays 0 and so still tells this default from a page that was read.
  if (h->TCPDB_count == 0) {
    std::memcpy(h->tcpdb_list, "1100", 4);
    h->db_cp_count = 1;
  } else if (h->TCPDB_count > 50) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "%ld: too many entries in TCPDB", static_cast<long>(h->TCPDB_count));
    wucp_report(WUCPEINTERN, 'C', wucpll_id, 31, __LINE__, "TCPDB too many entries", "CP6", detail, -1, nullptr, 0);
  }
  return 0;
}
