// Converter objects and their preparation: the method matrix, the memory of
// prepared converters, the loading of both sides, the F1 filter tables, the
// T1 shortcut and the code page variants for the language.
#include "wucpc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qovplat.h"
#include "wucpcat.h"
#include "wucpcint.h"
#include "wucpf1.h"
#include "wucpjis.h"
#include "wucpload.h"
#include "wucpml.h"

namespace wucpc_detail {

// Prepares converter objects for a pair of code pages. wucpCInit fills in the defaults and brings
// up the converter cache if needed; wucpCPrepare then loads the tables of both sides, picks a
// method from the kind matrix and may go round again with a language variant or after emptying a
// full cache. Converters refer to tables by their place in the shared cache, so these references
// hold for one cache generation, and wucpCRefresh prepares again when the generation has moved.
// Finished converters are remembered in a small process-wide list, keyed by their settings and the
// generation.
int32_t g_mbc_copy = 2;
bool g_quick_paths = true;
// Source kind of the latest preparation that wrote into kind 19. A later preparation that reads
// kind 19 takes it as its partner_kind, so the order of preparations matters.
int32_t g_partner_kind = 0;
char* g_out_start = nullptr;

// ----------------------------------------------------------------- helpers
bool same4(const char* a, const char* b) {
  // Code page ids are four characters without a terminator, so they are compared as bytes and not
  // as strings.
  return std::memcmp(a, b, 4) == 0;
}

int report_c(int code, int location, int line, const char* msg, const char* key, const char* d1, int l1, const char* d2,
             int l2) {
  return wucp_report_stop(code, 'C', wucpc_id, location, line, msg, key, d1, l1, d2, l2);
}

const char* kind_name(int k) {
  switch (k) {
    case 0:
      return "NLS_not";
    case 1:
      return "NLS_EUC";
    case 2:
      return "NLS_JIS";
    case 3:
      return "NLS_shiftJIS";
    case 4:
      return "NLS_tradiCh";
    case 5:
      return "NLS_GBK_Ch";
    case 6:
      return "NLS_corea";
    case 7:
      return "NLS_HK_PUA_Ch";
    case 8:
      return "NLS_HK_U31_Ch";
    case 10:
      return "NLS_UCS_2h";
    case 11:
      return "NLS_UCS_4h";
    case 12:
      return "NLS_UTF_8";
    case 13:
      return "NLS_UTF_16h";
    case 14:
      return "NLS_UCS_2l";
    case 15:
      return "NLS_UCS_4l";
    case 16:
      return "NLS_UTF_16l";
    case 19:
      return "NLS_QOV16";
    case 20:
      return "NLS_GOF_A";
    case 21:
      return "NLS_GOF_E";
    case 25:
      return "NLS_2312_80_Ch";
    case 29:
      return "NLS_18030_Ch";
    case 30:
      return "NLS_shiftJIS_L1";
    case 34:
      return "NLS_tradiCh+sJIS_L1";
    case 35:
      return "NLS_simplCh+sJIS_L1";
    case 36:
      return "NLS_corea+sJIS_L1";
    case 39:
      return "NLS_AsianUni";
    default: {
      // The buffer is static so that the text outlives the call; the next unlisted kind overwrites
      // it.
      static char buf[24];
      std::snprintf(buf, sizeof buf, "unknown(%d)", k);
      return buf;
    }
  }
}

// ---------------------------------------------------------- method matrix
const int kKinds[26] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 19, 20, 21, 25, 29, 30, 34, 35, 36, 39};
// Rows stand for the input kind and columns for the output kind, both in the order of kKinds.
// Input kind 12 and output kind 10 are row 11 and column 9, the token "16": method 16 when the
// minor kinds agree, else 4. Tokens are parted by exactly one blank, since a second blank would
// count as an empty cell and shift the rest of the row. A new kind needs an entry in kKinds, a
// row, and a column in each row.
const char* const kMatrix[26] = {
    "T T T T T T T T L U U U Ab U U Al T T T T L T T T T T",
    "M C C B B B B B L l l T l l l l Y B B B L B B B B B",
    "M C C c B B B B L l l l l l l l Y c c B L c c c c c",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "L L L L L L L L L L L L L L L L L L L L L L L L L L",
    "O T T O O O O O L D O 14 D S2 O S2 O T T O L O O O O O",
    "O T T O O O O O L O D 18 O O S4 O O T T O L O O O O O",
    "V T T O O O O O L 16 20 D 24 15 19 23 T ! ! O L O O O O X",
    "N T T N N N N N N P P 22 D P P S2 N G G N L N N N N N",
    "O T T O O O O O L S2 O 13 S2 D O D O T T O L O O O O O",
    "O T T O O O O O L O S4 17 O O D O O T T O L O O O O O",
    "N T T N N N N N N N N 21 S2 N N D N G G N L N N N N N",
    "T C C C C C C C L T T Q T T T T d C C C L C C C C C",
    "M C C B B B B B L l l - l l l l Y B B B L B B B B B",
    "M C C B B B B B L l l - l l l l Y B B B L B B B B B",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "L L L L L L L L L L L L L L L L L L L L L L L L L L",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "T E E B B B B B L U U S U U U U Y B B B L B B B B W",
    "M m m K K K K H L J J J J J J J Y K K K L K K K K K",
};

// Kind numbers have gaps, so a search turns them into a row or column index: kind 10 gives 9,
// while kind 9 is not listed and gives -1.
int kind_index(int k) {
  for (int i = 0; i < 26; ++i)
    if (kKinds[i] == k) return i;
  return -1;
}

// The rule token of the matrix cell, "" when outside.
std::string_view cell(int w, int v) {
  int r = kind_index(w), c = kind_index(v);
  // A kind outside the matrix gets the same "!" as a forbidden cell, so choose_method reports both
  // as an unsupported pair.
  if (r < 0 || c < 0) return "!";
  const char* p = kMatrix[r];
  for (int i = 0; i < c; ++i) {
    while (*p && *p != ' ') ++p;
    if (*p) ++p;
  }
  const char* e = p;
  while (*e && *e != ' ') ++e;
  return std::string_view(p, static_cast<size_t>(e - p));
}

