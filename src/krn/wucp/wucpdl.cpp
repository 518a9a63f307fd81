// Built-in code page data: the catalogue load and the legacy code page.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wucpcat.h"
#include "wucpccc.h"

namespace {

// The fixed-width catalogue record (97 characters) of one row.
void make_record(const WucpCatalogueRow& c, char rec[97]) {
  // Blanks first: when a row names no segment, the last five bytes (92 to 96) stay blank, with no
  // 'T' at the end.
  std::memset(rec, ' ', 97);
  std::memcpy(rec, c.id, 4);
  std::memcpy(rec + 4, c.vendor, 3);
  std::memset(rec + 7, '0', 11);
  std::memcpy(rec + 7, c.attr7, 2);
  std::memcpy(rec + 9, c.attr9, 2);
  wucp_pad_copy(rec + 18, c.description, 50);
  std::memset(rec + 68, '0', 18);
  char num[8];
  // The remainders hold each number to two digits, so 7 and 112 give "0712"; the four characters
  // are copied without the NUL.
  std::snprintf(num, sizeof num, "%02d%02d", c.nls_kind % 100, c.minor % 100);
  std::memcpy(rec + 81, num, 4);
  rec[85] = c.source;
  rec[86] = c.flag;
  std::memset(rec + 87, '-', 5);
  if (c.segment[0]) {
    std::memcpy(rec + 92, c.segment, 4);
    rec[96] = 'T';
  }
}

}  // namespace

int wucpdl_load_TCP00_from_F5(void) {
  size_t count = 0;
  const WucpCatalogueRow* rows = wucp_catalogue(&count);
  int entered = 0;
  for (size_t i = 0; i < count; ++i) {
    // A failed space check ends the load at once; the rows entered before it stay entered.
    int rc = wucpml_check_row_space();
    if (rc) return rc;
    wucp_count_read(WUCP_RS_TCP00);
    char rec[97], img[113];
    make_record(rows[i], rec);
    // The 97 byte record is widened to 113: bytes 0 to 84 stay put, 16 zeros go in at 86, and the
    // tail from 86 moves to 102.
    std::memcpy(img, rec, 85);
    img[85] = (rec[85] == ' ' || rec[85] == '3' || rec[85] == '4') ? '2' : rec[85];
    std::memset(img + 86, '0', 16);
    std::memcpy(img + 102, rec + 86, 11);
    wucpll_set_major(img);
    ++entered;
  }
  // An empty catalogue counts as an internal error, not as a load of nothing.
  if (!entered) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "%04ld/%02ld/%02ld&", 2014L, 9L, 30L);
    return wucp_report(WUCPEINTERN, 'C', wucpdl_id, 1, __LINE__, "F5 TCP00: cannot find any char code", "CPB", detail,
                       -1, nullptr, 0);
  }
  return 0;
}

int wucpdl_legacy_code_page(void) {
  WucpCccHeader* h = wucp_ccc();
  // Both lengths are differences, 34 and 24 bytes, tied to the layout of WucpCccHeader; a change
  // there must be carried over here.
  std::memset(&h->proc_lang_state, 0, 478 - 444);
  std::memset(&h->utf8gui, 0, 1016 - 992);
  const char* v = std::getenv("WQC_LEGACY_QOV_CP");
  if (v) {
    // The fields fill the row exactly: 20 + 1 + 14 + 240 + 12 = 287.
    char row[287];
    wucp_pad_copy(row, "legacy_cp", 20);
    row[20] = 'X';
    wucp_pad_copy(row + 21, "?", 14);
    wucp_pad_copy(row + 35, v, 240);
    wucp_pad_copy(row + 275, "getenvU", 12);
    wucp_count_read(WUCP_RS_TCP0I);
    wucpll_apply_TCP0I(row);
  } else if (wucpmc_verbose) {
    std::fprintf(stderr, "read_TCP0I was called and returned OK without doing anything.\n");
  }
  return 0;
}