// Picks among methods 33 to 40 by the control code settings; the long form is the next number up.
// With ctrl_in 1 and ctrl_out 0, kind 13 gives 33, or 34 in long form, and another kind gives 35
// or 36. The defaults of wucpCInit, ctrl_in 0 and ctrl_out 1, give 39 or 40.
int utf16_table_method(const WucpConverter* cv, int w, bool l_form) {
  int m;
  if (cv->ctrl_in == 1)
    m = cv->ctrl_out ? 39 : (w == 13 ? 33 : 35);
  else if (cv->ctrl_in == 0 && cv->ctrl_out == 0)
    m = 37;
  else
    m = 39;
  return l_form ? m + 1 : m;
}

// Which side asks for the variant of its code page for the language.
struct VariantWish {
  bool input = false, output = false;
};

void clear_variant(WucpConverter* cv, bool input) {
  if (input) {
    // The flag decides whether a variant is used; "0000" just marks the id as unset.
    cv->in_variant_active = 0;
    std::memcpy(cv->in_variant_cp, "0000", 4);
  } else {
    cv->out_variant_active = 0;
    std::memcpy(cv->out_variant_cp, "0000", 4);
  }
}

// Returns 0 or a report's answer; sets the method and says which variants
// the rule asks for.
int choose_method(WucpConverter* cv, VariantWish* wish) {
  int w = cv->in_kind, v = cv->out_kind;
  // Kinds, minors and the long flags are filled in by load_side, so both sides must be loaded
  // before this point.
  bool li = cv->in_long, lo = cv->out_long, same_sub = cv->in_minor == cv->out_minor, shortcuts = !cv->no_shortcuts;
  // UCS-2 may hold surrogate units, which UTF-16 cannot carry alone: a copy
  // or byte swap into UTF-16 would write ill-formed output, the table method
  // makes them not convertible.
  bool ucs2_into_utf16 = (cv->in_kind == 10 || cv->in_kind == 14) && (cv->out_kind == 13 || cv->out_kind == 16);
  std::string_view t = cell(w, v);
  auto set_lang = [&] { cv->lang_kind = w; };
  // "the output variant is cleared and the language-dependent kind set to w"
  auto lang_out_cleared = [&] {
    clear_variant(cv, false);
    set_lang();
  };
  int m = 0;
  if (t == "T")
    m = 4;
  else if (t == "B")
    m = li ? 5 : 4;
  else if (t == "l")
    m = 5;
  else if (t == "C")
    m = li ? 7 : 6;
  else if (t == "c")
    m = 6;
  else if (t == "m")
    m = 7;
  else if (t == "M")
    m = 10;
  else if (t == "Y")
    m = 11;
  else if (t == "E")
    m = li ? 7 : ((w != v || !same_sub) ? 6 : 11);
  else if (t == "W")
    m = lo ? 6 : (li ? 5 : 4);
  else if (t == "L") {
    // A long output page takes precedence: when both sides are long, the output variant is
    // requested and the input one is not.
    if (lo) {
      m = 5;
      wish->output = true;
    } else if (li) {
      m = 5;
      lang_out_cleared();
      wish->input = true;
    } else
      m = 4;
  } else if (t == "U") {
    m = li ? 5 : 4;
    lang_out_cleared();
    wish->input = li;
  } else if (t == "Ab" || t == "Al") {
    // Methods 48 and 49 need row flag 0x1000 on the page actually in use, which is the variant
    // once one is active, and ctrl_in 1. Otherwise the cell behaves like "U".
    WucpCpRow* in_row = nullptr;
    find_row(cv->in_variant_active ? cv->in_variant_cp : cv->source_cp, &in_row);
    bool ascii = in_row && (in_row->flags & 0x1000u) != 0 && cv->ctrl_in == 1;
    if (ascii)
      m = t == "Ab" ? 49 : 48;
    else {
      m = li ? 5 : 4;
      lang_out_cleared();
      wish->input = li;
    }
  } else if (t == "S") {
    // Unlike "U", this rule leaves the output variant and lang_kind as they are.
    m = li ? 5 : 4;
    wish->input = li;
  } else if (t == "O") {
    m = lo ? 5 : 4;
    wish->output = lo;
  } else if (t == "V") {
    m = lo ? 5 : 4;
    wish->output = lo;
    clear_variant(cv, true);
    set_lang();
  } else if (t == "X") {
    m = 5;
    wish->output = lo;
  } else if (t == "D")
    m = (same_sub && shortcuts && !ucs2_into_utf16) ? 2 : 4;
  else if (t == "S2")
    m = (same_sub && shortcuts && !ucs2_into_utf16) ? 25 : 4;
  else if (t == "S4")
    m = (same_sub && shortcuts) ? 26 : 4;
  else if (t == "N") {
    // A source with a minor kind takes method 8, or 9 for a long target. Minor 0 goes through the
    // control code choice of utf16_table_method.
    m = cv->in_minor ? (lo ? 9 : 8) : utf16_table_method(cv, w, lo);
    wish->output = lo;
  } else if (t == "P")
    m = cv->in_minor ? 8 : utf16_table_method(cv, w, false);
  else if (t == "G")
    m = cv->in_minor ? 8 : utf16_table_method(cv, w, false);
  else if (t == "Q")
    m = li ? 28 : 27;
  else if (t == "d")
    m = 2;
  else if (t == "K") {
    m = 6;
    lang_out_cleared();
  } else if (t == "H") {
    m = 7;
    lang_out_cleared();
    wish->input = li;
  } else if (t == "J") {
    m = 5;
    lang_out_cleared();
    wish->input = li;
  } else if (t == "-")
    m = 0;
  else if (t[0] >= '0' && t[0] <= '9')
    m = same_sub ? std::atoi(std::string(t).c_str()) : 4;
  else {
    char msg[96], d[96];
    std::snprintf(msg, sizeof msg, "code page '%4.4s'->'%4.4s' unsupported pair %s->%s", cv->source_cp, cv->target_cp,
                  kind_name(w), kind_name(v));
    std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, kind_name(w), kind_name(v));
    return report_c(WUCPENOCONV, 30, __LINE__, msg, "CPR", d, -1);
  }
  // The direct Unicode methods need the same sub-kind and no ban on shortcuts.
  if (m >= 13 && m <= 24 && !shortcuts) m = 4;
  // ISO-2022 input: the table walk starts in the table of the shift state.
  if (cv->state & 0x3FFu) {
    // The low ten state bits come from the source row's flags. Methods 4 and 5 have the
    // counterpart 41 and method 6 has 42; methods 7 to 11, 27 and 28 have none and are refused.
    if (m == 4 || m == 5) {
      m = 41;
    } else if (m == 6) {
      m = 42;
    } else if ((m >= 7 && m <= 11) || m == 27 || m == 28) {
      char msg[128], d[96];
      std::snprintf(msg, sizeof msg, "'%4.4s'->'%4.4s': %s->%s cannot combine %s with ISO-2022", cv->source_cp,
                    cv->target_cp, kind_name(w), kind_name(v), wucpf1_method_name(m));
      std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, kind_name(w), kind_name(v));
      return report_c(WUCPENOCONV, 33, __LINE__, msg, "CPR", d, -1);
    }
  }
  // Stored on success alone; after a report the method stays at the 0 that load_side left.
  cv->method = m;
  return 0;
}

// True for a page that the built-in catalogue gives a Unicode form (UCS-2,
// UCS-4, UTF-8, UTF-16; NLS kinds 10 to 16).
bool unicode_form(const char cp[4]) {
  // The built-in catalogue is asked instead of the cache's rows, because wucpCPrepare needs the
  // answer before it has checked that there is a usable cache. A page missing from the catalogue
  // counts as no Unicode form.
  size_t n = 0;
  const WucpCatalogueRow* rows = wucp_catalogue(&n);
  for (size_t i = 0; i < n; ++i)
    if (same4(rows[i].id, cp)) return rows[i].nls_kind >= 10 && rows[i].nls_kind <= 16;
  return false;
}

// ---------------------------------------------------- prepared converters
struct MemoryEntry {
  // Built by converter_key; it holds the cache generation, so an entry from an earlier generation
  // stops matching by itself.
  unsigned char key[16];
  WucpConverter conv;
  // Number of matches, used to choose which entry gives way when the list is full.
  long uses;
};
std::vector<MemoryEntry> g_memory;
// -1 means not set yet; the first preparation that gets as far as the list sets it to 10.
int g_memory_capacity = -1;

// Packs what tells prepared converters apart into 16 bytes: page ids in 0 to 3, flags in 4, modes
// in 5 and 6, language in 7, substitution character in 8 to 11, generation in 12 to 15. A new
// setting that changes the result of a preparation must go in here too, or a converter prepared
// with another value would be handed out.
void converter_key(unsigned char key[16], const WucpConverter* cv, const WucpCccHeader* h) {
  std::memset(key, 0, 16);
  for (int i = 0; i < 8; ++i) {
    char ch = i < 4 ? cv->source_cp[i] : cv->target_cp[i - 4];
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : 15;
    // Two digits share a byte, the first in the high half: the page "4110" becomes 41 10 in
    // hexadecimal.
    key[i / 2] |= static_cast<unsigned char>(d << ((i % 2) ? 0 : 4));
  }
  key[4] = static_cast<unsigned char>((cv->subst & 1) | ((cv->one_copy & 1) << 1) | ((cv->single_subst & 1) << 2) |
                                      ((cv->no_shortcuts & 1) << 3) | ((cv->ctrl_in & 1) << 4) |
                                      ((cv->ctrl_out & 1) << 5) | ((cv->subst2 & 1) << 6));
  key[5] = static_cast<unsigned char>((cv->input_mode & 15) | ((cv->padding_mode & 15) << 4));
  key[6] = static_cast<unsigned char>((cv->use_f1 & 15) | ((cv->output_mode & 15) << 4));
  std::memcpy(key + 8, &cv->subst_char, 4);
  int32_t gen = h ? h->reorg_version : cv->generation;
  std::memcpy(key + 12, &gen, 4);
  key[7] = static_cast<unsigned char>(cv->lang_key);
}

// ------------------------------------------------------ loading one side
int find_row(const char cp[4], WucpCpRow** row) {
  // Binary search, so the cache's rows must stay sorted by the byte order of their ids. With no
  // rows, hi starts at -1 and the page counts as unknown.
  WucpCpRow* rows = wucp_rows();
  int lo = 0, hi = wucp_ccc()->noof_cp - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = std::memcmp(rows[mid].id, cp, 4);
    if (c == 0) {
      *row = &rows[mid];
      return 0;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  *row = nullptr;
  return -1;
}

// Bytes per code unit: 2 for the 16-bit forms and kind 19, 4 for the UCS-4 kinds. Everything else,
// UTF-8 and the double-byte pages included, is counted in single bytes.
int unit_of(const WucpCpRow* r) {
  switch (r->nls_kind) {
    case 10:
    case 13:
    case 14:
    case 16:
    case 19:
      return 2;
    case 11:
    case 15:
      return 4;
    default:
      return 1;
  }
}

// Makes one side's table present in the cache and copies the row's properties into the converter.
// WUCPETOOLONG from the loader is handed up, and wucpCPrepare answers it by emptying the cache and
// calling again.
int load_side(WucpConverter* cv, bool input, const char cp[4], WucpCpRow** out_row) {
  WucpCpRow* row = nullptr;
  if (find_row(cp, &row)) {
    char msg[64];
    std::snprintf(msg, sizeof msg,
                  input ? "in character code \"%4.4s\" unknown" : "out character code \"%4.4s\" unknown", cp);
    char d[16];
    std::snprintf(d, sizeof d, "%4.4s", cp);
    return report_c(WUCPENOCONV, 31, __LINE__, msg, "F43", d, -1);
  }
  // Each row has four table slots per direction, chosen by the control code settings. The defaults
  // ctrl_in 0 and ctrl_out 1 give variant 2: slot 2 for input and slot 6 for output.
  int variant = (cv->ctrl_in ? 1 : 0) + (cv->ctrl_out ? 2 : 0);
  int slot = (input ? 0 : 4) + variant;
  if (!row->slot[slot].root) {
    wucpmc__flush_statistics();
    int rc = wucpdl_load_code_page(wucpdl_load_type_of_slot(slot), row);
    if (rc) return rc;
  }
  if (input) {
    cv->in_table = static_cast<uint32_t>(row->slot[slot].root);
    cv->in_variant_byte = static_cast<uint8_t>(slot);
    cv->in_loaded = 1;
    // With a variant active, the kind, minor and length stay those of the base page, because the
    // method was chosen from them.
    if (!cv->in_variant_active) {
      cv->in_kind = row->nls_kind;
      cv->in_minor = row->minor;
      cv->in_long = row->long_chars;
    }
    std::memcpy(cv->in_blank, row->space, 4);
    cv->in_unit = unit_of(row);
    // The language-dependent kind is normally the source kind. Kind 39 is narrowed by the language
    // key, for example 'J' to kind 3; a language not listed keeps 39.
    cv->lang_kind = cv->in_kind;
    if (cv->in_kind == 39) {
      switch (cv->lang_key) {
        case 'J':
          cv->lang_kind = 3;
          break;
        case 'M':
          cv->lang_kind = 34;
          break;
        case '1':
          cv->lang_kind = 35;
          break;
        case '3':
          cv->lang_kind = 36;
          break;
        default:
          break;
      }
    }
    // State layout: bits 0 to 9 hold the source row's flags and bits 10 to 13 the input shift
    // state. Bits 14 to 23 and 24 to 27 hold the same for the output side.
    cv->state = (cv->state & ~0x3FFu) | (row->flags & 0x3FFu);
  } else {
    cv->out_table = static_cast<uint32_t>(row->slot[slot].root);
    cv->out_variant_byte = static_cast<uint8_t>(slot);
    cv->out_loaded = 1;
    if (!cv->out_variant_active) {
      // Page "4000" counts as kind 19 on the output side, whatever kind its row gives.
      cv->out_kind = same4(cp, "4000") ? 19 : row->nls_kind;
      cv->out_minor = row->minor;
      cv->out_long = row->long_chars;
    }
    std::memcpy(cv->out_blank, row->space, 4);
    cv->out_blank_width = row->space_len;
    cv->state = (cv->state & ~(0x3FFu << 14)) | ((row->flags & 0x3FFu) << 14);
  }
  // A newly loaded side voids the earlier choice of method; the caller has to choose or restore
  // one afterwards.
  cv->method = 0;
  // A nonzero shift state means that a text is being converted part way through a shifted section.
  // Its position belongs to the old table, so changing tables now is refused.
  uint32_t shift_bits = input ? (cv->state >> 10) & 15 : (cv->state >> 24) & 15;
  if (shift_bits) {
    char d[80];
    std::snprintf(d, sizeof d, "Cannot re-org '%4.4s' for %s during shifted ISO-2022 state", cp,
                  input ? "input" : "output");
    return report_c(WUCPENOCONV, 32, __LINE__,
                    input ? "Cannot re-org during shifted ISO-2022 input state"
                          : "Cannot re-org during shifted ISO-2022 output state",
                    "CQ4", d, -1);
  }
  if (out_row) *out_row = row;
  return 0;
}

void invalidate_for(const char* cp, const char* base, const char* side) {
  char reason[64];
  // The two ids differ when a variant is loaded: the base page comes first and the variant follows
  // in brackets, as in "Loading 1100(0100) for output".
  if (wucp_ccc()->overflow == 2)
    std::snprintf(reason, sizeof reason, "CCCC seems damaged.");
  else if (base)
    std::snprintf(reason, sizeof reason, "Overflow. Loading %4.4s(%4.4s) for %s.", base, cp, side);
  else
    std::snprintf(reason, sizeof reason, "Overflow. Loading %4.4s for %s.", cp, side);
  wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
}

// Negative, so it cannot be mistaken for one of the WUCPE result codes, which are 0 or positive.
constexpr int kRetry = -1;

// Makes the F1 filter table current in the cache: found by the hash of its
// label in the cache's list, else copied in and listed. Labels of different
// pairs can hash alike ("t_0100_to_0120" and "t_1100_to_0120" do), so a
// listed table serves only when its bytes are the pair's. kRetry after the
// cache was emptied for it.
int load_f1_table(WucpConverter* cv, const unsigned char* data, const char* label, bool* retried) {
  WucpCccHeader* h = wucp_ccc();
  uint32_t hash = wucpf1_label_hash(label);
  for (int i = 0; i < h->loaded_f1_count && i < 70; ++i)
    if (h->loaded_f1[i].hash == hash && !std::memcmp(wucpmp + h->loaded_f1[i].offset, data, 256)) {
      cv->f1_table = static_cast<uint32_t>(h->loaded_f1[i].offset);
      return 0;
    }
  int n = 0;
  while (label[n] && label[n] != ' ' && n < 40) ++n;
  // The list has 70 places. A full list is treated like a full cache, so both take the same way:
  // empty the cache once, then try again.
  bool too_many = h->loaded_f1_count > 69;
  int32_t offset = 0;
  int rc = too_many ? WUCPETOOLONG : wucpmc__alloc_t7(data, 256, &offset, nullptr);
  if (rc == WUCPETOOLONG && !*retried) {
    *retried = true;
    char reason[80];
    std::snprintf(reason, sizeof reason,
                  too_many ? "Too many F1 tabs. Loading %.*s." : "Overflow. Loading F1 tab %.*s.", n, label);
    wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
    return kRetry;
  }
  if (rc) return rc;
  // Hash and offset are filled in before the count goes up, so the search above sees complete
  // entries.
  h->loaded_f1[h->loaded_f1_count].hash = hash;
  h->loaded_f1[h->loaded_f1_count].offset = offset;
  ++h->loaded_f1_count;
  cv->f1_table = static_cast<uint32_t>(offset);
  return 0;
}

// ----------------------------------------------------------- T1 shortcut
// A shortcut record in the cache: the pair, the table it was built from, the
// T1 table that writes output bytes directly, and the next records of the
// two lists (from the source row, to the target row).
struct ShortcutRecord {
  char source[4], target[4];
  int32_t base, t1, next_from, next_to;
  int32_t reserved[2];
};
// Records are stored in the cache block as raw bytes and read back through a cast, so the layout
// has to stay fixed: 8 bytes of ids, 16 of offsets and links, 8 reserved.
static_assert(sizeof(ShortcutRecord) == 32);

// The head of the row's list of shortcuts that start at it, in the spare
// bytes after its shift sequences.
int32_t& shortcut_head(WucpCpRow* row) {
  // 0 stands for an empty list; the search in t1_shortcut stops there.
  return *reinterpret_cast<int32_t*>(row->reserved164 + 8);
}

// The head of the list of shortcuts that end at the row: an offset in the
// block, which is far below 2^24 bytes, in the three spare bytes after the
// blank's length.
int32_t shortcut_to_head(const WucpCpRow* row) {
  // Lowest byte first: the offset 0x012345 is kept as 45 23 01.
  return row->to_head[0] | (row->to_head[1] << 8) | (row->to_head[2] << 16);
}
void set_shortcut_to_head(WucpCpRow* row, int32_t off) {
  for (int i = 0; i < 3; ++i) row->to_head[i] = static_cast<uint8_t>(off >> (8 * i));
}

// The direct output entry for a T1 character entry, or 0 when the output
// tables give the character other than as one or two plain bytes.
uint32_t direct_entry(const WucpConverter* cv, uint32_t e) {
  // The low 24 bits of the entry are the character. The length bits are carried over into the
  // output entry unchanged, since the rewritten table reads the same input.
  uint32_t c = e & 0xFFFFFF, len = e & WUCP_T1_LEN_MASK;
  // Checked before the lookup, since the character indexes the output tables directly.
  if (c > static_cast<uint32_t>(wucp_ccc()->max_enhanced_uchar)) return 0;
  auto by_rule = [&](int rule) -> uint32_t {
    switch (rule) {
      case 12:
        return 0x80000000u | len | (c & 0x7F);
      case 10:
        // Two output bytes hold 16 bits, so larger characters keep their normal entry. Rule 10
        // writes 0x20AC as 20 AC, and rule 14 below swaps it to AC 20.
        return c <= 0xFFFF ? (0xA0000000u | len | c) : 0;
      case 14:
        return c <= 0xFFFF ? (0xA0000000u | len | ((c & 0xFF) << 8) | (c >> 8)) : 0;
      default:
        return 0;  // surrogate pairs, UTF-8, ranges, shifts and the output mode stay
    }
  };
  // The output table has two levels: the upper bits select a block of 128 characters and the low 7
  // bits the place in it. Character 0xE4 is looked up in block 1 at place 0x64.
  uint16_t t2e = wucp_t2(static_cast<int32_t>(cv->out_table))[c >> 7];
  if ((t2e & 0xE000) == WUCP_T2_RULE) return by_rule(t2e & 0x7F);
  if (!(t2e & WUCP_T2_T3)) return 0;
  uint32_t v = wucp_t3(t2e & 0x7FFF)[c & 0x7F];
  if (v & WUCP_T3_RULE) return by_rule(static_cast<int>(v & 0x7F));
  if (v < 0x1000000u) return 0;
  // The top byte is the number of output bytes, which follow from the left: 0x01E40000 stands for
  // the byte E4 and 0x02813000 for 81 30.
  switch (v >> 24) {
    case 1:
      return 0x80000000u | len | ((v >> 16) & 0xFF);
    case 2:
      return 0xA0000000u | len | ((v >> 8) & 0xFFFF);
    default:
      return 0;
  }
}

bool needs_rewrite(const WucpConverter* cv, int32_t t, int depth) {
  // Limits the recursion over nested tables. copy_rewrite stops descending at the same depth, so
  // the two agree on which tables are copied.
  if (depth > 8) return false;
  for (int i = 0; i < 256; ++i) {
    uint32_t e = wucp_t1(t)[i];
    if (wucp_t1_kind(e) == WUCP_T1_CHAR && direct_entry(cv, e)) return true;
    if (wucp_t1_kind(e) == WUCP_T1_NEXT && needs_rewrite(cv, static_cast<int32_t>(e & 0xFFFFFF), depth + 1))
      return true;
  }
  return false;
}

// A copy of table t (and of the sub-tables that need it) with its character
// entries turned into output entries; 0 when the cache is full.
int32_t copy_rewrite(const WucpConverter* cv, int32_t t, int depth, int* rc) {
  int32_t n = 0;
  if ((*rc = wucpml_alloc_t1(nullptr, &n)) != 0) return 0;
  // The whole table is copied first, so entries that need no change keep pointing to the original
  // sub-tables, which stay shared. The original itself is not modified, as other converters read
  // through it.
  std::memcpy(wucp_t1(n), wucp_t1(t), WUCP_T1_SIZE);
  for (int i = 0; i < 256; ++i) {
    uint32_t e = wucp_t1(n)[i];
    if (wucp_t1_kind(e) == WUCP_T1_CHAR) {
      if (uint32_t d = direct_entry(cv, e)) wucp_t1(n)[i] = d;
    } else if (wucp_t1_kind(e) == WUCP_T1_NEXT && depth < 8) {
      int32_t sub = static_cast<int32_t>(e & 0xFFFFFF);
      if (!needs_rewrite(cv, sub, depth + 1)) continue;
      int32_t copy = copy_rewrite(cv, sub, depth + 1, rc);
      // A failed sub-table ends the whole copy; *rc holds the allocation's error for t1_shortcut.
      if (!copy) return 0;
      wucp_t1(n)[i] = WUCP_T1_NEXT | static_cast<uint32_t>(copy);
    }
  }
  return n;
}

// For single-byte pairs whose output has no control codes: an input table
// that writes the output bytes itself, shared by every converter of the
// pair.
int t1_shortcut(WucpConverter* cv, WucpCpRow* in_row, WucpCpRow* out_row) {
  auto single = [](const WucpCpRow* r) { return (r->flags & 0x1C00u) != 0 || same4(r->id, "1101"); };
  // The shortcut bypasses the output tables, so it is limited to pairs of single-byte pages under
  // method 4 with ctrl_in 1 and ctrl_out 0. Returning 0 here is no failure: the converter goes on
  // with its ordinary table.
  if (cv->in_long || cv->out_long || (cv->use_f1 != 0 && cv->use_f1 != 1) || cv->method != 4 || cv->ctrl_in != 1 ||
      cv->ctrl_out != 0 || !single(in_row) || !single(out_row))
    return 0;
  int32_t base = static_cast<int32_t>(cv->in_table);
  for (int32_t off = shortcut_head(in_row); off > 0;) {
    const ShortcutRecord* r = reinterpret_cast<const ShortcutRecord*>(wucpmp + off);
    // The base table has to match as well as the target, because the same row can supply different
    // input tables.
    if (same4(r->target, out_row->id) && r->base == base) {
      cv->in_table = static_cast<uint32_t>(r->t1);
      return 0;
    }
    off = r->next_from;
  }
  // When no entry needs rewriting, the base table itself is recorded. The next converter of the
  // pair then finds the record and skips the scan.
  int32_t t1 = base;
  if (needs_rewrite(cv, base, 0)) {
    int rc = 0;
    t1 = copy_rewrite(cv, base, 0, &rc);
    if (!t1) return rc ? rc : WUCPETOOLONG;
  }
  ShortcutRecord rec{};
  std::memcpy(rec.source, in_row->id, 4);
  std::memcpy(rec.target, out_row->id, 4);
  rec.base = base;
  rec.t1 = t1;
  // The new record becomes the first of both lists, so it takes over the old heads as its
  // successors. The heads are changed below, after the allocation has succeeded; a full cache
  // therefore leaves the lists intact.
  rec.next_from = shortcut_head(in_row);
  rec.next_to = shortcut_to_head(out_row);
  int32_t off = 0;
  int rc = wucpmc__alloc_t7(&rec, sizeof rec, &off, nullptr);
  if (rc) return rc;
  shortcut_head(in_row) = off;
  // The three-byte head cannot hold a larger offset; in that case the target row's list head stays
  // as it was.
  if (off < (1 << 24)) set_shortcut_to_head(out_row, off);
  ++in_row->shortcuts_from;
  ++out_row->shortcuts_to;
  // Just this converter is redirected; the source row still names the ordinary table, which other
  // targets need.
  cv->in_table = static_cast<uint32_t>(t1);
  return 0;
}

}  // namespace wucpc_detail

using namespace wucpc_detail;

// ------------------------------------------------------- converter object
int wucpCInit(WucpConverter* cv, const char* source, const char* target) {
  // The object is filled in even when bringing up the cache fails. rc reports the failure, and
  // wucpCPrepare checks the cache state again on its own.
  int rc = 0;
  if (WucpCccState == WUCP_CCC_INITIALIZED) {
    rc = 0;
  } else if (WucpCccState == WUCP_CCC_REINITIALIZE) {
    rc = wucpr__reconnect();
  } else {
    const char* catch_init = std::getenv("WUCP_CATCH_INIT");
    // A value that begins with "0" silences the message and skips both abort checks; one that
    // begins with "A" or "a" aborts. Unset, just the message and the look for the file remain.
    if (!catch_init || catch_init[0] != '0') {
      std::fprintf(stderr, "Impromptu CCC initialization by '%.100s'.\n", "wucpCInit");
      bool abort_now = catch_init && (catch_init[0] == 'A' || catch_init[0] == 'a');
      // A file of that name in the current directory asks for the abort once; looking for it
      // must not disturb the caller's last error.
      const int last_error = PlatGetLastError();
      PlatStatInfo info;
      // The file is deleted before the abort, otherwise the next start would abort as well.
      if (PlatStat("WUCP_CATCH_INIT", true, &info)) {
        PlatDeleteFile("WUCP_CATCH_INIT");
        abort_now = true;
      }
      PlatSetLastError(last_error);
      if (abort_now) {
        std::fprintf(stderr, "Abort in wucpi_init_just_in_case.\n");
        std::fflush(stderr);
        std::abort();
      }
    }
    // Both are set before wucpi_init runs: the initialisation is marked as not explicit and its
    // initiator is named.
    wucpmc_explicit_init = 0;
    wucp_pad_copy(wucpmc_initiator, "wucpCInit", 30);
    rc = wucpi_init(-1);
  }
  WucpConverter t{};
  t.subst_code = '#';
  t.subst = 1;
  t.input_mode = 1;
  t.use_f1 = 1;
  t.output_mode = 1;
  t.ctrl_in = 0;
  t.ctrl_out = 1;
  t.lang_key = ' ';
  std::memcpy(t.lang_cp, "0000", 4);
  std::memcpy(t.in_variant_cp, "0000", 4);
  std::memcpy(t.out_variant_cp, "0000", 4);
  t.subst_char = 0x23;
  // Exactly four bytes are read from each id, so the caller's texts need no terminator but must be
  // at least that long.
  std::memcpy(t.source_cp, source, 4);
  std::memcpy(t.target_cp, target, 4);
  *cv = t;
  return rc;
}

// Either forgets both sides (reset_all) or keeps a loaded input side and renews the output alone,
// unless reset_input is set. On a match in the list of prepared converters nothing is loaded;
// otherwise the loop below loads tables until method, variants and shortcut are settled.
int wucpCPrepare(WucpConverter* cv, unsigned char reset_all, unsigned char reset_input) {
  if (!cv) return report_c(WUCPEINVAL, 1, __LINE__, "missing converter object address", "F38");
  if (reset_all) {
    cv->in_loaded = cv->out_loaded = 0;
    cv->in_table = cv->out_table = 0;
    cv->in_variant_byte = cv->out_variant_byte = 0;
    cv->in_kind = cv->out_kind = 0;
    cv->in_minor = cv->out_minor = 0;
    cv->in_long = cv->out_long = 0;
    cv->partner_kind = cv->lang_kind = 0;
    cv->in_variant_active = cv->out_variant_active = 0;
    // A language that was fixed beforehand survives the reset; any other is chosen again below.
    if (!cv->lang_fixed) {
      cv->lang_key = ' ';
      cv->lang_cp_flag = 0;
    }
    std::memcpy(cv->lang_cp, "0000", 4);
    // Clears both shift states, as a full reset starts a new text. The other branch keeps them, so
    // load_side refuses to change tables in the middle of a shifted text.
    cv->state &= ~((15u << 10) | (15u << 24));
  } else {
    if (reset_input) {
      cv->in_loaded = 0;
      cv->in_table = 0;
      cv->in_kind = 0;
      cv->in_minor = 0;
      cv->in_long = 0;
    }
    cv->out_loaded = 0;
    cv->out_table = 0;
    cv->out_kind = 0;
    cv->out_minor = 0;
    cv->out_long = 0;
  }
  std::memcpy(cv->out_variant_cp, "0000", 4);
  // Cleared up front because the copy and filter paths return early, before these values are
  // worked out again.
  cv->ascii_run = 0;
  cv->compose = 0;
  cv->f1_table = 0;
  // A copy of a Unicode form checks every unit (the engine reads the form
  // from the loaded side), so only other pages are copied blindly here.
  if (reset_input && !cv->no_shortcuts && same4(cv->source_cp, cv->target_cp) && !unicode_form(cv->source_cp)) {
    // Method 2, the plain copy, needs no tables. The return comes before the cache checks, so
    // identical pages work even without an initialised cache.
    cv->method = 2;
    return 0;
  }
  // Two states besides INITIALIZED pass here, because the reorganisation below may still bring the
  // cache up; the check after it insists on INITIALIZED.
  int s = WucpCccState;
  if ((s != WUCP_CCC_INITIALIZED && s != WUCP_CCC_WRONG_VERSION && s != WUCP_CCC_REINITIALIZE) || !wucpmp)
    return report_c(WUCPENOCONV, 2, __LINE__, "CCC not proper initialized", "F34");
  if (!wucp_ccc()->reorg_done) {
    // The nesting count is lowered before the result is looked at, so that it stays balanced on
    // failure.
    ++wucpmc_nesting;
    int rc = wucpmc__reorganize(0, -1);
    --wucpmc_nesting;
    if (rc) return rc;
  }
  if (WucpCccState != WUCP_CCC_INITIALIZED)
    return report_c(WUCPENOCONV, 3, __LINE__, "CCC not proper initialized", "F34");
  // Settled before the key is built, since the language is part of it.
  if (!cv->lang_fixed) cv->lang_key = 'E';
  WucpCccHeader* h = wucp_ccc();
  if (g_memory_capacity < 0) g_memory_capacity = 10;
  unsigned char key[16];
  converter_key(key, cv, h);
  for (MemoryEntry& e : g_memory) {
    if (std::memcmp(e.key, key, 16)) continue;
    // Halving all counts keeps them bounded and lets entries that were popular long ago lose their
    // lead.
    if (++e.uses > 100000)
      for (MemoryEntry& x : g_memory) x.uses /= 2;
    // The count of substitutions belongs to the caller's object and must survive being overwritten
    // by the remembered one.
    int32_t count = cv->subst_count;
    *cv = e.conv;
    cv->subst_count = count;
    ++wucpmc_proc_stats.conv[0];
    return 0;
  }
  // F1 pair filter.
  unsigned char* f1_data = nullptr;
  const char* f1_label = nullptr;
  if (cv->use_f1 >= 2 && cv->use_f1 <= 5) {
    bool utf8 = same4(cv->source_cp, "4110") || same4(cv->target_cp, "4110");
    int code = -1;
    if (!utf8) code = wucpf1_check_pair(cv->source_cp, cv->target_cp, &f1_data, &f1_label, cv->use_f1 <= 3 ? 1 : 0);
    // For these answers the pair is converted by plain copy, and no table is loaded.
    if (code == 0 || code == 16 || code == 32 || code == 64) {
      cv->method = 2;
      return 0;
    }
    if (code != 17 && code != 49 && code != 81) f1_data = nullptr;
    // With use_f1 equal to 2 the filter is mandatory, so a pair it cannot handle is an error.
    // Values 3 to 5 fall back to the ordinary tables.
    if (!f1_data && cv->use_f1 == 2) {
      char d[64];
      std::snprintf(d, sizeof d, "%4.4s&%4.4s&%s&%s&", cv->source_cp, cv->target_cp, "F1", "F1");
      return report_c(WUCPEINVAL, 4, __LINE__, "F1 cannot handle pair", "CPR", d, -1);
    }
  }
  ++wucpmc_proc_stats.conv[1];
  cv->generation = h->reorg_version;
  if (h->overflow)
    return report_c(WUCPEINTERN, 5, __LINE__, "'overflow' still not solved", "CQ4", "overflow&TRUE&&&&", -1);
  g_mbc_copy = h->mbc_copy;
  // The loading loop: a full cache is emptied and the loop starts again;
  // the method chosen in the first pass stays when a variant is loaded.
  int chosen = -1;
  VariantWish wish;
  // One flag for each thing that can run out of space. Each allows a single emptying of the cache;
  // a second shortage of the same kind is returned as an error, which keeps the loop from running
  // for ever.
  bool input_retried = false, output_retried = false, f1_retried = false, shortcut_retried = false;
  for (;;) {
    // Tested on each pass and not once, because an earlier pass may have emptied the cache. The
    // generation is taken again after a reorganisation.
    if (!wucp_ccc()->reorg_done) {
      ++wucpmc_nesting;
      int rc = wucpmc__reorganize(0, -1);
      --wucpmc_nesting;
      if (rc) return rc;
      cv->generation = wucp_ccc()->reorg_version;
    }
    int rc = 0;
    if (f1_data) {
      rc = load_f1_table(cv, f1_data, f1_label, &f1_retried);
      if (rc == kRetry) continue;
      if (rc) return rc;
      // The filter table takes the place of both sides, so no page is loaded and no method is
      // chosen from the matrix.
      cv->method = 12;
      break;
    }
    WucpCpRow *in_row = nullptr, *out_row = nullptr;
    const char* in_cp = cv->in_variant_active ? cv->in_variant_cp : cv->source_cp;
    const char* out_cp = cv->out_variant_active ? cv->out_variant_cp : cv->target_cp;
    // An active variant forces a load even when the input side is marked loaded, because the table
    // present may be that of the base page.
    if (reset_input || !cv->in_loaded || cv->in_variant_active) {
      rc = load_side(cv, true, in_cp, &in_row);
      if (rc == WUCPETOOLONG && !input_retried) {
        input_retried = true;
        invalidate_for(in_cp, cv->in_variant_active ? cv->source_cp : nullptr, "input");
        continue;
      }
      if (rc) return rc;
    } else {
      find_row(in_cp, &in_row);
    }
    rc = load_side(cv, false, out_cp, &out_row);
    if (rc == WUCPETOOLONG && !output_retried) {
      output_retried = true;
      invalidate_for(out_cp, cv->out_variant_active ? cv->target_cp : nullptr, "output");
      continue;
    }
    if (rc) return rc;
    if (cv->in_kind == 19) {
      // Kind 19 says nothing about the page its text came from, so the kind left by the latest
      // conversion into it is used.
      cv->partner_kind = g_partner_kind;
    } else {
      cv->partner_kind = cv->in_kind;
      if (cv->out_kind == 19) g_partner_kind = cv->in_kind;
    }
    if (chosen < 0) {
      if (reset_input) {
        // Either substitution or the copy: the copy wins, the substitution
        // flags are cleared, and the caller hears of the conflict (whatever
        // the hook answers, the preparation goes on).
        if (cv->one_copy && (cv->subst || cv->subst2)) {
          report_c(WUCPENOCONV, 14, __LINE__, "Either subst or 1_copy", "F1B");
          cv->subst = 0;
          cv->subst2 = 0;
        }
        // Substitution needs a character to write; a code of 0 is replaced by the default.
        if (cv->subst && cv->subst_code == 0) cv->subst_code = '#';
      }
      rc = choose_method(cv, &wish);
      if (rc) return rc;
      chosen = cv->method;
    } else {
      // load_side has set the method to 0 again, so the first pass's choice is put back. Choosing
      // anew would also repeat the variant requests.
      cv->method = chosen;
    }
    // A variant of a code page for the language replaces it: load it and
    // go round once more.
    if (wish.input) {
      // The request is cleared before it is acted on, so each side causes at most one extra pass
      // for its variant.
      wish.input = false;
      int flag = cv->lang_cp_flag;
      const char* variant = wucpc__cp_variant_for_language(cv->source_cp, cv->lang_key, &flag);
      cv->lang_cp_flag = static_cast<uint8_t>(flag);
      // When the variant is the page already loaded, no further pass is needed.
      if (!same4(variant, in_cp)) {
        std::memcpy(cv->in_variant_cp, variant, 4);
        cv->in_variant_active = 1;
        continue;
      }
    }
    if (wish.output) {
      wish.output = false;
      int flag = cv->lang_cp_flag;
      const char* variant = wucpc__cp_read_all_for_language(cv->target_cp, cv->lang_key, &flag);
      cv->lang_cp_flag = static_cast<uint8_t>(flag);
      if (!same4(variant, out_cp)) {
        std::memcpy(cv->out_variant_cp, variant, 4);
        cv->out_variant_active = 1;
        continue;
      }
    }
    // Left out when the input side is kept, as in_table may then already be a shortcut table from
    // an earlier preparation.
    if (reset_input && in_row && out_row) {
      rc = t1_shortcut(cv, in_row, out_row);
      if (rc == WUCPETOOLONG && !shortcut_retried) {
        shortcut_retried = true;
        char reason[64];
        std::snprintf(reason, sizeof reason, "Overflow. Enter T1shortcut %4.4s->%4.4s.", cv->source_cp, cv->target_cp);
        wucpict3_invalidate_convert_tables(nullptr, nullptr, reason, -1);
        // The emptied cache took the tables of both sides with it, so the loop starts again from
        // loading them.
        continue;
      }
      if (rc) return rc;
    }
    break;
  }
  // The excluded numbers leave methods 4, 5, 10 and 11, and both tables must be present; for
  // anything else the run copy stays off.
  cv->ascii_run = (cv->method >= 4 && cv->method <= 11 && cv->method != 6 && cv->method != 7 && cv->method != 8 &&
                   cv->method != 9 && cv->in_table && cv->out_table)
                      ? ascii_run_of(cv)
                      : 0;
  // The table walk and the UTF-16 unit reader compose; the Unicode forms
  // write a sequence character as its sequence anyway.
  cv->compose = (((cv->method >= 4 && cv->method <= 11 && cv->method != 6 && cv->method != 7 && cv->method != 8 &&
                   cv->method != 9) ||
                  (cv->method >= 33 && cv->method <= 40)) &&
                 cv->out_table && (cv->out_kind < 10 || cv->out_kind > 16))
                    ? writes_sequences(cv)
                    : 0;
  // Recorded last, after the final load, so that it names the generation in which the table
  // references are valid. wucpCRefresh compares it with the cache's current one.
  cv->generation = wucp_ccc()->reorg_version;
  if (!reset_input) return 0;
  // Converters with these methods are prepared afresh each time. They are mainly the choices for
  // long pages, such as the +1 forms of utf16_table_method.
  static const int kNotRemembered[] = {5, 7, 9, 28, 34, 36, 38, 40};
  for (int m : kNotRemembered)
    if (cv->method == m) return 0;
  // Built again because the preparation may have moved the generation or cleared the substitution
  // flags since the first key.
  converter_key(key, cv, wucp_ccc());
  for (MemoryEntry& e : g_memory)
    if (!std::memcmp(e.key, key, 16)) return 0;
  MemoryEntry entry;
  std::memcpy(entry.key, key, 16);
  entry.conv = *cv;
  // The remembered copy starts with no substitutions counted and no shift state, so it can serve a
  // new text.
  entry.conv.subst_count = 0;
  entry.conv.state &= ~((15u << 10) | (15u << 24));
  entry.uses = 1;
  if (static_cast<int>(g_memory.size()) < g_memory_capacity) {
    g_memory.push_back(entry);
    return 0;
  }
  int victim = -1;
  // An entry from an older generation can no longer match, so the oldest of these gives way first.
  // Usage is considered just when all entries are current.
  int32_t gen_now = wucp_ccc()->reorg_version, lowest = gen_now;
  for (size_t i = 0; i < g_memory.size(); ++i)
    if (g_memory[i].conv.generation < lowest) {
      lowest = g_memory[i].conv.generation;
      victim = static_cast<int>(i);
    }
  if (victim < 0) {
    long least = g_memory[0].uses;
    victim = 0;
    for (size_t i = 1; i < g_memory.size(); ++i)
      if (g_memory[i].uses < least) {
        least = g_memory[i].uses;
        victim = static_cast<int>(i);
      }
    // Lowering all counts by the smallest ages the list: 7, 3 and 9 become 4, 0 and 6, and the new
    // entry replaces the 0 with a count of 1. Without this, old entries would keep a lead that
    // newcomers could hardly make up.
    for (MemoryEntry& e : g_memory) e.uses -= least;
  }
  g_memory[victim] = entry;
  return 0;
}

// Meant for a converter that is already in use: it fetches a missing output side and renews the
// tables after the cache has changed, while a kept input side and the shift state carry on.
int wucpCRefresh(WucpConverter* cv) {
  if (!cv->out_loaded) {
    int before = cv->method;
    int rc = wucpCPrepare(cv, 0, 0);
    if (rc) return rc;
    // A converter that copied, for instance, had no tables, and the preparation may now pick a
    // table method for it. The earlier method is restored unless it was itself one of the table
    // methods, whose new choice stands.
    bool table_method = (before >= 4 && before <= 11) || (before >= 33 && before <= 47);
    if (!table_method) cv->method = before;
  }
  // Another generation means that the table references may point at replaced data, so the cache is
  // reorganised if necessary and the converter prepared again before use.
  if (wucpmp && cv->generation != wucp_ccc()->reorg_version) {
    ++wucpmc_nesting;
    int rc = wucpmc__reorganize(0, -1);
    // The input side is renewed just when the converter had an input table.
    if (!rc) rc = wucpCPrepare(cv, 0, cv->in_table ? 1 : 0);
    --wucpmc_nesting;
    if (rc) return rc;
  }
  if (!cv->out_table) return report_c(WUCPENOCONV, 6, __LINE__, "missing char code param", "F38");
  return 0;
}

void wucpc_reset_for_tests(void) {
  // Remembered converters refer to tables in the cache block, so they must not outlive it.
  g_memory.clear();
  g_memory_capacity = -1;
  g_partner_kind = 0;
  g_mbc_copy = 2;
}

int wucpc_memory_count(void) {
  return static_cast<int>(g_memory.size());
}
